// A file server's lease on the image, as Samba or nfsd holds one: the run's
// open breaks it, as any program's open does, and the run waits for the
// holder to give it up, as long as the kernel lets the holder take and no
// longer: a holder that takes its lease again each time fails the open.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "file_io.h"
#include "kernel_setting.h"
#include "lease_holder.h"
#include "parse_logo_bin.hpp"
#include "tool_runner.h"

namespace parse_logo_bin::testing {
namespace {

using Breaking = LeaseHolder::Breaking;

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override { write_file(dir.path(kImage), image_); }

  // A short lease-break time, so that the kernel soon ends a lease that
  // its holder keeps (and the tool's bound, that time and 5 seconds, comes
  // soon too).
  bool short_break_time() { return break_time_.set(); }

  ScratchDir dir;
  const std::string image_ = sample_bytes(3 * COPY_BUFFER_SIZE + 100);

 private:
  KernelSetting break_time_{"lease-break-time", "1"};
};

// A holder that keeps its lease until the test lets it go: a run that gave
// up on the first refused open, or on a few, would fail.
TEST_F(LeaseTest, RunWaitsUntilTheHolderGivesItUp) {
  LeaseHolder holder(dir.path(kImage), F_RDLCK, nullptr, Breaking::kHoldsOn);
  if (!holder.holds()) GTEST_SKIP() << "this file system grants no lease";
  Process run = dir.start(PARSE_LOGO_BIN_TOOL);
  ASSERT_TRUE(holder.broken());
  EXPECT_FALSE(run.has_ended());
  holder.let_go();
  EXPECT_EQ(run.wait(), exited(0, kBegin + kEnd));
  EXPECT_TRUE(same_files(snapshot(dir.work()), split_of(image_)));
}

// A holder that never gives its lease up: the kernel ends the lease at its
// lease-break time, and the run then splits.
TEST_F(LeaseTest, LeaseNeverGivenUpEndsAtTheBreakTime) {
  if (!short_break_time())
    GTEST_SKIP() << "needs the right to set fs.lease-break-time";
  LeaseHolder holder(dir.path(kImage), F_RDLCK, nullptr, Breaking::kHoldsOn);
  if (!holder.holds()) GTEST_SKIP() << "this file system grants no lease";
  EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL), exited(0, kBegin + kEnd));
  EXPECT_TRUE(holder.broken());
  EXPECT_TRUE(same_files(snapshot(dir.work()), split_of(image_)));
}

// A holder that takes its lease again each time it is broken would hold a
// run for good that waited for the lease to be gone: the open fails once
// the lease-break time and 5 seconds more have passed, and nothing
// changes.
TEST_F(LeaseTest, LeaseTakenAgainAndAgainFailsTheOpen) {
  if (!short_break_time())
    GTEST_SKIP() << "needs the right to set fs.lease-break-time";
  LeaseHolder holder(dir.path(kImage), F_RDLCK, nullptr, Breaking::kTakesAgain);
  if (!holder.holds()) GTEST_SKIP() << "this file system grants no lease";
  RunOptions options;
  options.timeout_seconds = 30;
  EXPECT_EQ(
      dir.run(PARSE_LOGO_BIN_TOOL, options),
      exited(1, kBegin, "I couldn't open the file \"" + kImage + "\"\r\n"));
  EXPECT_TRUE(holder.broken());
  EXPECT_TRUE(holder.broken());  // and taken again
  EXPECT_TRUE(same_files(snapshot(dir.work()), {{kImage, image_}}));
}

}  // namespace
}  // namespace parse_logo_bin::testing
