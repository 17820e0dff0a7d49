// Power cuts. A small ext4 or XFS file system in a file is loop-mounted over
// the scratch directory (in a mount namespace of the test's own), a split or
// a merge runs on it, and the file system is shut down as a power cut leaves
// it, while the run is stopped (by the preload) at each of its steps, and
// right after it reported success: with the journal written out but no data
// written back (flag 1), or with nothing more reaching the disk at all (flag
// 2). Mounted again, the files must be as they were before the run or the
// finished result, and after a reported success, the finished result.
//
// Also a write-back that fails on a real file system: ext4 in a file on a
// full tmpfs, with holes where its free blocks are.
//
// Needs root, loop devices and mkfs.ext4 / mkfs.xfs; skips without them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "parse_logo_bin.hpp"
#include "tool_runner.h"

namespace parse_logo_bin::testing {
namespace {
namespace fs = std::filesystem;

// The shutdown ioctl of XFS, which ext4 shares.
constexpr unsigned long kShutdown = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t kJournalOnly = 1;  // the journal, not the data
constexpr std::uint32_t kNothingMore = 2;  // nothing more reaches the disk
// FITRIM, which discards a file system's free blocks (struct fstrim_range).
struct Trim {
  std::uint64_t start, length, minimum;
};
constexpr unsigned long kTrim = _IOWR('X', 121, Trim);

// Tens of MiB, so that the run takes long enough to be cut in the middle.
const std::string kImageContent = sample_bytes(24 << 20);
const std::string kOldHeader = "an older header!";
const std::string kLongerOldHeader =
    "an older header file, of more than 16 bytes";

struct FileSystem {
  const char* type;
  const char* mkfs;
  const char* force;  // mkfs's option to write over a file
  const char* size;
};
const FileSystem kExt4{"ext4", "mkfs.ext4", "-F", "128M"};
const FileSystem kXfs{"xfs", "mkfs.xfs", "-f", "320M"};  // its smallest

enum class Operation { kSplit, kMerge };

// The header file that a split finds: a header, none (a first run), or a
// longer file.
enum class OldHeader { kSixteenBytes, kNone, kLonger };

struct Case {
  FileSystem file_system;
  Operation operation;
  OldHeader old_header = OldHeader::kSixteenBytes;
};

std::string name_of(const Case& c) {
  std::string name = std::string(c.file_system.type) +
                     (c.operation == Operation::kSplit ? "Split" : "Merge");
  if (c.old_header == OldHeader::kNone) name += "WithoutAHeaderFile";
  if (c.old_header == OldHeader::kLonger) name += "OverALongerHeaderFile";
  return name;
}

void PrintTo(const Case& c, std::ostream* os) { *os << name_of(c); }

std::string command_path(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    fs::path path = fs::path(dir) / name;
    if (fs::exists(path)) return path;
  }
  return "";
}

bool quietly(const std::string& command) {
  return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
}

class PowerCutTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems";
    const FileSystem& file_system = GetParam().file_system;
    std::string mkfs = command_path(file_system.mkfs);
    if (mkfs.empty()) GTEST_SKIP() << file_system.mkfs << " is not installed";
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "cannot make a mount namespace";
    disk_ = fs::path(dir.work()).parent_path() / "disk.img";
    if (!quietly("truncate -s " + std::string(file_system.size) + " " +
                 disk_.string()) ||
        !quietly(mkfs + " -q " + file_system.force + " " + disk_.string()))
      GTEST_SKIP() << file_system.mkfs << " failed";
    if (!mount_disk())
      GTEST_SKIP() << "cannot loop-mount " << file_system.type
                   << " (no loop device, or no kernel support)";
    // The shutdown ioctl, asked with a flag that no file system knows, on the
    // disk just mounted: a kernel that has it refuses the flag (EINVAL) and
    // does nothing; a file system without it answers ENOTTY. Under qemu-user,
    // which does not pass that ioctl on (ENOSYS), xfs_io, a program of the
    // machine's own, makes the same call.
    int fd = open(dir.work().c_str(), O_RDONLY | O_DIRECTORY);
    std::uint32_t no_such_flag = 0xffffffff;
    int answer = ioctl(fd, kShutdown, &no_such_flag) == 0 ? 0 : errno;
    if (fd >= 0) close(fd);
    if (answer == ENOTTY)
      GTEST_SKIP() << file_system.type << " has no shutdown ioctl here";
    if (answer == ENOSYS) {
      xfs_io_ = command_path("xfs_io");
      if (xfs_io_.empty())
        GTEST_SKIP() << "the shutdown ioctl does not reach the kernel (under "
                        "an emulator such as qemu-user), and xfs_io "
                        "(xfsprogs), which would make it, is not installed";
    }
  }

  void TearDown() override {
    if (mounted_) umount2(dir.work().c_str(), MNT_DETACH);
  }

  bool mount_disk() {
    mounted_ = quietly("mount -t " + std::string(GetParam().file_system.type) +
                       " -o loop " + disk_.string() + " " + dir.work());
    return mounted_;
  }

  // Lays out the inputs and puts them on disk.
  void prepare() {
    for (const auto& entry : fs::directory_iterator(dir.work()))
      fs::remove_all(entry.path());
    if (GetParam().operation == Operation::kSplit) {
      write_file(dir.path(kImage), kImageContent);
      if (GetParam().old_header == OldHeader::kSixteenBytes)
        write_file(dir.path(kHeader), kOldHeader);
      if (GetParam().old_header == OldHeader::kLonger)
        write_file(dir.path(kHeader), kLongerOldHeader);
    } else {
      write_file(dir.path(kHeader), kImageContent.substr(0, LOGO_HEADER_SIZE));
      write_file(dir.path(kImage), kImageContent.substr(LOGO_HEADER_SIZE));
    }
    sync();
  }

  Process start(std::vector<Fault> faults = {}, RunOptions options = {}) {
    options.faults = std::move(faults);
    if (GetParam().operation == Operation::kSplit)
      return dir.start(PARSE_LOGO_BIN_TOOL, options);
    options.args = {kHeader, kImage};
    return dir.start(MERGE_FILES, options);
  }

  void cut_power(std::uint32_t how) {
    if (!xfs_io_.empty()) {
      // Its -f flushes the journal first (flag 1); without it, flag 2.
      std::string shutdown = how == kJournalOnly ? "shutdown -f" : "shutdown";
      ASSERT_TRUE(quietly(xfs_io_ + " -x -c '" + shutdown + "' " + dir.work()))
          << "xfs_io -x -c '" << shutdown << "'";
      return;
    }
    int fd = open(dir.work().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::uint32_t flag = how;
    ASSERT_EQ(ioctl(fd, kShutdown, &flag), 0) << "shutdown ioctl";
    close(fd);
  }

  // Unmounts the shut-down file system and mounts it again, as the next
  // boot would, and returns what it holds.
  Snapshot after_reboot() {
    umount2(dir.work().c_str(), 0);
    mounted_ = false;
    EXPECT_TRUE(mount_disk());
    Snapshot files = snapshot(dir.work());
    files.erase("lost+found");
    return files;
  }

  // Whether `files` is a state that the run may leave, and after a reported
  // success, the finished result.
  ::testing::AssertionResult acceptable(Snapshot files, bool succeeded) {
    const std::string header = kImageContent.substr(0, LOGO_HEADER_SIZE);
    const std::string body = kImageContent.substr(LOGO_HEADER_SIZE);
    bool finished, acceptable;
    if (GetParam().operation == Operation::kSplit) {
      // An interrupted run may leave its temporary file; the next run
      // removes it.
      bool temp_left = files.erase(kTemp) == 1;
      finished =
          !temp_left && files == Snapshot{{kImage, body}, {kHeader, header}};
      // Beside the whole image: the header file as it was, or holding the
      // new header already; one the run created may be empty yet (the
      // exception to the rule), and a longer one rewritten in place may
      // still have its old tail.
      std::vector<Snapshot> whole_image;
      switch (GetParam().old_header) {
        case OldHeader::kSixteenBytes:
          whole_image = {{{kHeader, kOldHeader}}};
          break;
        case OldHeader::kNone:
          whole_image = {{}, {{kHeader, ""}}};
          break;
        case OldHeader::kLonger:
          whole_image = {
              {{kHeader, kLongerOldHeader}},
              {{kHeader, header + kLongerOldHeader.substr(LOGO_HEADER_SIZE)}}};
          break;
      }
      whole_image.push_back({{kHeader, header}});
      acceptable = finished;
      for (Snapshot state : whole_image) {
        state[kImage] = kImageContent;
        acceptable = acceptable || files == state;
      }
    } else {
      bool temp_left = files.erase(kTemp) == 1;
      finished = !temp_left && files == Snapshot{{kImage, kImageContent}};
      acceptable =
          finished || files == Snapshot{{kImage, body}, {kHeader, header}} ||
          // The result was on disk, the removal of the header
          // file not yet.
          files == Snapshot{{kImage, kImageContent}, {kHeader, header}};
    }
    if (succeeded ? finished : acceptable) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure()
                   << (succeeded ? "not the finished result after success"
                                 : "neither the state before nor after")
                   << "; files:";
    for (const auto& [name, content] : files)
      failure << " " << name << " (" << content.size() << " bytes)";
    return failure;
  }

  ScratchDir dir;
  fs::path disk_;
  bool mounted_ = false;
  std::string xfs_io_;  // cuts the power where the ioctl cannot
};

