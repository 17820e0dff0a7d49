// The tool as a user runs it: the split of the image in the working
// directory, its refusals, and what it does with files left by earlier runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "file_io.h"
#include "parse_logo_bin.hpp"
#include "tool_runner.h"

namespace parse_logo_bin::testing {
namespace {

class SplitTest : public ::testing::Test {
 protected:
  Outcome split(const RunOptions& options = {}) {
    return dir.run(PARSE_LOGO_BIN_TOOL, options);
  }
  void write(const std::string& name, const std::string& content) {
    write_file(dir.path(name), content);
  }
  // Lays out the files from which `program` ends with `image` split (the
  // tool) or whole again (the rebuild); whether it is the tool.
  bool lay_out_for(const char* program, const std::string& image) {
    if (program == std::string(PARSE_LOGO_BIN_TOOL)) {
      write(kImage, image);
      return true;
    }
    write(kHeader, image.substr(0, LOGO_HEADER_SIZE));
    write(kImage, image.substr(LOGO_HEADER_SIZE));
    return false;
  }
  ScratchDir dir;
};

class SplitSizeTest : public SplitTest,
                      public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SplitSizeTest, LeavesHeaderFileAndBody) {
  const std::string image = sample_bytes(GetParam());
  write(kImage, image);
  EXPECT_EQ(split(), exited(0, kBegin + kEnd));
  EXPECT_EQ(snapshot(dir.work()), split_of(image));
}

INSTANTIATE_TEST_SUITE_P(ImageSizes, SplitSizeTest,
                         ::testing::Values(LOGO_HEADER_SIZE,
                                           LOGO_HEADER_SIZE + 1, 4096,
                                           LOGO_HEADER_SIZE + COPY_BUFFER_SIZE,
                                           3 * COPY_BUFFER_SIZE + 7));

TEST_F(SplitTest, IgnoresArguments) {
  const std::string image = sample_bytes(1000);
  write(kImage, image);
  RunOptions options;
  options.args = {"--help", "other.bin", kHeader};
  EXPECT_EQ(split(options), exited(0, kBegin + kEnd));
  EXPECT_EQ(snapshot(dir.work()), split_of(image));
}

TEST_F(SplitTest, SecondRunTakesTheNextSixteenBytes) {
  const std::string image = sample_bytes(100);
  write(kImage, image);
  ASSERT_EQ(split(), exited(0, kBegin + kEnd));
  EXPECT_EQ(split(), exited(0, kBegin + kEnd));
  EXPECT_EQ(snapshot(dir.work()), split_of(image.substr(LOGO_HEADER_SIZE)));
}

TEST_F(SplitTest, OverwritesAnExistingHeaderFile) {
  const std::string image = sample_bytes(100);
  write(kImage, image);
  write(kHeader, std::string(1000, 'h'));
  EXPECT_EQ(split(), exited(0, kBegin + kEnd));
  EXPECT_EQ(snapshot(dir.work()), split_of(image));
}

// What a killed run may leave at logo_temp.bin: the split and the rebuild
// remove it, never write through it, and do their work.
struct Leftover {
  const char* name;
  const char* program;
  void (*place)(ScratchDir& dir);
  const char* needs_linux = nullptr;  // what only Linux has here
};

void PrintTo(const Leftover& leftover, std::ostream* os) {
  *os << leftover.name;
}

const std::string kVictim = "precious data\n";

void leave_a_file(ScratchDir& dir) {
  write_file(dir.path(kTemp), std::string(5000, 't'));
}
// On Windows, where a read-only file cannot be removed as it is, it must
// not block every later run.
void leave_a_read_only_file(ScratchDir& dir) {
  leave_a_file(dir);
  std::filesystem::permissions(dir.path(kTemp), std::filesystem::perms(0444));
}
void leave_a_link(ScratchDir& dir) {
  write_file(dir.path("victim"), kVictim);
  std::filesystem::create_symlink("victim", dir.path(kTemp));
}

const Leftover kLeftovers[] = {
    {"SplitAfterAFile", PARSE_LOGO_BIN_TOOL, leave_a_file},
    {"SplitAfterAReadOnlyFile", PARSE_LOGO_BIN_TOOL, leave_a_read_only_file},
    {"SplitAfterALink", PARSE_LOGO_BIN_TOOL, leave_a_link, "symbolic links"},
    {"RebuildAfterAFile", REBUILD_LOGO_IMAGE, leave_a_file},
    {"RebuildAfterAReadOnlyFile", REBUILD_LOGO_IMAGE, leave_a_read_only_file},
    {"RebuildAfterALink", REBUILD_LOGO_IMAGE, leave_a_link, "symbolic links"},
};

class LeftoverTest : public SplitTest,
                     public ::testing::WithParamInterface<Leftover> {};

TEST_P(LeftoverTest, IsReplacedNeverWrittenThrough) {
  const Leftover& leftover = GetParam();
  if (leftover.needs_linux) SKIP_UNLESS_LINUX(leftover.needs_linux);
  const std::string image = sample_bytes(100);
  const bool split = lay_out_for(leftover.program, image);
  leftover.place(dir);
  Snapshot expected = split ? split_of(image) : Snapshot{{kImage, image}};
  if (leftover.place == leave_a_link) expected["victim"] = kVictim;
  EXPECT_EQ(dir.run(leftover.program),
            split ? exited(0, kBegin + kEnd)
                  : exited(0, "merge file0_name:" + kHeader +
                                  "merge file1_name:" + kImage + "\n"));
  EXPECT_EQ(snapshot(dir.work()), expected);
}

INSTANTIATE_TEST_SUITE_P(Leftovers, LeftoverTest,
                         ::testing::ValuesIn(kLeftovers),
                         [](const auto& info) { return info.param.name; });

// A leftover logo_temp.bin that is one of the run's own files under
// another name (a hard link): only that name goes, and the run ends, never
// waiting for the lock it holds itself; a run that hangs is killed, and
// fails.
struct HardLinkedLeftover {
  const char* name;
  const char* program;
  std::string linked;  // the file logo_temp.bin is another name of
};

void PrintTo(const HardLinkedLeftover& leftover, std::ostream* os) {
  *os << leftover.name;
}

class HardLinkedLeftoverTest
    : public SplitTest,
      public ::testing::WithParamInterface<HardLinkedLeftover> {};

TEST_P(HardLinkedLeftoverTest, GoesAndTheRunEnds) {
  // Windows keeps a removed name of a file open elsewhere (the image, open
  // here) until it is closed, unless it removes names as POSIX does.
  SKIP_UNLESS_LINUX("a name removed at once while its file is open");
  const HardLinkedLeftover& leftover = GetParam();
  const std::string image = sample_bytes(3 * COPY_BUFFER_SIZE + 100);
  const bool split = lay_out_for(leftover.program, image);
  // A split's header file from a run before, which this run holds locked
  // while it writes the image's body.
  if (!std::filesystem::exists(dir.path(leftover.linked)))
    write(leftover.linked, "an older and longer header");
  std::filesystem::create_hard_link(dir.path(leftover.linked), dir.path(kTemp));
  RunOptions options;
  options.timeout_seconds = 20;
  Outcome outcome = dir.run(leftover.program, options);
  if (split) {
    EXPECT_EQ(outcome, exited(0, kBegin + kEnd));
    EXPECT_TRUE(same_files(snapshot(dir.work()), split_of(image)));
  } else {
    EXPECT_EQ(outcome, exited(0, "merge file0_name:" + kHeader +
                                     "merge file1_name:" + kImage + "\n"));
    EXPECT_TRUE(same_files(snapshot(dir.work()), {{kImage, image}}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, HardLinkedLeftoverTest,
    ::testing::Values(
        HardLinkedLeftover{"SplitOfTheImage", PARSE_LOGO_BIN_TOOL, kImage},
        HardLinkedLeftover{"SplitOfTheHeaderFile", PARSE_LOGO_BIN_TOOL,
                           kHeader},
        HardLinkedLeftover{"RebuildOfTheImage", REBUILD_LOGO_IMAGE, kImage},
        HardLinkedLeftover{"RebuildOfTheHeaderFile", REBUILD_LOGO_IMAGE,
                           kHeader}),
    [](const auto& info) { return info.param.name; });

// The header file is rewritten where it is: a link there keeps pointing at
// the file that receives the header.
TEST_F(SplitTest, HeaderFileThatIsALinkStaysALink) {
  SKIP_UNLESS_LINUX("symbolic links");
  const std::string image = sample_bytes(100);
  write(kImage, image);
  write("headers.bin", std::string(40, 'h'));
  std::filesystem::create_symlink("headers.bin", dir.path(kHeader));
  EXPECT_EQ(split(), exited(0, kBegin + kEnd));
  EXPECT_EQ(snapshot(dir.work()),
            (Snapshot{{kImage, image.substr(LOGO_HEADER_SIZE)},
                      {kHeader, "<symlink to headers.bin>"},
                      {"headers.bin", image.substr(0, LOGO_HEADER_SIZE)}}));
}

TEST_F(SplitTest, BodyKeepsThePermissionsOfTheImage) {
  SKIP_UNLESS_LINUX("permission bits");
  write(kImage, sample_bytes(100));
  ASSERT_EQ(chmod(dir.path(kImage).c_str(), 0604), 0);
  EXPECT_EQ(split(), exited(0, kBegin + kEnd));
  struct stat status;
  ASSERT_EQ(stat(dir.path(kImage).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0604u);
}

// A directory, a FIFO or a socket at logo_temp.bin is no leftover of a
// run: it is left as it is, and the run stops before the image changes.
struct TempInTheWay {
  const char* name;
  bool (*place)(const std::string& path);
  Snapshot left;
  const char* needs_linux = nullptr;  // what only Linux has here
};

void PrintTo(const TempInTheWay& way, std::ostream* os) { *os << way.name; }

const TempInTheWay kTempsInTheWay[] = {
    {"Directory",
     [](const std::string& path) {
       return std::filesystem::create_directories(path + "/inside");
     },
     {{kTemp, "<directory>"}, {kTemp + "/inside", "<directory>"}}},
    {"Fifo", make_fifo, {{kTemp, "<special file>"}}, "FIFOs"},
    {"Socket", make_socket, {{kTemp, "<special file>"}}, "sockets"},
};

class TempInTheWayTest : public SplitTest,
                         public ::testing::WithParamInterface<TempInTheWay> {};

TEST_P(TempInTheWayTest, StopsTheRunBeforeTheImageChanges) {
  const TempInTheWay& way = GetParam();
  if (way.needs_linux) SKIP_UNLESS_LINUX(way.needs_linux);
  const std::string image = sample_bytes(100);
  write(kImage, image);
  ASSERT_TRUE(way.place(dir.path(kTemp)));
  Snapshot expected = way.left;
  expected[kImage] = image;
  EXPECT_EQ(split(),
            exited(1, kBegin + "Open the file failure...\r\n", kTempInTheWay));
  EXPECT_EQ(snapshot(dir.work()), expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TempInTheWayTest,
                         ::testing::ValuesIn(kTempsInTheWay),
                         [](const auto& info) { return info.param.name; });

// The image as a symbolic link of the user's own: read through, then
// replaced by a regular file that holds the body; the file it led to is
// left whole.
TEST_F(SplitTest, ImageThatIsALinkIsReplacedByTheBody) {
  SKIP_UNLESS_LINUX("symbolic links");
  const std::string image = sample_bytes(3 * COPY_BUFFER_SIZE + 7);
  write("original.bin", image);
  std::filesystem::create_symlink("original.bin", dir.path(kImage));
  EXPECT_EQ(split(), exited(0, kBegin + kEnd));
  Snapshot expected = split_of(image);
  expected["original.bin"] = image;
  EXPECT_TRUE(same_files(snapshot(dir.work()), expected));
}

// A header file of the user's own with a second name (a hard link), in a
// directory only that user may change: it is rewritten in place, so both
// names show the new header.
TEST_F(SplitTest, HardLinkedHeaderFileIsRewrittenUnderBothNames) {
  SKIP_UNLESS_LINUX("hard links of an open file");
  const std::string image = sample_bytes(100);
  write(kImage, image);
  write(kHeader, std::string(40, 'h'));
  std::filesystem::create_hard_link(dir.path(kHeader), dir.path("other.bin"));
  EXPECT_EQ(split(), exited(0, kBegin + kEnd));
  Snapshot expected = split_of(image);
  expected["other.bin"] = expected[kHeader];
  EXPECT_EQ(snapshot(dir.work()), expected);
  EXPECT_EQ(std::filesystem::hard_link_count(dir.path(kHeader)), 2u);
}

// The rebuild reads the header through a link of the user's own, then
// removes the link and leaves the file it led to.
TEST_F(SplitTest, RebuildRemovesAHeaderLinkAndKeepsItsFile) {
  SKIP_UNLESS_LINUX("symbolic links");
  const std::string image = sample_bytes(100);
  write("headers.bin", image.substr(0, LOGO_HEADER_SIZE));
  write(kImage, image.substr(LOGO_HEADER_SIZE));
  std::filesystem::create_symlink("headers.bin", dir.path(kHeader));
  EXPECT_EQ(dir.run(REBUILD_LOGO_IMAGE),
            exited(0, "merge file0_name:" + kHeader +
                          "merge file1_name:" + kImage + "\n"));
  EXPECT_EQ(snapshot(dir.work()),
            (Snapshot{{kImage, image},
                      {"headers.bin", image.substr(0, LOGO_HEADER_SIZE)}}));
}

// A header file hard-linked as logo_temp.bin: the run holds the header
// file locked when it finds that leftover, and does not wait for itself.
// The leftover's name goes; the header file keeps the new header.
TEST_F(SplitTest, HeaderFileHardLinkedAsALeftoverTemporaryFile) {
  SKIP_UNLESS_LINUX("the header file's lock");
  const std::string image = sample_bytes(100);
  write(kImage, image);
  write(kHeader, "an older header file");
  std::filesystem::create_hard_link(dir.path(kHeader), dir.path(kTemp));
  RunOptions options;
  options.timeout_seconds = 20;  // a run that waits for itself is killed
  EXPECT_EQ(split(options), exited(0, kBegin + kEnd));
  EXPECT_EQ(snapshot(dir.work()), split_of(image));
}

// A run that is refused leaves every file as it was.
struct Refusal {
  const char* name;
  void (*prepare)(ScratchDir& dir);
  bool unprivileged;
  std::string err;
  const char* needs_linux = nullptr;  // what only Linux has here
};

const std::string kCantOpenImage =
    "I couldn't open the file \"logo_no_compressed.bin\"\r\n";
const std::string kCantOpenHeader =
    "I couldn't open the file \"logo_no_compressed_header.bin\"\n";
const std::string kNotRegular =
    "The file \"logo_no_compressed.bin\" is not a regular file\r\n";
const std::string kHeaderNamedAsTemp =
    "The file \"logo_no_compressed_header.bin\" has the name of the "
    "temporary file\r\n";
const std::string kImageNamedAsTemp =
    "The file \"logo_no_compressed.bin\" has the name of the temporary "
    "file\r\n";
const std::string kTooShort =
    "The file \"logo_no_compressed.bin\" is shorter than its 16-byte "
    "header\r\n";

void image_of(ScratchDir& dir, std::size_t size) {
  write_file(dir.path(kImage), sample_bytes(size));
  write_file(dir.path(kHeader), "an earlier header");
}

const Refusal kRefusals[] = {
    {"MissingImage", [](ScratchDir&) {}, false, kCantOpenImage},
    {"ImageIsADirectory",
     [](ScratchDir& dir) {
       std::filesystem::create_directory(dir.path(kImage));
     },
     false, kCantOpenImage},
    {"ReadOnlyImage",
     [](ScratchDir& dir) {
       write_file(dir.path(kImage), sample_bytes(100));
       chmod(dir.path(kImage).c_str(), 0444);
       chmod(dir.work().c_str(), 0777);
     },
     true, kCantOpenImage},
    {"HeaderFileIsADirectory",
     [](ScratchDir& dir) {
       write_file(dir.path(kImage), sample_bytes(100));
       std::filesystem::create_directory(dir.path(kHeader));
     },
     false, kCantOpenHeader},
    {"HeaderFileCannotBeCreated",
     [](ScratchDir& dir) {
       write_file(dir.path(kImage), sample_bytes(100));
       chmod(dir.path(kImage).c_str(), 0666);
       chmod(dir.work().c_str(), 0555);
     },
     true, kCantOpenHeader},
    {"ImageIsAFifo", [](ScratchDir& dir) { make_fifo(dir.path(kImage)); },
     false, kNotRegular, "FIFOs"},
    {"ImageLinksToADevice",
     [](ScratchDir& dir) {
       std::filesystem::create_symlink("/dev/zero", dir.path(kImage));
     },
     false, kNotRegular, "devices"},
    {"ImageIsASocket", [](ScratchDir& dir) { make_socket(dir.path(kImage)); },
     false, kNotRegular, "sockets"},
    {"HeaderFileIsAFifo",
     [](ScratchDir& dir) {
       write_file(dir.path(kImage), sample_bytes(100));
       make_fifo(dir.path(kHeader));
     },
     false,
     "The file \"logo_no_compressed_header.bin\" is not a regular file\r\n",
     "FIFOs"},
    // Written through the link, the header would go with the temporary
    // file, which is removed as a leftover.
    {"HeaderFileLinksToTheTempFile",
     [](ScratchDir& dir) {
       write_file(dir.path(kImage), sample_bytes(100));
       std::filesystem::create_symlink(kTemp, dir.path(kHeader));
     },
     false, kHeaderNamedAsTemp, "symbolic links"},
    {"HeaderFileLinksToALeftoverTempFile",
     [](ScratchDir& dir) {
       write_file(dir.path(kImage), sample_bytes(100));
       write_file(dir.path(kTemp), "left by a killed run");
       std::filesystem::create_symlink("./" + kTemp, dir.path(kHeader));
     },
     false, kHeaderNamedAsTemp, "symbolic links"},
    // A leftover link at the temporary file's name, to a file of the
    // user's: the header would be written there, and its name then left
    // dangling when the leftover is removed.
    {"HeaderFileLinksThroughALeftoverTempLink",
     [](ScratchDir& dir) {
       write_file(dir.path(kImage), sample_bytes(100));
       std::filesystem::create_directory(dir.path("out"));
       write_file(dir.path("out/victim"), "the user's own file");
       std::filesystem::create_symlink("out/victim", dir.path(kTemp));
       std::filesystem::create_symlink(kTemp, dir.path(kHeader));
     },
     false, kHeaderNamedAsTemp, "symbolic links"},
    // Read through the link, the image would be removed as a leftover when
    // the temporary file is created, and the file it led to with it.
    {"ImageLinksToTheTempFile",
     [](ScratchDir& dir) {
       write_file(dir.path(kTemp), sample_bytes(100));
       std::filesystem::create_symlink("./" + kTemp, dir.path(kImage));
     },
     false, kImageNamedAsTemp, "symbolic links"},
    // By a road the words do not show: the whole name of the directory.
    {"ImageLinksToTheTempFileByItsWholeName",
     [](ScratchDir& dir) {
       write_file(dir.path(kTemp), sample_bytes(100));
       std::filesystem::create_symlink(dir.path(kTemp), dir.path(kImage));
     },
     false, kImageNamedAsTemp, "symbolic links"},
    {"HeaderFileIsTheImage",
     [](ScratchDir& dir) {
       write_file(dir.path(kImage), sample_bytes(100));
       std::filesystem::create_symlink(kImage, dir.path(kHeader));
     },
     false,
     "The files \"logo_no_compressed.bin\" and "
     "\"logo_no_compressed_header.bin\" are the same file\r\n",
     "symbolic links"},
    {"EmptyImage", [](ScratchDir& dir) { image_of(dir, 0); }, false, kTooShort},
    {"OneByteImage", [](ScratchDir& dir) { image_of(dir, 1); }, false,
     kTooShort},
    {"ImageOneByteShortOfItsHeader",
     [](ScratchDir& dir) { image_of(dir, LOGO_HEADER_SIZE - 1); }, false,
     kTooShort},
};

void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }

class RefusalTest : public SplitTest,
                    public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, ChangesNoFile) {
  if (GetParam().needs_linux) SKIP_UNLESS_LINUX(GetParam().needs_linux);
  if (GetParam().unprivileged) SKIP_UNLESS_LINUX("setpriv");
  GetParam().prepare(dir);
  const Snapshot before = snapshot(dir.work());
  RunOptions options;
  options.unprivileged = GetParam().unprivileged;
  EXPECT_EQ(split(options), exited(1, kBegin, GetParam().err));
  EXPECT_EQ(snapshot(dir.work()), before);
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace parse_logo_bin::testing
