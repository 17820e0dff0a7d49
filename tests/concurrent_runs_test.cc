// Runs and merges in one directory at the same time: the later one waits
// for the earlier, so together they do what they do one after the other. A
// run is stopped (SIGSTOP from the preload, at its first write of the body)
// so that the other one starts while it is surely in the middle of its work.
// A run that waits says so, once, on standard error: the tests read that
// line as the sign that it waits.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "file_io.h"
#include "gate.h"
#include "parse_logo_bin.hpp"
#include "taking_turns.h"
#include "tool_runner.h"

namespace parse_logo_bin::testing {
namespace {

const std::string kImageContent = sample_bytes(3 * COPY_BUFFER_SIZE + 100);
const std::string kMerged =
    "merge file0_name:" + kHeader + "merge file1_name:" + kImage;
const Fault kStopInTheCopy{"write", kTemp, 0, "", SIGSTOP};

class ConcurrentRunsTest : public ::testing::Test {
 protected:
  void SetUp() override { write_file(dir.path(kImage), kImageContent); }

  // Starts a split that stops itself halfway, at `stop`, holding the
  // directory.
  Process start_stopped_split(Fault stop = kStopInTheCopy) {
    RunOptions options;
    options.faults = {stop};
    Process process = dir.start(PARSE_LOGO_BIN_TOOL, options);
    EXPECT_TRUE(process.wait_until_stopped());
    return process;
  }

  // Starts a split in the subdirectory "b" while run `a`, held at `gate`,
  // holds the lock on the header file that both write: the split says that
  // it waits for `a`, and waits. Then `a` goes on and ends as `a_ends`, and
  // the split ends whole.
  void expect_split_in_b_to_wait_for(Process& a, Gate& gate,
                                     const Outcome& a_ends) {
    RunOptions in_b;
    in_b.subdirectory = "b";
    Process b = dir.start(PARSE_LOGO_BIN_TOOL, in_b);
    const std::string waiting = waiting_for(kHeader, a.id(), geteuid());
    EXPECT_EQ(b.read_error_line(), waiting);
    gate.release();
    EXPECT_EQ(a.wait(), a_ends);
    EXPECT_EQ(b.wait(), exited(0, kBegin + kEnd, waiting));
  }

