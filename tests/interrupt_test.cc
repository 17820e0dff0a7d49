// Interrupts that come at awkward moments, with the removal of temporary
// files on an interrupt turned on: inside a step where the temporary file
// and its registration change together (its creation, its rename), during
// the clean-up of an earlier interrupt, on another thread than the one
// that splits, and with a SIGTERM handler of the program's own, which must
// see who sent the signal. Whatever the order, no "logo_temp.bin" is left,
// and the image is whole or split.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "file_io.h"
#include "gate.h"
#include "parse_logo_bin.hpp"
#include "tool_runner.h"

namespace parse_logo_bin::testing {
namespace {

// Large enough that the body takes several writes.
const std::string kImageContent = sample_bytes(3 * COPY_BUFFER_SIZE + 100);
const std::string kHeaderContent = kImageContent.substr(0, LOGO_HEADER_SIZE);
const std::string kSigtermLog = "sigterm.log";

// The tests that watch the program's threads in /proc: under an emulator
// (qemu-user, for Linux on ARM), /proc shows the emulator's own threads
// and signal masks, not the program's.
#ifdef TARGET_EMULATOR
#define SKIP_WHERE_PROC_SHOWS_AN_EMULATOR()                              \
  GTEST_SKIP() << "under qemu-user, /proc shows the emulator's threads " \
                  "and signal masks, not the program's"
#else
#define SKIP_WHERE_PROC_SHOWS_AN_EMULATOR() static_cast<void>(0)
#endif

// Whether the thread `thread` of `run` is asleep with `signal_number`
// blocked: waiting inside a handler of that signal, which blocks it (unless
// it was installed with SA_NODEFER), or inside a step of the library,
// which blocks the interrupt signals.
bool asleep_with_blocked(const Process& run, long thread, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(run.id()) + "/task/" +
                       std::to_string(thread) + "/status");
  bool asleep = false;
  unsigned long long blocked = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0)
      asleep = line.find("S (sleeping)") != std::string::npos;
    if (line.rfind("SigBlk:", 0) == 0)
      blocked = std::stoull(line.substr(7), nullptr, 16);
  }
  return asleep && ((blocked >> (signal_number - 1)) & 1) != 0;
}

// The thread of `run` other than its first: the one that splits, in
// sigterm_host. -1 when there is no single one.
long splitting_thread_of(const Process& run) {
  long found = -1;
  const std::string tasks = "/proc/" + std::to_string(run.id()) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
    long thread = std::stol(entry.path().filename().string());
    if (thread == run.id()) continue;
    if (found != -1) return -1;
    found = thread;
  }
  return found;
}

class InterruptTimingTest : public ::testing::Test {
 protected:
  void SetUp() override { write_file(dir.path(kImage), kImageContent); }

  // The image and the header file, whole and unsplit; nothing else but
  // `more`.
  void expect_image_whole(const Snapshot& more = {}) {
    Snapshot expected = {{kImage, kImageContent}, {kHeader, kHeaderContent}};
    expected.insert(more.begin(), more.end());
    EXPECT_TRUE(same_files(snapshot(dir.work()), expected));
  }

  std::string sigterm_from_here() const {
    return "SIGTERM from pid " + std::to_string(getpid()) + ", code " +
           std::to_string(SI_USER) + "\n";
  }

  ScratchDir dir;
  ScratchDir gates;  // the FIFOs, outside the run's directory
};

// The tool, stopped by the preload at a point (SIGSTOP), is sent the
// interrupts `sent` there, then continued.
struct StoppedRun {
  const char* name;
  std::vector<Fault> faults;  // the last one stops the run
  std::vector<int> sent;
  int ends_by;      // the signal that ends the run
  bool split_done;  // else the image is whole
};

