// rebuild_logo_image as a user runs it after the tool: the image comes back
// byte for byte; a rebuild that cannot be done says why and changes nothing.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "file_io.h"
#include "parse_logo_bin.hpp"
#include "tool_runner.h"

namespace parse_logo_bin::testing {
namespace {

const std::string kNotices =
    "merge file0_name:" + kHeader + "merge file1_name:" + kImage;

// A split, then its undoing: by the command, which ignores its arguments,
// or by merge() through a program that calls it.
struct Undoing {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  std::string out;
};

void PrintTo(const Undoing& undoing, std::ostream* os) { *os << undoing.name; }

const Undoing kUndoings[] = {
    {"Rebuild", REBUILD_LOGO_IMAGE, {"--ignored", kHeader}, kNotices + "\n"},
    {"Merge", MERGE_FILES, {kHeader, kImage}, kNotices},
};

class RoundTripTest
    : public ::testing::TestWithParam<std::tuple<std::size_t, Undoing>> {
 protected:
  ScratchDir dir;
};

TEST_P(RoundTripTest, GivesBackTheImage) {
  const auto& [size, undoing] = GetParam();
  const std::string image = sample_bytes(size);
  write_file(dir.path(kImage), image);
  ASSERT_EQ(dir.run(PARSE_LOGO_BIN_TOOL), exited(0, kBegin + kEnd));
  RunOptions options;
  options.args = undoing.args;
  EXPECT_EQ(dir.run(undoing.program, options), exited(0, undoing.out));
  EXPECT_EQ(snapshot(dir.work()), (Snapshot{{kImage, image}}));
}

INSTANTIATE_TEST_SUITE_P(
    ImageSizes, RoundTripTest,
    ::testing::Combine(::testing::Values(LOGO_HEADER_SIZE,
                                         3 * COPY_BUFFER_SIZE + 7),
                       ::testing::ValuesIn(kUndoings)),
    [](const auto& info) {
      return std::string(std::get<1>(info.param).name) + "Of" +
             std::to_string(std::get<0>(info.param)) + "Bytes";
    });

struct FailedRebuild {
  const char* name;
  Snapshot files;  // as snapshot() shows them, links and directories too
  Outcome outcome;
  const char* needs_linux = nullptr;  // what only Linux has here
};

const std::string kSymlinkTo = "<symlink to ";

const FailedRebuild kFailedRebuilds[] = {
    {"NoHeaderFile",
     {{kImage, "body"}},
     exited(1, "fopen logo_no_compressed_header.bin failed\r\n")},
    {"NoBody",
     {{kHeader, "0123456789abcdef"}},
     exited(1, "merge file0_name:" + kHeader +
                   "fopen logo_no_compressed.bin failed\r\n")},
    {"BodyIsADirectory",
     {{kHeader, "0123456789abcdef"}, {kImage, "<directory>"}},
     exited(1, "merge file0_name:" + kHeader +
                   "fopen logo_no_compressed.bin failed\r\n")},
    // Read through the link, either file would be removed as a leftover
    // when the temporary file is created.
    {"HeaderFileLinksToTheTempFile",
     {{kHeader, kSymlinkTo + kTemp + ">"},
      {kTemp, "0123456789abcdef"},
      {kImage, "body"}},
     exited(1, "",
            "The file \"logo_no_compressed_header.bin\" has the name of the "
            "temporary file\r\n"),
     "symbolic links"},
    {"BodyLinksToTheTempFile",
     {{kHeader, "0123456789abcdef"},
      {kImage, kSymlinkTo + "./" + kTemp + ">"},
      {kTemp, "body"}},
     exited(1, "",
            "The file \"logo_no_compressed.bin\" has the name of the "
            "temporary file\r\n"),
     "symbolic links"},
};

void PrintTo(const FailedRebuild& failure, std::ostream* os) {
  *os << failure.name;
}

class FailedRebuildTest : public ::testing::TestWithParam<FailedRebuild> {
 protected:
  ScratchDir dir;
};

TEST_P(FailedRebuildTest, ChangesNothing) {
  if (GetParam().needs_linux) SKIP_UNLESS_LINUX(GetParam().needs_linux);
  for (const auto& [name, content] : GetParam().files) {
    if (content == "<directory>") {
      std::filesystem::create_directory(dir.path(name));
    } else if (content.rfind(kSymlinkTo, 0) == 0) {
      std::filesystem::create_symlink(
          content.substr(kSymlinkTo.size(),
                         content.size() - kSymlinkTo.size() - 1),
          dir.path(name));
    } else
      write_file(dir.path(name), content);
  }
  EXPECT_EQ(dir.run(REBUILD_LOGO_IMAGE), GetParam().outcome);
  EXPECT_EQ(snapshot(dir.work()), GetParam().files);
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedRebuildTest,
                         ::testing::ValuesIn(kFailedRebuilds),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace parse_logo_bin::testing
