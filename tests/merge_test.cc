// merge() as a program that calls it sees it: the rebuilt image, the
// notices, and what is left when a file or the system fails it. A merge that
// fails leaves both inputs exactly as they were and no "logo_temp.bin".
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "file_io.h"
#include "parse_logo_bin.hpp"
#include "tool_runner.h"

namespace parse_logo_bin::testing {
namespace {

// Default input names. The merged content ends up under the second name, and the first file is
// removed on success.
const std::string kFirst = "first.bin";
const std::string kSecond = "second.bin";

// Builds the stdout line merge prints as it opens each input, indexed from 0 and with no
// separator, so notice(0, "first.bin") is "merge file0_name:first.bin".
std::string notice(int index, const std::string& name) {
  return "merge file" + std::to_string(index) + "_name:" + name;
}
// Expected stdout once both inputs were opened; any case that gets past opening the second file
// prints exactly this.
const std::string kBothNotices = notice(0, kFirst) + notice(1, kSecond);

class MergeTest : public ::testing::Test {
 protected:
  // Overwrites options.args with the two names, so args already set by the caller are dropped;
  // runs MERGE_FILES in the scratch directory and returns its exit status and output.
  Outcome merge(const std::string& first = kFirst,
                const std::string& second = kSecond, RunOptions options = {}) {
    options.args = {first, second};
    return dir.run(MERGE_FILES, options);
  }
  // Writes the file inside the scratch directory, never in the test's current directory.
  void write(const std::string& name, const std::string& content) {
    write_file(dir.path(name), content);
  }
  // A fresh scratch directory for each test, so snapshots see only what the test made and the
  // merge changed.
  ScratchDir dir;
};

// An empty first file still counts as merged: both notices, status 0, and the first name is gone
// while the second keeps its bytes.
TEST_F(MergeTest, EmptyFirstFileLeavesTheSecondAsItWas) {
  write(kFirst, "");
  write(kSecond, "second");
  EXPECT_EQ(merge(), exited(0, kBothNotices));
  EXPECT_EQ(snapshot(dir.work()), (Snapshot{{kSecond, "second"}}));
}

// Only the temporary file of the second file's directory is in the way:
// a link to another directory's is read through, and left with its file.
TEST_F(MergeTest, FirstFileLinkingToTheTempFileOfItsOwnDirectory) {
  // Skipped off Linux, where the test relies on symbolic links.
  SKIP_UNLESS_LINUX("symbolic links");
  std::filesystem::create_directory(dir.path("sub"));
  write("sub/" + kTemp, "first,");
  // The relative target resolves inside sub, so the link leads to sub's logo_temp.bin, not the one
  // beside second.bin.
  std::filesystem::create_symlink(kTemp, dir.path("sub/" + kFirst));
  write(kSecond, "second");
  EXPECT_EQ(merge("sub/" + kFirst),
            exited(0, notice(0, "sub/" + kFirst) + notice(1, kSecond)));
  // The link is removed as the first file; the file it led to stays with its content.
  EXPECT_EQ(snapshot(dir.work()), (Snapshot{{"sub", "<directory>"},
                                            {"sub/" + kTemp, "first,"},
                                            {kSecond, "first,second"}}));
}

// Windows refuses to rename onto a read-only file: the merge is refused
// before anything is created, as for a file that cannot be written. POSIX
// replaces it, as a rename does, and the result keeps its bits.
TEST_F(MergeTest, ReadOnlySecondFile) {
  write(kFirst, "first,");
  write(kSecond, "second");
  namespace fs = std::filesystem;
  // Removes only the three write bits and leaves the read bits as they were.
  fs::permissions(
      dir.path(kSecond),
      fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
      fs::perm_options::remove);
  // Taken once the file is read-only, so the Windows branch proves the refused merge changed
  // nothing at all.
  const Snapshot before = snapshot(dir.work());
#ifdef _WIN32
  EXPECT_EQ(merge(),
            exited(1, "", "I couldn't open the file \"second.bin\"\n"));
  EXPECT_EQ(snapshot(dir.work()), before);
#else
  // On POSIX, renaming onto the file needs write permission on the directory, not on the file, so
  // the merge succeeds.
  EXPECT_EQ(merge(), exited(0, kBothNotices));
  EXPECT_EQ(snapshot(dir.work()), (Snapshot{{kSecond, "first,second"}}));
  // perms::all keeps the nine permission bits; the merged file must be read-only for everyone, as
  // the old second file was.
  EXPECT_EQ(
      fs::status(dir.path(kSecond)).permissions() & fs::perms::all,
      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
#endif
}

// Failures after the merged file is in place: reported, and merge returns,
// since merging again would put the first file in twice.
struct DoneMerge {
  // Test name suffix, shown through PrintTo and the name generator.
  const char* name;
  // The injected calls. The third field counts matching calls from 0, so {"fsync", ".", 1} hits
  // the second flush of the directory, the one after the removal.
  std::vector<Fault> faults;
  // Expected stderr; the exit status stays 0 in every case, since the merged file is already in
  // place.
  std::string err;
  // Expected directory contents afterwards.
  Snapshot files;
};

// Same text for both directory-flush failures, because either one leaves second.bin already
// holding first,second.
const std::string kNotFlushed =
    "The file \"second.bin\" now holds its new content, but I couldn't "
    "flush it to disk: Input/output error\r\n";

// When unlink fails, first.bin stays beside the merged file; when only a flush fails, it is gone.
const DoneMerge kDoneMerges[] = {
    {"FirstFileCannotBeRemoved",
     {{"unlink", kFirst, 0, "EACCES"}},
     "I couldn't remove the file \"first.bin\": Permission denied\r\n",
     {{kFirst, "first,"}, {kSecond, "first,second"}}},
    {"FlushAfterTheRenameFails",
     {{"fsync", ".", 0, "EIO"}},
     kNotFlushed,
     {{kSecond, "first,second"}}},
    {"FlushAfterTheRemovalFails",
     {{"fsync", ".", 1, "EIO"}},
     kNotFlushed,
     {{kSecond, "first,second"}}},
    // Both said: neither hides the other.
    {"FlushAfterTheRenameAndTheRemovalFail",
     {{"fsync", ".", 0, "EIO"}, {"unlink", kFirst, 0, "EACCES"}},
     "I couldn't remove the file \"first.bin\": Permission denied\r\n" +
         kNotFlushed,
     {{kFirst, "first,"}, {kSecond, "first,second"}}},
};

// Lets gtest print a parameter as its name rather than as raw bytes.
void PrintTo(const DoneMerge& done, std::ostream* os) { *os << done.name; }

class DoneMergeTest : public MergeTest,
                      public ::testing::WithParamInterface<DoneMerge> {};

TEST_P(DoneMergeTest, ReportsAndReturns) {
  // Faults are injected through a preloaded library, so these cases run only on Linux.
  SKIP_UNLESS_LINUX("the fault preload");
  write(kFirst, "first,");
  write(kSecond, "second");
  RunOptions options;
  options.faults = GetParam().faults;
  EXPECT_EQ(merge(kFirst, kSecond, options),
            exited(0, kBothNotices, GetParam().err));
  EXPECT_EQ(snapshot(dir.work()), GetParam().files);
}

// Uses each row's name, giving test names such as
// AfterTheResult/DoneMergeTest.ReportsAndReturns/FirstFileCannotBeRemoved.
INSTANTIATE_TEST_SUITE_P(AfterTheResult, DoneMergeTest,
                         ::testing::ValuesIn(kDoneMerges),
                         [](const auto& info) { return info.param.name; });

// A merge that stops changes no file.
struct FailedMerge {
  const char* name;
  // Builds the directory before the snapshot, so whatever it creates is the state that must
  // survive the failed merge.
  void (*prepare)(ScratchDir& dir);
  // A Fault with an empty call means nothing is injected.
  Fault fault;
  Outcome outcome;
  // The defaults let most rows give only four fields.
  std::string first = kFirst;
  std::string second = kSecond;
  // When non-null, names the feature passed to SKIP_UNLESS_LINUX as the reason to skip.
  const char* needs_linux = nullptr;  // what only Linux has here
};

// The first input is 100 bytes and the second three copy buffers long. A read or write with index
// 1 or 2 therefore lands within the second file's copy, not at its start.
void both_inputs(ScratchDir& dir) {
  write_file(dir.path(kFirst), sample_bytes(100, 1));
  write_file(dir.path(kSecond), sample_bytes(3 * COPY_BUFFER_SIZE, 2));
}

// Suffix shared by the error messages of the EIO faults.
const std::string kIoError = ": Input/output error\r\n";

const FailedMerge kFailedMerges[] = {
    {"MissingFirstFile",
     [](ScratchDir& dir) { write_file(dir.path(kSecond), "second"); },
     {},
     exited(1, "fopen first.bin failed\r\n")},
    {"MissingSecondFile",
     [](ScratchDir& dir) { write_file(dir.path(kFirst), "first"); },
     {},
     exited(1, notice(0, kFirst) + "fopen second.bin failed\r\n")},
    {"TempFileCannotBeCreated",
     [](ScratchDir& dir) {
       // The same inputs as the fault cases, so only the temporary name differs.
       both_inputs(dir);
       // A non-empty directory holds the temporary name, so it can be neither opened as a file nor
       // removed as a leftover.
       std::filesystem::create_directories(dir.path(kTemp + "/inside"));
     },
     {},
     exited(1, "",
            "I couldn't open the file \"logo_temp.bin\"\n" + kTempInTheWay)},
    {"ReadingTheFirstFile",
     both_inputs,
     {"read", kFirst, 0, "EIO"},
     exited(1, notice(0, kFirst),
            "I couldn't read the file \"first.bin\"" + kIoError)},
    {"ReadingTheSecondFileHalfway",
     both_inputs,
     {"read", kSecond, 1, "EIO"},
     exited(1, kBothNotices,
            "I couldn't read the file \"second.bin\"" + kIoError)},
    {"WritingTheFirstFile",
     both_inputs,
     {"write", kTemp, 0, "ENOSPC"},
     exited(1, notice(0, kFirst),
            "I couldn't write the file \"logo_temp.bin\": No space left on "
            "device\r\n")},
    {"WritingTheSecondFileHalfway",
     both_inputs,
     {"write", kTemp, 2, "EFBIG"},
     exited(1, kBothNotices,
            "I couldn't write the file \"logo_temp.bin\": File too large\r\n")},
    {"FlushingTheResult",
     both_inputs,
     {"fsync", kTemp, 0, "EIO"},
     exited(1, kBothNotices,
            "I couldn't write the file \"logo_temp.bin\"" + kIoError)},
    {"ClosingTheResult",
     both_inputs,
     {"close", kTemp, 0, "EIO"},
     exited(1, kBothNotices,
            "I couldn't write the file \"logo_temp.bin\"" + kIoError)},
    {"ReplacingTheSecondFile",
     both_inputs,
     {"rename", kTemp, 0, "EACCES"},
     exited(1, kBothNotices,
            "I couldn't replace the file \"second.bin\": Permission "
            "denied\r\n")},
    {"Interrupted",
     both_inputs,
     {"write", kTemp, 1, "", SIGTERM},
     killed_by(SIGTERM, kBothNotices)},
    {"FirstFileIsAFifo",
     [](ScratchDir& dir) {
       // A FIFO is refused before its notice is printed, so stdout stays empty and nothing waits
       // on opening it.
       make_fifo(dir.path(kFirst));
       write_file(dir.path(kSecond), "second");
     },
     {},
     exited(1, "", "The file \"first.bin\" is not a regular file\r\n"),
     kFirst,
     kSecond,
     "FIFOs"},
    {"SecondFileLinksToADevice",
     [](ScratchDir& dir) {
       write_file(dir.path(kFirst), "first");
       // The second name is a link to a device. It is refused by what it leads to, not by the link
       // itself.
       std::filesystem::create_symlink("/dev/zero", dir.path(kSecond));
     },
     {},
     exited(1, "", "The file \"second.bin\" is not a regular file\r\n"),
     kFirst,
     kSecond,
     "devices"},
    {"OneFileGivenTwice",
     [](ScratchDir& dir) { write_file(dir.path(kFirst), "first"); },
     {},
     exited(1, "",
            "The files \"first.bin\" and \"first.bin\" are the same "
            "file\r\n"),
     kFirst,
     kFirst},
    {"MissingFileGivenTwice",
     [](ScratchDir&) {},
     {},
     exited(1, "fopen first.bin failed\r\n"),
     kFirst,
     kFirst},
    {"HardLinksToOneFile",
     [](ScratchDir& dir) {
       write_file(dir.path(kFirst), "first");
       // Two names for one inode must be detected as the same file, just as one name given twice
       // is.
       std::filesystem::create_hard_link(dir.path(kFirst), dir.path(kSecond));
     },
     {},
     exited(1, "",
            "The files \"first.bin\" and \"second.bin\" are the same "
            "file\r\n")},
    {"FirstFileNamedAsTheTempFile",
     [](ScratchDir& dir) {
       // The first file is given under the temporary file's own name and refused by that name
       // alone.
       write_file(dir.path(kTemp), "first");
       write_file(dir.path(kSecond), "second");
     },
     {},
     exited(1, "",
            "The file \"logo_temp.bin\" has the name of the temporary "
            "file\r\n"),
     kTemp},
    // The first file, in another directory, read through a link from the
    // temporary file of the second's, which is removed as a leftover.
    {"FirstFileLinksToTheSecondFilesTempFile",
     [](ScratchDir& dir) {
       std::filesystem::create_directory(dir.path("sub"));
       // The relative target climbs out of sub to the logo_temp.bin beside second.bin. The refusal
       // names the link as it was given.
       std::filesystem::create_symlink("../" + kTemp,
                                       dir.path("sub/" + kFirst));
       // The file behind the link, holding what would have been the first input.
       write_file(dir.path(kTemp), "first");
       write_file(dir.path(kSecond), "second");
     },
     {},
     exited(1, "",
            "The file \"sub/first.bin\" has the name of the temporary "
            "file\r\n"),
     "sub/" + kFirst,
     kSecond,
     "symbolic links"},
    {"SecondFileNamedAsTheTempFile",
     [](ScratchDir& dir) {
       write_file(dir.path(kFirst), "first");
       // The second name is the temporary name itself, so replacing it would collide with the
       // merge's own file.
       write_file(dir.path(kTemp), "second");
     },
     {},
     exited(1, "",
            "The file \"logo_temp.bin\" has the name of the temporary "
            "file\r\n"),
     kFirst,
     kTemp},
};

void PrintTo(const FailedMerge& failure, std::ostream* os) {
  *os << failure.name;
}

class FailedMergeTest : public MergeTest,
                        public ::testing::WithParamInterface<FailedMerge> {};

TEST_P(FailedMergeTest, KeepsBothInputs) {
  // The feature check comes first, then the preload check for rows that inject a fault.
  if (GetParam().needs_linux) SKIP_UNLESS_LINUX(GetParam().needs_linux);
  if (!GetParam().fault.call.empty()) SKIP_UNLESS_LINUX("the fault preload");
  GetParam().prepare(dir);
  const Snapshot before = snapshot(dir.work());
  RunOptions options;
  // Faults are installed only when the row names a call; a default Fault leaves the run unfaulted.
  if (!GetParam().fault.call.empty()) options.faults = {GetParam().fault};
  EXPECT_EQ(merge(GetParam().first, GetParam().second, options),
            GetParam().outcome);
  // Equal to the snapshot taken before: no input changed and no logo_temp.bin is left.
  EXPECT_EQ(snapshot(dir.work()), before);
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedMergeTest,
                         ::testing::ValuesIn(kFailedMerges),
                         [](const auto& info) { return info.param.name; });

TEST_F(MergeTest, FullDiskKeepsBothInputs) {
  // Skipped where the process may not mount; the tmpfs is limited to one mebibyte.
  if (!dir.mount_tmpfs("1m"))
    GTEST_SKIP() << "needs the right to mount a tmpfs";
  // Room for the inputs, not for a copy of them.
  write(kFirst, sample_bytes(16));
  // About 600 KiB of inputs fit in 1 MiB, but a second 600 KiB copy in logo_temp.bin does not, so
  // a write fails partway.
  write(kSecond, sample_bytes(600 * 1024));
  const Snapshot before = snapshot(dir.work());
  // Both notices appear because the failure comes while copying, after both files were opened.
  EXPECT_EQ(merge(),
            exited(1, kBothNotices,
                   "I couldn't write the file \"logo_temp.bin\": No space "
                   "left on device\r\n"));
  // The partial temporary file is removed and both inputs are left untouched.
  EXPECT_EQ(snapshot(dir.work()), before);
}

}  // namespace
}  // namespace parse_logo_bin::testing