const StoppedRun kStoppedRuns[] = {
    // The clean-up of the first interrupt, stopped in its removal of
    // logo_temp.bin, with the name already taken from the table: the
    // others wait until it is done.
    {"SecondInterruptsWaitForTheCleanUpOfSIGINT",
     {{"write", kTemp, 1, "", SIGINT}, {"unlink", kTemp, 0, "", SIGSTOP}},
     {SIGTERM, SIGHUP},
     SIGINT,
     false},
    {"SecondInterruptWaitsForTheCleanUpOfSIGTERM",
     {{"write", kTemp, 1, "", SIGTERM}, {"unlink", kTemp, 0, "", SIGSTOP}},
     {SIGINT},
     SIGTERM,
     false},
    {"SecondInterruptsWaitForTheCleanUpOfSIGHUP",
     {{"write", kTemp, 1, "", SIGHUP}, {"unlink", kTemp, 0, "", SIGSTOP}},
     {SIGINT, SIGTERM},
     SIGHUP,
     false},
    // Registered, not yet created (the first open looks for a leftover):
    // the interrupt is handled once the file is there, and removes it.
    {"InterruptBetweenRegistrationAndCreation",
     {{"open", kTemp, 1, "", SIGSTOP}},
     {SIGINT},
     SIGINT,
     false},
    // The rename under way is done, and the name forgotten, before the
    // interrupt is handled: it finds nothing to remove.
    {"InterruptDuringTheRename",
     {{"rename", kTemp, 0, "", SIGSTOP}},
     {SIGTERM},
     SIGTERM,
     true},
};

void PrintTo(const StoppedRun& stopped, std::ostream* os) {
  *os << stopped.name;
}

class StoppedRunTest : public InterruptTimingTest,
                       public ::testing::WithParamInterface<StoppedRun> {};

TEST_P(StoppedRunTest, LeavesNoTempFile) {
  const StoppedRun& stopped = GetParam();
  RunOptions options;
  options.faults = stopped.faults;
  Process run = dir.start(PARSE_LOGO_BIN_TOOL, options);
  ASSERT_TRUE(run.wait_until_stopped());
  for (int signal_number : stopped.sent) run.signal(signal_number);
  run.signal(SIGCONT);
  EXPECT_EQ(run.wait(), killed_by(stopped.ends_by, kBegin));
  if (stopped.split_done) {
    EXPECT_TRUE(same_files(snapshot(dir.work()), split_of(kImageContent)));
  } else {
    expect_image_whole();
  }
}