// The calls at which a run is stopped for the cut: each step of the work,
// from the header file to the last flush of the directory.
std::vector<Fault> stops_of(Operation operation) {
  std::vector<Fault> stops;
  if (operation == Operation::kSplit) {
    stops = {{"write", kHeader},
             {"fsync", kHeader},
             {"open", kTemp},
             {"write", kTemp, 20},
             {"sync_file_range", kTemp, 0},
             {"sync_file_range", kTemp, 2},
             {"fsync", kTemp},
             {"rename", kTemp},
             {"fsync", "."}};
  } else {
    stops = {{"open", kTemp},
             {"write", kTemp, 20},
             {"sync_file_range", kTemp, 2},
             {"fsync", kTemp},
             {"rename", kTemp},
             {"fsync", "."},
             {"unlink", kHeader},
             {"fsync", ".", 1}};
  }
  for (Fault& stop : stops) stop.signal = SIGSTOP;
  return stops;
}

TEST_P(PowerCutTest, LeavesTheFilesBeforeOrAfterTheRun) {
  for (std::uint32_t how : {kJournalOnly, kNothingMore}) {
    for (const Fault& stop : stops_of(GetParam().operation)) {
      SCOPED_TRACE("flag " + std::to_string(how) + ", cut at " + stop.call +
                   " " + stop.path + " #" + std::to_string(stop.skip + 1));
      prepare();
      Process run = start({stop});
      // The cut lands inside the run, at that call.
      ASSERT_TRUE(run.wait_until_stopped());
      cut_power(how);
      run.signal(SIGCONT);
      Outcome outcome = run.wait();
      // Success is claimed only by status 0 without a message: a run that
      // says its flush failed claims nothing of the disk.
      bool claimed = outcome.exit_code == 0 && outcome.err.empty();
      EXPECT_TRUE(acceptable(after_reboot(), claimed)) << outcome.err;
    }
  }
}