  ScratchDir dir;
};

RunOptions stopped_at(Fault stop) {
  RunOptions options;
  options.faults = {std::move(stop)};
  return options;
}
RunOptions with_args(std::vector<std::string> args) {
  RunOptions options;
  options.args = std::move(args);
  return options;
}

// A program stopped halfway, and another one started meanwhile in the same
// directory: the second waits for the first, saying so, and together they
// leave what they leave one after the other.
struct TwoRuns {
  const char* name;
  bool split_first;  // else the image is split already
  Turn first, second;
  Snapshot files;
};

void PrintTo(const TwoRuns& runs, std::ostream* os) { *os << runs.name; }

const std::string kBody = kImageContent.substr(LOGO_HEADER_SIZE);

const TwoRuns kTwoRuns[] = {
    {"SplitsStoppedInTheCopy",
     true,
     {PARSE_LOGO_BIN_TOOL, stopped_at(kStopInTheCopy),
      exited(0, kBegin + kEnd)},
     {PARSE_LOGO_BIN_TOOL, {}, exited(0, kBegin + kEnd)},
     split_of(kBody)},
    // At its first opening of the directory once the header file is
    // written and closed: a run that let go of the lock between its two
    // steps would open it there to lock it again.
    {"SplitsStoppedBetweenItsSteps",
     true,
     {PARSE_LOGO_BIN_TOOL,
      stopped_at({"open", ".", 0, "", SIGSTOP, "", false, "close " + kHeader}),
      exited(0, kBegin + kEnd)},
     {PARSE_LOGO_BIN_TOOL, {}, exited(0, kBegin + kEnd)},
     split_of(kBody)},
    // At the flush of the directory after the rename: the image holds its
    // body already, and the lock is still held.
    {"SplitsStoppedAfterTheRename",
     true,
     {PARSE_LOGO_BIN_TOOL,
      stopped_at({"fsync", ".", 0, "", SIGSTOP, "", false, "rename " + kTemp}),
      exited(0, kBegin + kEnd)},
     {PARSE_LOGO_BIN_TOOL, {}, exited(0, kBegin + kEnd)},
     split_of(kBody)},
    // The merge joins what the split left: the image comes back whole.
    {"MergeDuringASplit",
     true,
     {PARSE_LOGO_BIN_TOOL, stopped_at(kStopInTheCopy),
      exited(0, kBegin + kEnd)},
     {MERGE_FILES, with_args({kHeader, kImage}), exited(0, kMerged)},
     {{kImage, kImageContent}}},
    // Held after its rename, before it removes the header file.
    {"SplitDuringARebuild",
     false,
     {REBUILD_LOGO_IMAGE, stopped_at({"unlink", kHeader, 0, "", SIGSTOP}),
      exited(0, kMerged + "\n")},
     {PARSE_LOGO_BIN_TOOL, {}, exited(0, kBegin + kEnd)},
     split_of(kImageContent)},
};

class TwoRunsTest : public ConcurrentRunsTest,
                    public ::testing::WithParamInterface<TwoRuns> {};

TEST_P(TwoRunsTest, TakeTurns) {
  const TwoRuns& runs = GetParam();
  if (!runs.split_first) {
    write_file(dir.path(kHeader), kImageContent.substr(0, LOGO_HEADER_SIZE));
    write_file(dir.path(kImage), kBody);
  }
  expect_turns(dir, runs.first, runs.second, ".", geteuid());
  EXPECT_TRUE(same_files(snapshot(dir.work()), runs.files));
}

INSTANTIATE_TEST_SUITE_P(Runs, TwoRunsTest, ::testing::ValuesIn(kTwoRuns),
                         [](const auto& info) { return info.param.name; });

// Another program moves the file a run has just locked under its name (the
// image, or the second file of a rebuild) to the name of the header file or
// of the temporary file, and puts another file under the first name, before
// the run opens anything: the run, which holds that file locked already,
// never waits for itself when it meets it again under its new name, and
// ends as it would have on the files it finds.
struct MovedUnderTheLock {
  const char* name;
  std::string program;
  bool split;      // else the rebuild of a split image
  std::string to;  // the moved file's new name
  Outcome ends;
  std::string result;  // the image afterwards; for a split, before it
};

void PrintTo(const MovedUnderTheLock& moved, std::ostream* os) {
  *os << moved.name;
}

const std::string kReplacing = sample_bytes(1000, 4);

const MovedUnderTheLock kMovedUnderTheLock[] = {
    {"SplitsAnImageMovedToItsHeaderName", PARSE_LOGO_BIN_TOOL, true, kHeader,
     exited(0, kBegin + kEnd), kReplacing},
    {"SplitsAnImageMovedToTheTemporaryName", PARSE_LOGO_BIN_TOOL, true, kTemp,
     exited(0, kBegin + kEnd), kReplacing},
    {"RebuildsAnImageMovedToItsHeaderName", REBUILD_LOGO_IMAGE, false, kHeader,
     exited(0, kMerged + "\n"), kBody + kReplacing},
    {"RebuildsAnImageMovedToTheTemporaryName", REBUILD_LOGO_IMAGE, false, kTemp,
     exited(0, kMerged + "\n"),
     kImageContent.substr(0, LOGO_HEADER_SIZE) + kReplacing},
};

class MovedUnderTheLockTest
    : public ConcurrentRunsTest,
      public ::testing::WithParamInterface<MovedUnderTheLock> {};

TEST_P(MovedUnderTheLockTest, RunNeverWaitsForItself) {
  const MovedUnderTheLock& moved = GetParam();
  if (!moved.split) {
    write_file(dir.path(kHeader), kImageContent.substr(0, LOGO_HEADER_SIZE));
    write_file(dir.path(kImage), kBody);
  }
  // Held at the first opening of the directory once the image is locked.
  Process run = dir.start(
      moved.program,
      stopped_at({"open", ".", 0, "", SIGSTOP, "", false, "flock " + kImage}));
  ASSERT_TRUE(run.wait_until_stopped());
  std::filesystem::rename(dir.path(kImage), dir.path(moved.to));
  write_file(dir.path(kImage), kReplacing);
  run.signal(SIGCONT);
  EXPECT_EQ(run.wait(), moved.ends);
  EXPECT_TRUE(same_files(
      snapshot(dir.work()),
      moved.split ? split_of(moved.result) : Snapshot{{kImage, moved.result}}));
}

INSTANTIATE_TEST_SUITE_P(Runs, MovedUnderTheLockTest,
                         ::testing::ValuesIn(kMovedUnderTheLock),
                         [](const auto& info) { return info.param.name; });

// A directory with write and search permission but no read permission (a
// drop box): it cannot be opened to be locked or flushed. The runs still
// wait for each other (the lock is on the image then), and a split there
// is reported as done.
TEST_F(ConcurrentRunsTest, TwoRunsInADropBox) {
  RunOptions as_nobody;
  as_nobody.unprivileged = true;
  RunOptions stopped = as_nobody;
  stopped.faults = {kStopInTheCopy};
  std::filesystem::permissions(dir.path(kImage), std::filesystem::perms(0666));
  std::filesystem::permissions(dir.work(), std::filesystem::perms(0333));
  // On the image: the directory cannot be opened to be locked.
  expect_turns(dir, {PARSE_LOGO_BIN_TOOL, stopped, exited(0, kBegin + kEnd)},
               {PARSE_LOGO_BIN_TOOL, as_nobody, exited(0, kBegin + kEnd)},
               kImage, kNobodyUser.uid);
  std::filesystem::permissions(dir.work(), std::filesystem::perms(0755));
  EXPECT_EQ(snapshot(dir.work()), split_of(kBody));
}

TEST_F(ConcurrentRunsTest, RunKilledWhileWaitingChangesNothing) {
  Process first = start_stopped_split();
  Process second = dir.start(PARSE_LOGO_BIN_TOOL);
  const std::string waiting = waiting_for(".", first.id(), geteuid());
  EXPECT_EQ(second.read_error_line(), waiting);
  second.signal(SIGKILL);
  EXPECT_EQ(second.wait(), killed_by(SIGKILL, kBegin, waiting));
  first.signal(SIGCONT);
  EXPECT_EQ(first.wait(), exited(0, kBegin + kEnd));
  EXPECT_EQ(snapshot(dir.work()), split_of(kImageContent));
}

// A run killed halfway leaves the image whole, its header file written and
// its temporary file; the next run is not held up by it and redoes the split.
TEST_F(ConcurrentRunsTest, RunAfterAKilledRunRedoesTheSplit) {
  Process first = start_stopped_split();
  first.signal(SIGKILL);
  EXPECT_EQ(first.wait(), killed_by(SIGKILL, kBegin));
  Snapshot left = snapshot(dir.work());
  EXPECT_EQ(left[kImage], kImageContent);
  EXPECT_EQ(left[kHeader], kImageContent.substr(0, LOGO_HEADER_SIZE));
  EXPECT_EQ(left.count(kTemp), 1u);

  EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL), exited(0, kBegin + kEnd));
  EXPECT_EQ(snapshot(dir.work()), split_of(kImageContent));
}

