// The split when the system fails it: every file call made to fail in turn,
// a full disk, a file size limit, and signals that end the run. Whatever
// happens, the image keeps its full content, no "logo_temp.bin" is left, and
// the run does not report success. Every fault given must strike (the
// preload reports it, and the run's wait() checks), or the test would test
// nothing; a sweep fails each call in turn, wherever it comes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "file_io.h"
#include "gate.h"
#include "parse_logo_bin.hpp"
#include "tool_runner.h"

namespace parse_logo_bin::testing {
namespace {

// Large enough that the body takes several reads and writes.
const std::string kImageContent = sample_bytes(3 * COPY_BUFFER_SIZE + 100);
const std::string kHeaderContent = kImageContent.substr(0, LOGO_HEADER_SIZE);
// Large enough that its body is written back to disk in chunks while it is
// copied (every 8 MiB), and waited for.
const std::string kLargeImageContent = sample_bytes((20 << 20) + 100);
// Past the first 16 MiB of a file: after a write-back was awaited.
constexpr std::int64_t kPast16MiB = (16 << 20) + 1;
// The first step is done once the header file is closed.
const std::string kAfterTheFirstStep = "close " + kHeader;

class SplitFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { use_image(kImageContent); }

  void use_image(const std::string& content) {
    image_ = content;
    write_file(dir.path(kImage), image_);
  }

  Outcome split(const RunOptions& options) {
    return dir.run(PARSE_LOGO_BIN_TOOL, options);
  }

  // The image is whole and no temporary file is left; the header file is
  // whatever the failure left of it.
  void expect_image_intact() {
    Snapshot files = snapshot(dir.work());
    files.erase(kHeader);
    EXPECT_TRUE(same_files(files, {{kImage, image_}}));
  }