TEST_P(PowerCutTest, SuccessReportedSurvivesACutRightAfter) {
  for (std::uint32_t how : {kJournalOnly, kNothingMore}) {
    SCOPED_TRACE("flag " + std::to_string(how));
    prepare();
    ASSERT_EQ(start().wait().exit_code, 0);
    cut_power(how);
    EXPECT_TRUE(acceptable(after_reboot(), true));
  }
}

// As nobody in a drop box (mode 0333), whose directory cannot be opened
// to be flushed: the rename and the removal of the header file are on
// disk all the same once success is said.
TEST_P(PowerCutTest, SuccessInADropBoxSurvivesACutRightAfter) {
  for (std::uint32_t how : {kJournalOnly, kNothingMore}) {
    SCOPED_TRACE("flag " + std::to_string(how));
    prepare();
    for (const auto& entry : fs::directory_iterator(dir.work())) {
      if (entry.path().filename() == "lost+found") continue;
      ASSERT_EQ(chown(entry.path().c_str(), kNobodyUser.uid, kNobodyUser.gid),
                0);
    }
    ASSERT_EQ(chown(dir.work().c_str(), kNobodyUser.uid, kNobodyUser.gid), 0);
    fs::permissions(dir.work(), fs::perms(0333));
    sync();
    RunOptions as_nobody;
    as_nobody.unprivileged = true;
    Outcome outcome = start({}, as_nobody).wait();
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    ASSERT_EQ(outcome.err, "");
    cut_power(how);
    EXPECT_TRUE(acceptable(after_reboot(), true));
    fs::permissions(dir.work(), fs::perms(0755));
  }
}