// A program of another user that holds an flock on a file or a directory,
// as flock(1) would, until the test lets it go. With `through_a_child`, the
// process that took the lock ends and leaves it to its child, as a daemon
// that forks does: nobody the system can name holds it then.
class LockHolder {
 public:
  LockHolder(const std::string& path, const User& user, bool through_a_child) {
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      int fd = -1;
      if (setgroups(0, nullptr) != 0 ||
          setresgid(user.gid, user.gid, user.gid) != 0 ||
          setresuid(user.uid, user.uid, user.uid) != 0 ||
          (fd = open(path.c_str(), O_RDONLY)) < 0 || flock(fd, LOCK_EX) != 0)
        _exit(1);
      if (through_a_child && fork() != 0) _exit(0);
      char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      while (read(release[0], &byte, 1) < 0) {  // until the test's end
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    const bool started = pid_ > 0;
    if (through_a_child) reap();  // so that /proc shows it no more
    char byte;
    holds_ = started && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~LockHolder() { let_go(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool holds() const { return holds_; }
  long id() const { return pid_; }
  void let_go() {
    if (release_ >= 0) close(release_);
    release_ = -1;
    reap();
  }

 private:
  void reap() {
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int release_ = -1;
  bool holds_ = false;
};

// What another user's program holds locked, and who the waiting run can
// say holds it.
struct HeldLock {
  const char* name;
  std::string held;  // ".", the image or a leftover logo_temp.bin
  bool through_a_child = false;
};

void PrintTo(const HeldLock& lock, std::ostream* os) { *os << lock.name; }

class OtherUsersLockTest : public ConcurrentRunsTest,
                           public ::testing::WithParamInterface<HeldLock> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ConcurrentRunsTest::SetUp();
    // The other user reaches the directory, and reads what it locks.
    std::filesystem::permissions(
        std::filesystem::path(dir.work()).parent_path(),
        std::filesystem::perms(0755));
  }
};

// A run that waits for another user's program says so, once, naming the
// process and its user where the system tells, and splits once the lock is
// let go, however long that takes: the wait has no bound, since it changes
// nothing and the user can end it (Ctrl+C).
TEST_P(OtherUsersLockTest, RunSaysWhatItWaitsForThenSplits) {
  const HeldLock& lock = GetParam();
  const User other{4242, 4242, {}};
  ASSERT_EQ(getpwuid(other.uid), nullptr) << "4242 is a named user here";
  if (lock.held == kTemp) {
    write_file(dir.path(kTemp), "a leftover");
    ASSERT_EQ(chown(dir.path(kTemp).c_str(), other.uid, other.gid), 0);
  }
  LockHolder holder(dir.path(lock.held), other, lock.through_a_child);
  ASSERT_TRUE(holder.holds());
  Process run = dir.start(PARSE_LOGO_BIN_TOOL);
  const std::string name = lock.held == "." ? "." : lock.held;
  const std::string waiting = lock.through_a_child
                                  ? "I'm waiting for the lock on \"" + name +
                                        "\", which another process holds\r\n"
                                  : waiting_for(name, holder.id(), other.uid);
  EXPECT_EQ(run.read_error_line(), waiting);
  EXPECT_FALSE(run.has_ended());
  holder.let_go();
  EXPECT_EQ(run.wait(), exited(0, kBegin + kEnd, waiting));
  EXPECT_TRUE(same_files(snapshot(dir.work()), split_of(kImageContent)));
}

INSTANTIATE_TEST_SUITE_P(
    Locks, OtherUsersLockTest,
    ::testing::Values(HeldLock{"TheDirectory", "."},
                      HeldLock{"TheImage", kImage},
                      HeldLock{"ALeftoverTemporaryFile", kTemp},
                      HeldLock{"TheDirectoryThroughAChild", ".", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two directories whose header names are links to one file not yet there.
// Run A creates it, and its flush of it fails late (held, then EIO); run B,
// started meanwhile in the other directory, waits for A to be done with the
// file, then writes its own header there: A removes only the file it
// created, before B writes, and B's split stays whole.
TEST_F(ConcurrentRunsTest, FailedRunNeverRemovesAHeaderFileAnotherRunWrote) {
  namespace fs = std::filesystem;
  const std::string image_b = sample_bytes(1000, 2);
  for (const char* sub : {"a", "b"}) {
    fs::create_directory(dir.path(sub));
    fs::create_symlink("../shared.bin", dir.path(sub) + "/" + kHeader);
  }
  fs::rename(dir.path(kImage), dir.path("a/" + kImage));
  write_file(dir.path("b/" + kImage), image_b);
  Gate flush(fs::path(dir.work()).parent_path() / "flush");
  RunOptions in_a;
  in_a.subdirectory = "a";
  in_a.faults = {{"fsync", "shared.bin", 0, "EIO", 0, flush.path()}};
  Process a = dir.start(PARSE_LOGO_BIN_TOOL, in_a);
  ASSERT_TRUE(flush.reached_by(a));
  expect_split_in_b_to_wait_for(
      a, flush,
      exited(1, kBegin,
             "I couldn't write the file \"" + kHeader +
                 "\": Input/output error\r\n"));
  EXPECT_TRUE(
      same_files(snapshot(dir.work()),
                 {{"a", "<directory>"},
                  {"a/" + kImage, kImageContent},
                  {"a/" + kHeader, "<symlink to ../shared.bin>"},
                  {"b", "<directory>"},
                  {"b/" + kImage, image_b.substr(LOGO_HEADER_SIZE)},
                  {"b/" + kHeader, "<symlink to ../shared.bin>"},
                  {"shared.bin", image_b.substr(0, LOGO_HEADER_SIZE)}}));
}

// A rebuild holds its header file locked until it removes it: a split in
// another directory that writes the same file (through a link of its own)
// waits, then creates it anew, and never loses its header to the
// rebuild's removal of the file it had copied before.
TEST_F(ConcurrentRunsTest, RebuildNeverRemovesAHeaderFileASplitWrote) {
  namespace fs = std::filesystem;
  const std::string header_a = sample_bytes(LOGO_HEADER_SIZE, 3);
  const std::string image_b = sample_bytes(1000, 2);
  write_file(dir.path(kHeader), header_a);
  fs::create_directory(dir.path("b"));
  fs::create_symlink("../" + kHeader, dir.path("b/" + kHeader));
  write_file(dir.path("b/" + kImage), image_b);
  Gate removal(fs::path(dir.work()).parent_path() / "removal");
  RunOptions rebuild;
  rebuild.faults = {{"unlink", kHeader, 0, "", 0, removal.path()}};
  Process a = dir.start(REBUILD_LOGO_IMAGE, rebuild);
  ASSERT_TRUE(removal.reached_by(a));
  expect_split_in_b_to_wait_for(a, removal,
                                exited(0, "merge file0_name:" + kHeader +
                                              "merge file1_name:" + kImage +
                                              "\n"));
  EXPECT_TRUE(
      same_files(snapshot(dir.work()),
                 {{kImage, header_a + kImageContent},
                  {kHeader, image_b.substr(0, LOGO_HEADER_SIZE)},
                  {"b", "<directory>"},
                  {"b/" + kImage, image_b.substr(LOGO_HEADER_SIZE)},
                  {"b/" + kHeader, "<symlink to ../" + kHeader + ">"}}));
}

}  // namespace
}  // namespace parse_logo_bin::testing