INSTANTIATE_TEST_SUITE_P(Tool, StoppedRunTest,
                         ::testing::ValuesIn(kStoppedRuns),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// SIGTERM sent by this process while the host splits: the host's own
// handler, called after the clean-up, sees this process as the sender and
// SI_USER, as if nothing had come between.
TEST_F(InterruptTimingTest, ProgramsOwnHandlerSeesTheSender) {
  RunOptions options;
  options.faults = {{"write", kTemp, 1, "", SIGSTOP}};
  Process run = dir.start(SIGTERM_HOST, options);
  ASSERT_TRUE(run.wait_until_stopped());
  run.signal(SIGTERM);
  run.signal(SIGCONT);
  EXPECT_EQ(run.wait(), exited(143, ""));
  expect_image_whole({{kSigtermLog, sigterm_from_here()}});
}

// The splitting thread is held between the registration of logo_temp.bin
// and its creation when SIGTERM comes, and is handled on the first thread.
// The handler must wait for the creation, then remove the file, before the
// program's own handler ends the process: the splitting thread goes on
// meanwhile, and is held for good once it has created the file.
TEST_F(InterruptTimingTest, InterruptOnAnotherThreadWaitsForTheCreation) {
  SKIP_WHERE_PROC_SHOWS_AN_EMULATOR();
  Gate creation(gates.path("creation")), created(gates.path("created")),
      logging(gates.path("logging"));
  RunOptions options;
  options.faults = {
      {"open", kTemp, 1, "", 0, creation.path()},
      {"open", kSigtermLog, 0, "", 0, logging.path()},
      // Created, then: the first write, or, if the file was removed before
      // it was locked, the look for a leftover of the next attempt.
      {"write", kTemp, 0, "", 0, created.path(), /*may_miss=*/true},
      {"open", kTemp, 2, "", 0, created.path(), /*may_miss=*/true}};
  Process run = dir.start(SIGTERM_HOST, options);
  ASSERT_TRUE(creation.reached_by(run));
  run.signal(SIGTERM);
  // Asleep in a SIGTERM handler: waiting for the creation, or, if the
  // handler went on without it, in the program's own handler, held.
  ASSERT_TRUE(wait_until(
      run, [&] { return asleep_with_blocked(run, run.id(), SIGTERM); }));
  creation.release();
  ASSERT_TRUE(created.reached_by(run));
  ASSERT_TRUE(logging.reached_by(run));
  logging.release();
  EXPECT_EQ(run.wait(), exited(143, ""));
  expect_image_whole({{kSigtermLog, sigterm_from_here()}});
}

// SIGTERM is handled on the first thread, and the program's own handler is
// held, while the splitting thread is about to create logo_temp.bin: it
// must not create it before the process ends. It is let go, then waits in
// its step, or, if it created the file, is held after that.
TEST_F(InterruptTimingTest, NoFileIsCreatedOnceTheCleanUpHasBegun) {
  SKIP_WHERE_PROC_SHOWS_AN_EMULATOR();
  Gate looking(gates.path("looking")), logging(gates.path("logging")),
      created(gates.path("created"));
  RunOptions options;
  options.faults = {{"open", kTemp, 0, "", 0, looking.path()},
                    {"open", kSigtermLog, 0, "", 0, logging.path()},
                    {"write", kTemp, 0, "", 0, created.path(),
                     /*may_miss=*/true}};
  Process run = dir.start(SIGTERM_HOST, options);
  ASSERT_TRUE(looking.reached_by(run));  // for a leftover, before its step
  const long splitting = splitting_thread_of(run);
  ASSERT_NE(splitting, -1);
  run.signal(SIGTERM);
  ASSERT_TRUE(logging.reached_by(run));
  looking.release();
  ASSERT_TRUE(wait_until(run, [&] {
    return asleep_with_blocked(run, splitting, SIGTERM) || created.reached();
  }));
  logging.release();
  EXPECT_EQ(run.wait(), exited(143, ""));
  expect_image_whole({{kSigtermLog, sigterm_from_here()}});
}

// SIGTERM is handled on the first thread, whose clean-up is held in its
// removal of logo_temp.bin, the name already taken from the table; SIGINT
// then comes to the splitting thread. Its handler must wait until that
// removal is done before it ends the process.
TEST_F(InterruptTimingTest, SecondInterruptOnAnotherThreadWaitsForTheRemoval) {
  SKIP_WHERE_PROC_SHOWS_AN_EMULATOR();
  Gate writing(gates.path("writing")), removal(gates.path("removal")),
      logging(gates.path("logging"));  // never let go
  RunOptions options;
  options.faults = {{"write", kTemp, 1, "", 0, writing.path()},
                    {"unlink", kTemp, 0, "", 0, removal.path()},
                    {"open", kSigtermLog, 0, "", 0, logging.path()}};
  Process run = dir.start(SIGTERM_HOST, options);
  ASSERT_TRUE(writing.reached_by(run));
  const long splitting = splitting_thread_of(run);
  ASSERT_NE(splitting, -1);
  run.signal(SIGTERM);
  ASSERT_TRUE(removal.reached_by(run));
  syscall(SYS_tgkill, static_cast<pid_t>(run.id()),
          static_cast<pid_t>(splitting), SIGINT);
  // Asleep in the SIGINT handler, waiting; or, if it did not wait, ended.
  wait_until(run, [&] { return asleep_with_blocked(run, splitting, SIGINT); });
  removal.release();
  EXPECT_EQ(run.wait(), killed_by(SIGINT, ""));
  expect_image_whole();
}

}  // namespace
}  // namespace parse_logo_bin::testing