  ScratchDir dir;
  std::string image_;
};

// What a failure leaves of the header file: none; none that the run
// created, after its first step (one that was there holds the new header);
// of one that was there (`old_header`), the new header over its first
// bytes, the rest kept, or the new header alone.
enum class HeaderFile { kAbsent, kRemoved, kNewOverOld, kNew };

struct FailedCall {
  const char* name;
  Fault fault;
  std::string out;
  std::string err;
  HeaderFile header;
  bool large_image = false;
  // A header file that stands before the run, longer than a header.
  bool old_header = false;
};

const std::string kOldHeader(100, 'h');
const std::string kCantWriteHeader =
    "I couldn't write the file \"logo_no_compressed_header.bin\": "
    "Input/output error\r\n";
const std::string kCantWriteBody =
    "I couldn't write the file \"logo_temp.bin\": Input/output error\r\n";

const FailedCall kFailedCalls[] = {
    {"ReadingTheHeader",
     {"read", kImage, 0, "EIO"},
     kBegin,
     "I couldn't read the file \"logo_no_compressed.bin\": Input/output "
     "error\r\n",
     HeaderFile::kAbsent},
    {"OpeningTheHeaderFile",
     {"open", kHeader, 0, "EACCES"},
     kBegin,
     "I couldn't open the file \"logo_no_compressed_header.bin\"\n",
     HeaderFile::kAbsent},
    {"WritingTheHeaderFile",
     {"write", kHeader, 0, "ENOSPC"},
     kBegin,
     "I couldn't write the file \"logo_no_compressed_header.bin\": No space "
     "left on device\r\n",
     HeaderFile::kAbsent},
    {"FlushingTheHeaderFile",
     {"fsync", kHeader, 0, "EIO"},
     kBegin,
     "I couldn't write the file \"logo_no_compressed_header.bin\": "
     "Input/output error\r\n",
     HeaderFile::kAbsent},
    {"ClosingTheHeaderFile",
     {"close", kHeader, 0, "EIO"},
     kBegin,
     "I couldn't write the file \"logo_no_compressed_header.bin\": "
     "Input/output error\r\n",
     HeaderFile::kAbsent},
    {"ReopeningTheImage",
     // The second step's open.
     {"open", kImage, 0, "EACCES", 0, "", false, kAfterTheFirstStep},
     kBegin + "Open the file failure...\r\n",
     "",
     HeaderFile::kRemoved},
    {"CreatingTheTempFile",
     {"open", kTemp, 1, "EACCES"},  // the first looks for a leftover
     kBegin + "Open the file failure...\r\n",
     "",
     HeaderFile::kRemoved},
    {"SeekingPastTheHeader",
     {"lseek", kImage, 0, "EIO"},
     kBegin,
     "I couldn't read the file \"logo_no_compressed.bin\": Input/output "
     "error\r\n",
     HeaderFile::kRemoved},
    {"ReadingTheBody",
     {"read", kImage, 1, "EIO"},
     kBegin,
     "I couldn't read the file \"logo_no_compressed.bin\": Input/output "
     "error\r\n",
     HeaderFile::kRemoved},
    {"ReadingTheBodyHalfway",
     {"read", kImage, 3, "EIO"},
     kBegin,
     "I couldn't read the file \"logo_no_compressed.bin\": Input/output "
     "error\r\n",
     HeaderFile::kRemoved},
    {"WritingTheBody",
     {"write", kTemp, 0, "ENOSPC"},
     kBegin,
     "I couldn't write the file \"logo_temp.bin\": No space left on "
     "device\r\n",
     HeaderFile::kRemoved},
    {"WritingTheBodyHalfway",
     {"write", kTemp, 2, "EFBIG"},
     kBegin,
     "I couldn't write the file \"logo_temp.bin\": File too large\r\n",
     HeaderFile::kRemoved},
    {"FlushingTheBody",
     {"fsync", kTemp, 0, "EIO"},
     kBegin,
     "I couldn't write the file \"logo_temp.bin\": Input/output error\r\n",
     HeaderFile::kRemoved},
    {"ClosingTheBody",
     {"close", kTemp, 0, "EIO"},
     kBegin,
     "I couldn't write the file \"logo_temp.bin\": Input/output error\r\n",
     HeaderFile::kRemoved},
    {"ReplacingTheImage",
     {"rename", kTemp, 0, "EXDEV"},
     kBegin,
     "I couldn't replace the file \"logo_no_compressed.bin\": Invalid "
     "cross-device link\r\n",
     HeaderFile::kRemoved},
    // A new header file is on disk only once its directory is; a run that
    // fails leaves none that it created.
    {"FlushingTheDirectoryOfANewHeaderFile",
     {"fsync", ".", 0, "EIO"},
     kBegin,
     kCantWriteHeader,
     HeaderFile::kAbsent},
    // A longer header file is cut to 16 bytes, and that is flushed too.
    {"ShorteningTheHeaderFile",
     {"ftruncate", kHeader, 0, "EIO"},
     kBegin,
     kCantWriteHeader,
     HeaderFile::kNewOverOld,
     false,
     true},
    {"FlushingTheShortenedHeaderFile",
     {"fsync", kHeader, 1, "EIO"},
     kBegin,
     kCantWriteHeader,
     HeaderFile::kNew,
     false,
     true},
    // The write-back started every 8 MiB, and awaited 8 MiB later: a
    // failure there may be reported only once.
    {"StartingTheWriteBack",
     {"sync_file_range", kTemp, 0, "EIO"},
     kBegin,
     kCantWriteBody,
     HeaderFile::kRemoved,
     true},
    {"WaitingForTheWriteBack",
     {"sync_file_range", kTemp, 2, "EIO"},
     kBegin,
     kCantWriteBody,
     HeaderFile::kRemoved,
     true},
    {"WritingTheBodyPast16MiB",
     {"write", kTemp, 0, "ENOSPC", 0, "", false, "", kPast16MiB},
     kBegin,
     "I couldn't write the file \"logo_temp.bin\": No space left on "
     "device\r\n",
     HeaderFile::kRemoved,
     true},
    {"ReadingTheImagePast16MiB",
     {"read", kImage, 0, "EIO", 0, "", false, "", kPast16MiB},
     kBegin,
     "I couldn't read the file \"logo_no_compressed.bin\": Input/output "
     "error\r\n",
     HeaderFile::kRemoved,
     true},
};

void PrintTo(const FailedCall& failure, std::ostream* os) {
  *os << failure.name;
}

class FailedCallTest : public SplitFaultTest,
                       public ::testing::WithParamInterface<FailedCall> {};

TEST_P(FailedCallTest, KeepsTheImage) {
  const FailedCall& failure = GetParam();
  if (failure.large_image) use_image(kLargeImageContent);
  if (failure.old_header) write_file(dir.path(kHeader), kOldHeader);
  RunOptions options;
  options.faults = {failure.fault};
  EXPECT_EQ(split(options), exited(1, failure.out, failure.err));
  expect_image_intact();
  const std::string header = image_.substr(0, LOGO_HEADER_SIZE);
  switch (failure.header) {
    case HeaderFile::kAbsent:
    case HeaderFile::kRemoved:
      EXPECT_FALSE(std::filesystem::exists(dir.path(kHeader)));
      break;
    case HeaderFile::kNewOverOld:
      EXPECT_EQ(read_file(dir.path(kHeader)),
                header + kOldHeader.substr(LOGO_HEADER_SIZE));
      break;
    case HeaderFile::kNew:
      EXPECT_EQ(read_file(dir.path(kHeader)), header);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(FileCalls, FailedCallTest,
                         ::testing::ValuesIn(kFailedCalls),
                         [](const auto& info) { return info.param.name; });

// The failures after the first step, beside a header file that was there:
// it is not the run's to remove, and holds the new header.
std::vector<FailedCall> second_step_failures() {
  std::vector<FailedCall> failures;
  for (const FailedCall& failure : kFailedCalls) {
    if (failure.header == HeaderFile::kRemoved) failures.push_back(failure);
  }
  return failures;
}

class SecondStepFailureTest : public FailedCallTest {};

TEST_P(SecondStepFailureTest, KeepsAHeaderFileThatWasThere) {
  const FailedCall& failure = GetParam();
  if (failure.large_image) use_image(kLargeImageContent);
  write_file(dir.path(kHeader), kOldHeader);
  RunOptions options;
  options.faults = {failure.fault};
  EXPECT_EQ(split(options), exited(1, failure.out, failure.err));
  expect_image_intact();
  EXPECT_EQ(read_file(dir.path(kHeader)), image_.substr(0, LOGO_HEADER_SIZE));
}

INSTANTIATE_TEST_SUITE_P(FileCalls, SecondStepFailureTest,
                         ::testing::ValuesIn(second_step_failures()),
                         [](const auto& info) { return info.param.name; });

// The header file that the run created cannot be removed after a failure
// of the second step: the run says so after the failure's message.
TEST_F(SplitFaultTest, NewHeaderFileThatCannotBeRemovedIsReported) {
  RunOptions options;
  options.faults = {{"write", kTemp, 0, "ENOSPC"},
                    {"unlink", kHeader, 0, "EROFS"}};
  EXPECT_EQ(split(options),
            exited(1, kBegin,
                   "I couldn't write the file \"logo_temp.bin\": No space "
                   "left on device\r\n"
                   "I couldn't remove the file "
                   "\"logo_no_compressed_header.bin\": Read-only file "
                   "system\r\n"));
  expect_image_intact();
  EXPECT_EQ(read_file(dir.path(kHeader)), kHeaderContent);
}

// Writes and reads that do only part of their work, as the system may: the
// rest is done by the next call, and the split is whole.
class PartialCallTest : public SplitFaultTest,
                        public ::testing::WithParamInterface<Fault> {};

TEST_P(PartialCallTest, SplitsAllTheSame) {
  use_image(kLargeImageContent);
  RunOptions options;
  options.faults = {GetParam()};
  EXPECT_EQ(split(options), exited(0, kBegin + kEnd));
  EXPECT_TRUE(same_files(snapshot(dir.work()), split_of(image_)));
}

INSTANTIATE_TEST_SUITE_P(FileCalls, PartialCallTest,
                         ::testing::Values(Fault{"write", kHeader, 0, "SHORT"},
                                           Fault{"read", kImage, 0, "SHORT"},
                                           Fault{"read", kImage, 40, "SHORT"},
                                           Fault{"write", kTemp, 0, "SHORT"},
                                           Fault{"write", kTemp, 40, "SHORT"}),
                         [](const auto& info) {
                           return info.param.call +
                                  (info.param.path == kTemp     ? "TheBody"
                                   : info.param.path == kHeader ? "TheHeader"
                                                                : "TheImage") +
                                  std::to_string(info.param.skip);
                         });

// The change is made once the temporary file is renamed onto the image: a
// failure of the flush after that does not turn it into a failure, or the
// user would run the split again and lose a header.
TEST_F(SplitFaultTest, FailedFlushAfterTheRenameReportsTheSplitAsDone) {
  RunOptions options;
  options.faults = {{"fsync", ".", 1, "EIO"}};
  EXPECT_EQ(split(options),
            exited(0, kBegin + kEnd,
                   "The file \"logo_no_compressed.bin\" now holds its new "
                   "content, but I couldn't flush it to disk: Input/output "
                   "error\r\n"));
  EXPECT_EQ(snapshot(dir.work()), split_of(image_));
}

// A file created, then a failed fstat (as on FUSE or NFS) that leaves the
// run unable to tell whether its name still leads to that file: the run
// fails, leaves the file, and says that it could not remove it; the next
// run goes through. Every fstat of the file fails in turn, wherever it
// comes: each run leaves the files as they were or the finished result
// (beside a file it says it left), and `said` of them at least say so with
// `outcome`.
struct UnsureRemoval {
  const char* name;
  const char* program;
  std::vector<Fault> faults;  // beside the swept fstat
  std::string file;           // whose fstats fail in turn
  Outcome outcome;
  int said;
};

const std::string kCouldntRemove = "I couldn't remove the file \"";
const std::string kBecauseOfIo = "\": Input/output error\r\n";

const UnsureRemoval kUnsureRemovals[] = {
    // Once created and locked, it is told from a file put there by another.
    {"TempFileRightAfterItsCreation",
     PARSE_LOGO_BIN_TOOL,
     {},
     kTemp,
     exited(1, kBegin + "Open the file failure...\r\n",
            kCouldntRemove + kTemp + kBecauseOfIo),
     1},
    {"TempFileOfARebuildRightAfterItsCreation",
     REBUILD_LOGO_IMAGE,
     {},
     kTemp,
     exited(1, "",
            "I couldn't open the file \"" + kTemp + "\"\n" + kCouldntRemove +
                kTemp + kBecauseOfIo),
     1},
    // Right after its creation, and once checked.
    {"HeaderFileAfterItsCreation",
     PARSE_LOGO_BIN_TOOL,
     {},
     kHeader,
     exited(1, kBegin,
            "I couldn't open the file \"" + kHeader + "\"\n" + kCouldntRemove +
                kHeader + kBecauseOfIo),
     2},
    // The clean-up after a full disk cannot tell its file at the name.
    {"TempFileAtTheCleanUp",
     PARSE_LOGO_BIN_TOOL,
     {{"write", kTemp, 1, "ENOSPC", 0, "", /*may_miss=*/true}},
     kTemp,
     exited(1, kBegin,
            "I couldn't write the file \"logo_temp.bin\": No space left on "
            "device\r\n" +
                kCouldntRemove + kTemp + kBecauseOfIo),
     1},
};

void PrintTo(const UnsureRemoval& removal, std::ostream* os) {
  *os << removal.name;
}

class UnsureRemovalTest : public SplitFaultTest,
                          public ::testing::WithParamInterface<UnsureRemoval> {
};

TEST_P(UnsureRemovalTest, IsSaid) {
  SKIP_UNLESS_LINUX("the fault preload");
  const UnsureRemoval& removal = GetParam();
  const bool split = removal.program == std::string(PARSE_LOGO_BIN_TOOL);
  // The header file that the first step created goes with the failure of
  // the second.
  const Snapshot before = split ? Snapshot{{kImage, image_}} : split_of(image_);
  const Snapshot finished =
      split ? split_of(image_) : Snapshot{{kImage, image_}};
  int said = 0;
  for (int skip = 0;; ++skip) {
    SCOPED_TRACE("fstat of " + removal.file + ", skipping " +
                 std::to_string(skip));
    ASSERT_LT(skip, 60) << "the fault strikes again and again";
    for (const auto& entry : snapshot(dir.work()))
      std::filesystem::remove(dir.path(entry.first));
    for (const auto& [name, content] : before)
      write_file(dir.path(name), content);
    RunOptions options;
    options.faults = removal.faults;
    options.faults.push_back(
        {"fstat", removal.file, skip, "EIO", 0, "", /*may_miss=*/true});
    Outcome outcome = dir.run(removal.program, options);
    ASSERT_EQ(outcome.signal, 0);
    Snapshot files = snapshot(dir.work());
    if (outcome.exit_code == 0) {
      EXPECT_TRUE(same_files(files, finished));
    } else {
      EXPECT_EQ(outcome.exit_code, 1);
      bool left = outcome.err.find(kCouldntRemove + removal.file + "\"") !=
                  std::string::npos;
      if (outcome == removal.outcome) {
        ++said;
        EXPECT_TRUE(left);
        EXPECT_EQ(files.count(removal.file), 1u) << "not left";
      }
      if (left) files.erase(removal.file);
      EXPECT_TRUE(same_files(files, before));
      if (left) {
        EXPECT_EQ(dir.run(removal.program).exit_code, 0);
        EXPECT_EQ(snapshot(dir.work()).count(kTemp), 0u);
      }
    }
    if (outcome.strikes.back() == 0) break;  // past the last fstat
  }
  EXPECT_GE(said, removal.said) << "fewer unsure removals said than made";
}

INSTANTIATE_TEST_SUITE_P(FileCalls, UnsureRemovalTest,
                         ::testing::ValuesIn(kUnsureRemovals),
                         [](const auto& info) { return info.param.name; });

// A second fault: the temporary file cannot be removed after the first,
// neither open nor closed. The run says so, and the next one removes it.
TEST_F(SplitFaultTest, TempFileThatCannotBeRemovedIsReported) {
  RunOptions options;
  options.faults = {{"write", kTemp, 1, "ENOSPC"},
                    {"unlink", kTemp, 0, "EROFS"},
                    {"unlink", kTemp, 1, "EROFS"}};
  EXPECT_EQ(split(options),
            exited(1, kBegin,
                   "I couldn't write the file \"logo_temp.bin\": No space "
                   "left on device\r\n"
                   "I couldn't remove the file \"logo_temp.bin\": Read-only "
                   "file system\r\n"));
  Snapshot files = snapshot(dir.work());
  EXPECT_EQ(files[kImage], image_);
  EXPECT_EQ(files.count(kTemp), 1u);
  EXPECT_EQ(split({}), exited(0, kBegin + kEnd));
  EXPECT_EQ(snapshot(dir.work()), split_of(image_));
}

// A file size limit (`ulimit -f`): of nothing, it stops the header file,
// and the run leaves no header file that it created; of one chunk, the
// copy of the body.
struct SizeLimit {
  const char* name;
  std::uint64_t limit;
  std::string err;
};

const SizeLimit kSizeLimits[] = {
    {"OfNothingStopsTheHeaderFile", 0,
     "I couldn't write the file \"logo_no_compressed_header.bin\": File too "
     "large\r\n"},
    {"StopsTheRewrite", COPY_BUFFER_SIZE,
     "I couldn't write the file \"logo_temp.bin\": File too large\r\n"},
};

void PrintTo(const SizeLimit& limit, std::ostream* os) { *os << limit.name; }

class SizeLimitTest : public SplitFaultTest,
                      public ::testing::WithParamInterface<SizeLimit> {};

TEST_P(SizeLimitTest, LeavesTheImageAlone) {
  RunOptions options;
  options.file_size_limit = GetParam().limit;
  EXPECT_EQ(split(options), exited(1, kBegin, GetParam().err));
  EXPECT_TRUE(same_files(snapshot(dir.work()), {{kImage, image_}}));
}

INSTANTIATE_TEST_SUITE_P(FileSize, SizeLimitTest,
                         ::testing::ValuesIn(kSizeLimits),
                         [](const auto& info) { return info.param.name; });

// A real full disk (a tmpfs of 1 MiB): full from the start, it stops the
// header file, and the run leaves no header file that it created; with room
// for the image and not for a second copy of it, the copy of the body.
struct FullDisk {
  const char* name;
  std::size_t image_size;
  bool filled;  // the rest of the disk filled before the run
  std::string err;
};

const FullDisk kFullDisks[] = {
    {"FromTheStartLeavesNoNewHeaderFile", 1000, true,
     "I couldn't write the file \"logo_no_compressed_header.bin\": No space "
     "left on device\r\n"},
    {"StopsTheRewrite", 600 * 1024, false,
     "I couldn't write the file \"logo_temp.bin\": No space left on "
     "device\r\n"},
};

void PrintTo(const FullDisk& disk, std::ostream* os) { *os << disk.name; }

class FullDiskTest : public ::testing::TestWithParam<FullDisk> {};

TEST_P(FullDiskTest, LeavesTheImageAlone) {
  const FullDisk& disk = GetParam();
  ScratchDir dir;
  if (!dir.mount_tmpfs("1m"))
    GTEST_SKIP() << "needs the right to mount a tmpfs";
  write_file(dir.path(kImage), sample_bytes(disk.image_size));
  if (disk.filled) {
    std::FILE* filler = std::fopen(dir.path("filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
           std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  Snapshot before = snapshot(dir.work());
  EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL), exited(1, kBegin, disk.err));
  EXPECT_TRUE(same_files(snapshot(dir.work()), before));
}

INSTANTIATE_TEST_SUITE_P(SplitFullDiskTest, FullDiskTest,
                         ::testing::ValuesIn(kFullDisks),
                         [](const auto& info) { return info.param.name; });

// A FUSE file system finishes a close in the background: a temporary file
// removed just after its close could be found still open and hidden under
// another name (.fuse_hidden...), with part of the copy in it, for good.
TEST(SplitFullDiskTest, FullFuseFileSystemKeepsNoHiddenCopy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a FUSE file system";
  if (std::system("command -v fuse2fs > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "fuse2fs is not installed";
  ScratchDir dir;
  const std::string disk = dir.work() + "/../disk.img";
  ASSERT_EQ(std::system(("truncate -s 4M " + disk + " && mkfs.ext4 -q -F " +
                         disk + " > /dev/null 2>&1")
                            .c_str()),
            0);
  if (std::system(("fuse2fs " + disk + " " + dir.work() + " > /dev/null 2>&1")
                      .c_str()) != 0)
    GTEST_SKIP() << "cannot mount with fuse2fs (no /dev/fuse?)";
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir.work()};
  std::filesystem::remove_all(dir.path("lost+found"));
  // Room for the image, not for a second copy of it.
  const std::string image = sample_bytes(2500 * 1000);
  write_file(dir.path(kImage), image);
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL),
              exited(1, kBegin,
                     "I couldn't write the file \"logo_temp.bin\": No space "
                     "left on device\r\n"));
    EXPECT_TRUE(same_files(snapshot(dir.work()), {{kImage, image}}));
  }
}

class InterruptTest : public SplitFaultTest,
                      public ::testing::WithParamInterface<int> {};

TEST_P(InterruptTest, RemovesTheTempFileAndEndsAsTheSignalWould) {
  RunOptions options;
  options.faults = {{"write", kTemp, 1, "", GetParam()}};
  EXPECT_EQ(split(options), killed_by(GetParam(), kBegin));
  expect_image_intact();
  EXPECT_EQ(read_file(dir.path(kHeader)), kHeaderContent);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

TEST_F(SplitFaultTest, IgnoredHangupDoesNotStopTheRun) {
  RunOptions options;
  options.faults = {{"write", kTemp, 1, "", SIGHUP}};
  options.ignored_signals = {SIGHUP};
  EXPECT_EQ(split(options), exited(0, kBegin + kEnd));
  EXPECT_EQ(snapshot(dir.work()),
            (Snapshot{{kHeader, kHeaderContent},
                      {kImage, kImageContent.substr(LOGO_HEADER_SIZE)}}));
}

// A file system that cannot lock (ENOLCK, as NFS without its lock daemon;
// EOPNOTSUPP): the run goes on without the lock, silently, and splits.
class UnlockableTest : public SplitFaultTest,
                       public ::testing::WithParamInterface<Fault> {};

TEST_P(UnlockableTest, SplitsWithoutTheLock) {
  RunOptions options;
  options.faults = {GetParam()};
  EXPECT_EQ(split(options), exited(0, kBegin + kEnd));
  EXPECT_EQ(snapshot(dir.work()), split_of(image_));
}

INSTANTIATE_TEST_SUITE_P(
    Locks, UnlockableTest,
    ::testing::Values(Fault{"flock", ".", 0, "ENOLCK"},
                      Fault{"flock", kImage, 0, "EOPNOTSUPP"},
                      Fault{"flock", kHeader, 0, "ENOLCK"},
                      Fault{"flock", kTemp, 0, "ENOLCK"}),
    [](const auto& info) {
      return info.param.path == "."       ? std::string("TheDirectory")
             : info.param.path == kImage  ? std::string("TheImage")
             : info.param.path == kHeader ? std::string("TheHeaderFile")
                                          : std::string("TheTempFile");
    });

// The preload refuses, at the start, a fault it cannot make, rather than
// make another or none: a test would pass that tests nothing.
struct Misconfigured {
  const char* name;
  std::vector<Fault> faults;
  std::string err;
};

std::vector<Fault> nine_faults() {
  std::vector<Fault> faults(9, Fault{"read", kImage, 0, "EIO", 0, "", true});
  for (std::size_t i = 0; i < faults.size(); ++i)
    faults[i].skip = static_cast<int>(i);
  return faults;
}

const Misconfigured kMisconfigured[] = {
    {"UnknownErrnoName",
     {{"read", kImage, 0, "EBOGUS", 0, "", true}},
     "fault_injection: unknown errno name: \"EBOGUS\"\n"},
    {"UnknownCall",
     {{"pread", kImage, 0, "EIO", 0, "", true}},
     "fault_injection: unknown call: \"pread\"\n"},
    {"NinthFault", nine_faults(),
     "fault_injection: more faults than the preload holds (8): "
     "\"FAULT8\"\n"},
};

void PrintTo(const Misconfigured& m, std::ostream* os) { *os << m.name; }

class MisconfiguredTest : public SplitFaultTest,
                          public ::testing::WithParamInterface<Misconfigured> {
};

TEST_P(MisconfiguredTest, PreloadRefusesIt) {
  RunOptions options;
  options.faults = GetParam().faults;
  EXPECT_EQ(split(options), exited(125, "", GetParam().err));
  EXPECT_EQ(snapshot(dir.work()), (Snapshot{{kImage, image_}}));
}

INSTANTIATE_TEST_SUITE_P(Preload, MisconfiguredTest,
                         ::testing::ValuesIn(kMisconfigured),
                         [](const auto& info) { return info.param.name; });

// The run held (at the preload's FIFO) at its first write to a file it
// created, before that file holds anything: another user, who may not read
// the image, cannot open it either, then or later.
struct NewFile {
  const char* name;
  std::string file;
};

void PrintTo(const NewFile& file, std::ostream* os) { *os << file.name; }

class NewFileTest : public SplitFaultTest,
                    public ::testing::WithParamInterface<NewFile> {};

TEST_P(NewFileTest, IsShutToOthersWhileItIsWritten) {
  if (run_as(kNobodyUser, "true") != 0)
    GTEST_SKIP() << "needs root and setpriv to act as another user";
  // The other user reaches the directory, and reads what its bits let it.
  namespace fs = std::filesystem;
  fs::permissions(fs::path(dir.work()).parent_path(), fs::perms(0755));
  fs::permissions(dir.work(), fs::perms(0755));
  fs::permissions(dir.path(kImage), fs::perms(0600));
  ScratchDir gates;
  Gate written(gates.path("written"));
  const std::string path = dir.path(GetParam().file);
  RunOptions options;
  options.umask = 022;
  options.faults = {{"write", GetParam().file, 0, "", 0, written.path()}};
  Process run = dir.start(PARSE_LOGO_BIN_TOOL, options);
  ASSERT_TRUE(written.reached_by(run));
  EXPECT_EQ(run_as(kNobodyUser, "test -f " + path), 0) << "not there yet";
  EXPECT_NE(run_as(kNobodyUser, "cat " + path + " > /dev/null 2>&1"), 0)
      << "another user opened " << GetParam().file << " while it was written";
  written.release();
  EXPECT_EQ(run.wait(), exited(0, kBegin + kEnd));
  EXPECT_EQ(snapshot(dir.work()), split_of(image_));
}

INSTANTIATE_TEST_SUITE_P(Creation, NewFileTest,
                         ::testing::Values(NewFile{"HeaderFile", kHeader},
                                           NewFile{"TempFile", kTemp}),
                         [](const auto& info) { return info.param.name; });

// A file put at the name just before the run creates its own there (the
// run held at that open): the run never takes it for the file it made. A
// temporary file is created anew once that one is removed as a leftover,
// so that nothing of it reaches the image; a header file is written in
// place and keeps its own bits, as one there before the run does.
TEST_F(SplitFaultTest, FileAtTheTempNameBeforeItsCreationIsNotTaken) {
  ScratchDir gates;
  Gate creation(gates.path("creation"));
  RunOptions options;
  // The first open looks for a leftover; the second creates the file.
  options.faults = {{"open", kTemp, 1, "", 0, creation.path()}};
  Process run = dir.start(PARSE_LOGO_BIN_TOOL, options);
  ASSERT_TRUE(creation.reached_by(run));
  ASSERT_FALSE(std::filesystem::exists(dir.path(kTemp))) << "created already";
  write_file(dir.path(kTemp), sample_bytes(2 * image_.size(), 9));
  creation.release();
  EXPECT_EQ(run.wait(), exited(0, kBegin + kEnd));
  EXPECT_TRUE(same_files(snapshot(dir.work()), split_of(image_)));
}

TEST_F(SplitFaultTest, FileAtTheHeaderNameBeforeItsCreationIsNotTaken) {
  ScratchDir gates;
  Gate creation(gates.path("creation"));
  RunOptions options;
  options.umask = 022;
  ASSERT_EQ(chmod(dir.path(kImage).c_str(), 0644), 0);
  options.faults = {{"open", kHeader, 0, "", 0, creation.path()}};
  Process run = dir.start(PARSE_LOGO_BIN_TOOL, options);
  ASSERT_TRUE(creation.reached_by(run));
  ASSERT_FALSE(std::filesystem::exists(dir.path(kHeader))) << "created already";
  write_file(dir.path(kHeader), kOldHeader);
  ASSERT_EQ(chmod(dir.path(kHeader).c_str(), 0600), 0);
  creation.release();
  EXPECT_EQ(run.wait(), exited(0, kBegin + kEnd));
  EXPECT_EQ(snapshot(dir.work()), split_of(image_));
  struct stat status;
  ASSERT_EQ(stat(dir.path(kHeader).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u) << "given the image's bits";
}

// Every call the preload can fail, on each file of a split, failed in
// turn: the 1st, the 2nd... until none is left to fail. Whatever the order
// of the calls, each run ends as a split done (the closing line, the two
// files) or as one not done (its message, the image whole), and leaves no
// file it created unless it says so; a header file there before is never
// removed, and holds its old content or begins with the new header.
struct SweepStart {
  const char* name;
  Snapshot files;             // beside the image
  bool others_image = false;  // another user's: the run gives its owner
};

const std::string kLeftover = "a leftover of a killed run";

const SweepStart kSweepStarts[] = {
    {"NoHeaderFile", {}},
    {"OldHeaderFile", {{kHeader, kOldHeader}}},
    {"LeftoverTempFile", {{kTemp, kLeftover}}},
    {"ImageOfAnotherUser", {}, true},
};

void PrintTo(const SweepStart& start, std::ostream* os) { *os << start.name; }

struct SweptCall {
  const char* call;
  bool always;  // made by every split, whatever the files
};

void PrintTo(const SweptCall& call, std::ostream* os) { *os << call.call; }

// ftruncate and unlink come in a clean-up, or for files there before;
// fchown where the image is another user's; fsetxattr for an access list.
const SweptCall kSweptCalls[] = {
    {"open", true},   {"read", true},       {"write", true},
    {"lseek", true},  {"ftruncate", false}, {"fsync", true},
    {"close", true},  {"rename", true},     {"unlink", false},
    {"fstat", true},  {"flock", true},      {"fchown", false},
    {"fchmod", true}, {"fsetxattr", false}};

class SweepTest
    : public SplitFaultTest,
      public ::testing::WithParamInterface<std::tuple<SweepStart, SweptCall>> {
 protected:
  // Whether the run's messages say that it could not remove `name`.
  static bool said_left(const Outcome& outcome, const std::string& name) {
    return outcome.err.find("I couldn't remove the file \"" + name + "\"") !=
           std::string::npos;
  }

  void expect_consistent(const Outcome& outcome, const Snapshot& before) {
    const std::string header = image_.substr(0, LOGO_HEADER_SIZE);
    Snapshot files = snapshot(dir.work());
    ASSERT_EQ(outcome.signal, 0);
    if (outcome.exit_code == 0) {
      EXPECT_EQ(outcome.out, kBegin + kEnd);
      // A notice at most: the change is made.
      EXPECT_TRUE(outcome.err.empty() ||
                  outcome.err.rfind("The file \"", 0) == 0)
          << outcome.err;
      EXPECT_TRUE(same_files(files, split_of(image_)));
      return;
    }
    ASSERT_EQ(outcome.exit_code, 1);
    // "Open the file failure...", on standard output, names no file.
    EXPECT_TRUE(outcome.out == kBegin ||
                outcome.out == kBegin + "Open the file failure...\r\n")
        << outcome.out;
    EXPECT_TRUE(!outcome.err.empty() || outcome.out != kBegin)
        << "a failure not said";
    EXPECT_EQ(files[kImage], image_);
    files.erase(kImage);
    if (files.count(kTemp) != 0) {
      // The leftover, if the run failed before it could remove it.
      if (!said_left(outcome, kTemp)) {
        EXPECT_EQ(files[kTemp], before.count(kTemp) ? before.at(kTemp) : "")
            << "a temporary file left";
      }
      files.erase(kTemp);
    }
    if (before.count(kHeader) != 0) {
      ASSERT_EQ(files.count(kHeader), 1u) << "the old header file removed";
      const std::string& now = files[kHeader];
      EXPECT_TRUE(now == kOldHeader || now == header ||
                  now == header + kOldHeader.substr(LOGO_HEADER_SIZE))
          << "the old header file holds " << now.size() << " other bytes";
      files.erase(kHeader);
    } else if (files.count(kHeader) != 0) {
      EXPECT_TRUE(said_left(outcome, kHeader)) << "a new header file left";
      files.erase(kHeader);
    }
    EXPECT_TRUE(files.empty()) << files.begin()->first << " left";
  }
};

TEST_P(SweepTest, EveryFailureLeavesConsistentFiles) {
  const auto& [start, swept] = GetParam();
  const char* call = swept.call;
  if (start.others_image && geteuid() != 0)
    GTEST_SKIP() << "needs root to give the image to another user";
  int strikes = 0;
  for (const std::string& file : {kImage, kHeader, kTemp, std::string(".")}) {
    for (int skip = 0;; ++skip) {
      SCOPED_TRACE(std::string(call) + " of " + file + ", skipping " +
                   std::to_string(skip));
      ASSERT_LT(skip, 100) << "the fault strikes again and again";
      for (const auto& entry : snapshot(dir.work()))
        std::filesystem::remove(dir.path(entry.first));
      for (const auto& [name, content] : start.files)
        write_file(dir.path(name), content);
      write_file(dir.path(kImage), image_);
      if (start.others_image) {
        ASSERT_EQ(chown(dir.path(kImage).c_str(), 4242, 4242), 0);
      }
      RunOptions options;
      options.timeout_seconds = 20;
      options.faults = {{call, file, skip, "EIO", 0, "", /*may_miss=*/true}};
      Outcome outcome = split(options);
      if (outcome.strikes.at(0) == 0) {
        // Past the last such call: the run did as it would without faults.
        EXPECT_EQ(outcome, exited(0, kBegin + kEnd));
        break;
      }
      ++strikes;
      expect_consistent(outcome, start.files);
    }
  }
  if (swept.always || (start.others_image && std::string(call) == "fchown")) {
    EXPECT_GT(strikes, 0) << "no " << call << " struck";
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, SweepTest,
                         ::testing::Combine(::testing::ValuesIn(kSweepStarts),
                                            ::testing::ValuesIn(kSweptCalls)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  "_" + std::get<1>(info.param).call;
                         });

// The write-back of a large body, started and waited for while it is
// copied: every failure of it, wherever it comes, stops the run.
TEST_F(SplitFaultTest, EveryFailedWriteBackStopsTheRun) {
  use_image(kLargeImageContent);
  int skip = 0;
  for (;; ++skip) {
    SCOPED_TRACE("skipping " + std::to_string(skip));
    ASSERT_LT(skip, 20);
    write_file(dir.path(kImage), image_);
    RunOptions options;
    options.faults = {
        {"sync_file_range", kTemp, skip, "EIO", 0, "", /*may_miss=*/true}};
    Outcome outcome = split(options);
    if (outcome.strikes.at(0) == 0) break;
    EXPECT_EQ(outcome, exited(1, kBegin, kCantWriteBody));
    expect_image_intact();
    EXPECT_FALSE(std::filesystem::exists(dir.path(kHeader)));
  }
  EXPECT_GE(skip, 2) << "the write-back was neither started nor waited for";
}

}  // namespace
}  // namespace parse_logo_bin::testing
