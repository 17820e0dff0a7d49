// Who may read the files, and whose they are: the temporary file and a new
// header file are never readable by more users than the image (a merge's
// temporary file: than either input) from the moment they exist; the
// replaced file keeps its owner and bits; a new header file belongs to the
// image's owner. Runs are stopped in the middle of the copy (SIGSTOP from
// the preload) to see the temporary file as it is then.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "file_io.h"
#include "parse_logo_bin.hpp"
#include "tool_runner.h"

namespace parse_logo_bin::testing {
namespace {

constexpr uid_t kNobody = 65534;
const std::string kImageContent = sample_bytes(3 * COPY_BUFFER_SIZE + 100);
const Fault kStopInTheCopy{"write", kTemp, 1, "", SIGSTOP};

struct stat status_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status;
}

mode_t mode_of(const std::string& path) {
  return status_of(path).st_mode & 07777;
}

class PermissionsTest : public ::testing::TestWithParam<mode_t> {
 protected:
  ScratchDir dir;
};

TEST_P(PermissionsTest, SplitNeverWidensTheImagesBits) {
  const mode_t mode = GetParam();
  write_file(dir.path(kImage), kImageContent);
  ASSERT_EQ(chmod(dir.path(kImage).c_str(), mode), 0);
  RunOptions options;
  options.faults = {kStopInTheCopy};
  options.umask = 022;
  Process run = dir.start(PARSE_LOGO_BIN_TOOL, options);
  ASSERT_TRUE(run.wait_until_stopped());
  EXPECT_EQ(mode_of(dir.path(kTemp)), 0600u) << "during the copy";
  EXPECT_EQ(mode_of(dir.path(kHeader)), mode & ~022) << "a new header file";
  run.signal(SIGCONT);
  EXPECT_EQ(run.wait(), exited(0, kBegin + kEnd));
  EXPECT_EQ(mode_of(dir.path(kImage)), mode);
  EXPECT_EQ(mode_of(dir.path(kHeader)), mode & ~022);
}

TEST_P(PermissionsTest, MergeNeverWidensEitherInputsBits) {
  const mode_t mode = GetParam();
  for (const auto& [name, content] : split_of(kImageContent))
    write_file(dir.path(name), content);
  ASSERT_EQ(chmod(dir.path(kHeader).c_str(), mode), 0);
  ASSERT_EQ(chmod(dir.path(kImage).c_str(), 0644), 0);
  RunOptions options;
  options.faults = {kStopInTheCopy};
  options.umask = 0;
  options.args = {kHeader, kImage};
  Process run = dir.start(MERGE_FILES, options);
  ASSERT_TRUE(run.wait_until_stopped());
  EXPECT_EQ(mode_of(dir.path(kTemp)), 0600u) << "during the copy";
  run.signal(SIGCONT);
  EXPECT_EQ(run.wait().exit_code, 0);
  EXPECT_EQ(mode_of(dir.path(kImage)), 0644u);  // the replaced file's own
}

INSTANTIATE_TEST_SUITE_P(ImageModes, PermissionsTest,
                         ::testing::Values(0600, 0640, 0644, 0604),
                         [](const auto& info) {
                           return "Mode0" +
                                  std::to_string((info.param >> 6) & 7) +
                                  std::to_string((info.param >> 3) & 7) +
                                  std::to_string(info.param & 7);
                         });

// The umask still narrows a new header file; the replaced image keeps its
// own bits.
TEST(PermissionsUmaskTest, NarrowsANewHeaderFileOnly) {
  ScratchDir dir;
  write_file(dir.path(kImage), kImageContent);
  ASSERT_EQ(chmod(dir.path(kImage).c_str(), 0644), 0);
  RunOptions options;
  options.umask = 077;
  EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL, options), exited(0, kBegin + kEnd));
  EXPECT_EQ(mode_of(dir.path(kHeader)), 0600u);
  EXPECT_EQ(mode_of(dir.path(kImage)), 0644u);
}

// Root splits a user's image, as a maintenance script would: the image and
// the new header file stay that user's, who can split again afterwards.
TEST(OwnershipTest, RootKeepsTheImageItsOwners) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own another's file";
  ScratchDir dir;
  write_file(dir.path(kImage), kImageContent);
  ASSERT_EQ(chown(dir.path(kImage).c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(dir.path(kImage).c_str(), 0640), 0);
  ASSERT_EQ(chown(dir.work().c_str(), kNobody, kNobody), 0);
  RunOptions as_root;
  as_root.umask = 022;
  EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL, as_root), exited(0, kBegin + kEnd));
  for (const std::string& name : {kImage, kHeader}) {
    struct stat status = status_of(dir.path(name));
    EXPECT_EQ(status.st_uid, kNobody) << name;
    EXPECT_EQ(status.st_gid, kNobody) << name;
    EXPECT_EQ(status.st_mode & 07777, 0640u) << name;
  }
  RunOptions as_owner;
  as_owner.unprivileged = true;
  EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL, as_owner), exited(0, kBegin + kEnd));
  EXPECT_TRUE(same_files(snapshot(dir.work()),
                         split_of(kImageContent.substr(LOGO_HEADER_SIZE))));
}

// A user who may write another's image but not give files away: the split
// goes on, and the new image is the user's, with the image's bits but for
// the group's: the file's group is the user's, not the image's.
TEST(OwnershipTest, OwnerThatCannotBeGivenChangesNothingElse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  ScratchDir dir;
  write_file(dir.path(kImage), kImageContent);
  ASSERT_EQ(chmod(dir.path(kImage).c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir.work().c_str(), 0777), 0);
  RunOptions options;
  options.unprivileged = true;
  options.umask = 022;
  EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL, options), exited(0, kBegin + kEnd));
  EXPECT_TRUE(same_files(snapshot(dir.work()), split_of(kImageContent)));
  struct stat status = status_of(dir.path(kImage));
  EXPECT_EQ(status.st_uid, kNobody);
  EXPECT_EQ(status.st_mode & 07777, 0606u);
}

}  // namespace
}  // namespace parse_logo_bin::testing