// The write-back of the body's first 8 MiB fails on the disk, and the system
// reports that once, to the first call that waits for it: the split must
// take it from there, not report success over a body of zeros.
//
// The disk is a file on a tmpfs that is full by the time the body is
// written, and that file holds the blocks in use (the journal, the metadata,
// the image, the header file) but none of the free ones: whoever
// writes the body back (the run, the test, or a sync() of any process on the
// machine, at any moment), it fails, while the journal and the metadata
// still reach the disk.
TEST(WriteBackFailureTest, FailsTheSplitAndKeepsTheImage) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems";
  std::string mkfs = command_path("mkfs.ext4");
  if (mkfs.empty()) GTEST_SKIP() << "mkfs.ext4 is not installed";
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "cannot make a mount namespace";
  ScratchDir dir;
  const fs::path backing = fs::path(dir.work()).parent_path() / "backing";
  fs::create_directory(backing);
  ASSERT_EQ(mount("tmpfs", backing.c_str(), "tmpfs", 0, "size=100m"), 0);
  const std::string disk = (backing / "disk.img").string();
  ASSERT_TRUE(quietly("truncate -s 80M " + disk));
  // Its inode tables and journal written now, not later by the kernel.
  ASSERT_TRUE(quietly(mkfs + " -q -F -b 4096 -E nodiscard,lazy_itable_init=0," +
                      "lazy_journal_init=0 " + disk));
  // Blocks taken by each write, in one extent, not by each write-back: write-
  // backs that fail (a sync() anywhere can start one) would each leave an
  // extent of their own, until the file's extents need a new block, which
  // cannot be written either, and the journal gives up.
  if (!quietly("mount -t ext4 -o loop,commit=300,nodelalloc " + disk + " " +
               dir.work())) {
    umount2(backing.c_str(), MNT_DETACH);
    GTEST_SKIP() << "cannot loop-mount ext4";
  }
  write_file(dir.path(kImage), kImageContent);
  {
    // What is in use gets its blocks; every block of the disk is given room
    // in the tmpfs, then the free ones are discarded, which the loop device
    // passes on as holes punched in the file.
    int fd = open(dir.work().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(syncfs(fd), 0);
    int image = open(disk.c_str(), O_RDWR);
    ASSERT_GE(image, 0);
    ASSERT_EQ(fallocate(image, 0, 0, static_cast<off_t>(fs::file_size(disk))),
              0);
    close(image);
    Trim everything{0, UINT64_MAX, 0};
    int trimmed = ioctl(fd, kTrim, &everything) == 0 ? 0 : errno;
    close(fd);
    // qemu-user passes no FITRIM on: this machine's fstrim makes it, as
    // xfs_io makes the shutdown.
    if (trimmed == ENOSYS)
      trimmed = quietly("fstrim " + dir.work()) ? 0 : EIO;
    if (trimmed == EOPNOTSUPP) {
      umount2(dir.work().c_str(), MNT_DETACH);
      umount2(backing.c_str(), MNT_DETACH);
      GTEST_SKIP() << "the loop device does not pass discards on to tmpfs";
    }
    ASSERT_EQ(trimmed, 0) << "FITRIM";
  }

  RunOptions options;
  options.faults = {{"open", kTemp, 0, "", SIGSTOP},
                    {"sync_file_range", kTemp, 0, "", SIGSTOP}};
  Process run = dir.start(PARSE_LOGO_BIN_TOOL, options);
  // The header file is written, the body not begun.
  ASSERT_TRUE(run.wait_until_stopped());
  const fs::path filler = backing / "filler";
  {
    // The header file on the disk, and the tmpfs fills up.
    int fd = open(dir.work().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(syncfs(fd), 0);
    close(fd);
    fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string page(4096, 'f');
    while (write(fd, page.data(), page.size()) > 0) {
    }
    close(fd);
  }
  run.signal(SIGCONT);
  ASSERT_TRUE(run.wait_until_stopped());  // 8 MiB of the body written
  {
    // The body's first 8 MiB cannot be written back; then the room comes
    // back.
    int body = open(dir.path(kTemp).c_str(), O_RDONLY);
    EXPECT_NE(fdatasync(body), 0) << "the write-back did not fail";
    close(body);
    fs::remove(filler);
  }
  run.signal(SIGCONT);
  Outcome outcome = run.wait();
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, kBegin);
  EXPECT_EQ(
      outcome.err.rfind("I couldn't write the file \"logo_temp.bin\": ", 0), 0u)
      << outcome.err;

  umount2(dir.work().c_str(), 0);
  ASSERT_TRUE(quietly("mount -t ext4 -o loop " + disk + " " + dir.work()));
  Snapshot files = snapshot(dir.work());
  files.erase("lost+found");
  EXPECT_TRUE(same_files(files, {{kImage, kImageContent}}));
  umount2(dir.work().c_str(), MNT_DETACH);
  umount2(backing.c_str(), MNT_DETACH);
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, PowerCutTest,
    ::testing::Values(Case{kExt4, Operation::kSplit},
                      Case{kExt4, Operation::kSplit, OldHeader::kNone},
                      Case{kExt4, Operation::kSplit, OldHeader::kLonger},
                      Case{kExt4, Operation::kMerge},
                      Case{kXfs, Operation::kSplit},
                      Case{kXfs, Operation::kSplit, OldHeader::kNone},
                      Case{kXfs, Operation::kSplit, OldHeader::kLonger},
                      Case{kXfs, Operation::kMerge}),
    [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace parse_logo_bin::testing
