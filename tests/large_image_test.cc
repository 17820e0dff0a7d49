// An image larger than 4 GiB, split and rebuilt by the commands. Its offsets
// pass 2^31 and 2^32, which a 32-bit offset (armhf without large file
// support, a `long` on Windows) cannot reach. The image is a sparse file:
// holes, with known bytes at its start, around both offsets and at its end;
// the commands copy the holes out as zeros, so the body is written in full,
// twice. On Linux the test has a file system of its own, whose space is
// taken from the disk before it starts, so that tests running beside it
// cannot fill it; it skips, saying why, where that cannot be made.
#include <gtest/gtest.h>
#ifdef __linux__
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#endif

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "parse_logo_bin.hpp"
#include "tool_runner.h"

namespace parse_logo_bin::testing {
namespace {
namespace fs = std::filesystem;

constexpr std::uint64_t k2GiB = std::uint64_t{1} << 31;
constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
// Past 4 GiB by more than a copy buffer, and by no round number.
constexpr std::uint64_t kImageSize = k4GiB + (3 << 20) + 5;

// Known bytes at an offset of the image; zeros everywhere else.
struct Region {
  std::uint64_t offset;
  std::string bytes;
};

// The start (the header and the body's first bytes), 4 KiB around 2^31 and
// 2^32 (around them in the image and, 16 bytes lower, in the body), and the
// end.
std::vector<Region> known_regions() {
  return {{0, sample_bytes(4096, 1)},
          {k2GiB - 2048, sample_bytes(4096, 2)},
          {k4GiB - 2048, sample_bytes(4096, 3)},
          {kImageSize - 4096, sample_bytes(4096, 4)}};
}

// Writes `bytes` at `offset` of the file, which grows as needed, leaving a
// hole where nothing was written. Empty if done, else the reason.
std::string write_at(const std::string& path, std::uint64_t offset,
                     const std::string& bytes) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!file) file.open(path, std::ios::binary | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) return "cannot write at offset " + std::to_string(offset);
  return "";
}

std::string read_at(const std::string& path, std::uint64_t offset,
                    std::size_t size) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(size, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(size));
  if (!file) return "<cannot read " + std::to_string(size) + " bytes>";
  return bytes;
}

// Whether the file at `path` has `size` bytes and holds the image's known
// regions `shift` bytes lower (16 for the body: the header's bytes are gone
// from it), with the zeros of the holes on either side.
::testing::AssertionResult holds_image(const std::string& path,
                                       std::uint64_t shift,
                                       std::uint64_t size) {
  std::error_code error;
  std::uint64_t actual_size = fs::file_size(path, error);
  if (error)
    return ::testing::AssertionFailure() << path << ": " << error.message();
  if (actual_size != size)
    return ::testing::AssertionFailure()
           << path << " has " << actual_size << " bytes, not " << size;
  for (const Region& region : known_regions()) {
    std::uint64_t cut = region.offset < shift ? shift - region.offset : 0;
    std::uint64_t at = region.offset + cut - shift;
    std::string bytes = region.bytes.substr(cut);
    std::uint64_t zeros_before = std::min<std::uint64_t>(at, 16);
    std::uint64_t zeros_after =
        std::min<std::uint64_t>(size - (at + bytes.size()), 16);
    std::string expected = std::string(zeros_before, '\0') + bytes +
                           std::string(zeros_after, '\0');
    at -= zeros_before;
    if (read_at(path, at, expected.size()) != expected)
      return ::testing::AssertionFailure()
             << path << ": the " << expected.size() << " bytes at offset " << at
             << " are not the image's";
  }
  return ::testing::AssertionSuccess();
}

// Whether `dir` has `needed` bytes free; the reason if not.
std::string lacks_space(const std::string& dir, std::uint64_t needed) {
  std::error_code error;
  fs::space_info space = fs::space(dir, error);
  if (!error && space.available >= needed) return "";
  return "needs " + std::to_string(needed >> 20) + " MiB free in " + dir +
         ", where " +
         (error ? error.message()
                : std::to_string(space.available >> 20) + " MiB") +
         " are";
}

#ifdef __linux__
bool quietly(const std::string& command) {
  return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
}

// Unmounts, lazily, what reserve_disk() mounted, before the ScratchDir goes
// with the disk's file.
struct Unmount {
  std::string path;
  ~Unmount() {
    if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
  }
};

// Mounts over `dir.work()` an ext4 file system with `needed` bytes free, in
// a file beside it whose blocks are all allocated first (fallocate), so that
// no other writer on the disk can take them; in a mount namespace of this
// process's own. Empty if done (`unmount` then names the mount), else why
// not.
std::string reserve_disk(const ScratchDir& dir, std::uint64_t needed,
                         Unmount& unmount) {
  if (geteuid() != 0) return "needs root to mount a file system of its own";
  if (!quietly("command -v mkfs.ext4")) return "mkfs.ext4 is not installed";
  const std::string disk =
      (fs::path(dir.work()).parent_path() / "disk.img").string();
  // The file system's own needs (inode tables, journal) on top.
  const std::uint64_t size = needed + (256 << 20);
  int fd = open(disk.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return disk + ": " + std::strerror(errno);
  int allocated = fallocate(fd, 0, 0, static_cast<off_t>(size));
  int allocation_error = errno;
  close(fd);
  if (allocated != 0)
    return "cannot take " + std::to_string(size >> 20) +
           " MiB of the disk at " + disk + ": " +
           std::strerror(allocation_error);
  // No discard: mkfs would give the allocated blocks back to the disk.
  if (!quietly("mkfs.ext4 -q -F -m 0 -N 1024 -J size=16 -E nodiscard " + disk))
    return "mkfs.ext4 failed on " + disk;
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("cannot make a mount namespace: ") +
           std::strerror(errno);
  if (!quietly("mount -t ext4 -o loop " + disk + " " + dir.work()))
    return "cannot loop-mount ext4 (no loop device, or no kernel support)";
  unmount.path = dir.work();
  fs::remove_all(dir.path("lost+found"));
  // Nobody else writes there: what is free now stays free.
  return lacks_space(dir.work(), needed);
}
#endif

TEST(LargeImageTest, SplitsAndRebuildsAnImageLargerThan4GiB) {
  ScratchDir dir;
  // The body is written in full into logo_temp.bin, beside the image: while
  // it is rebuilt, the file system holds it twice.
  const std::uint64_t needed = 2 * kImageSize + (64 << 20);
#ifdef __linux__
  Unmount unmount;
  std::string unreserved = reserve_disk(dir, needed, unmount);
#else
  // No way to set space apart here: what is free now.
  std::string unreserved = lacks_space(dir.work(), needed);
#endif
  if (!unreserved.empty()) GTEST_SKIP() << unreserved;
  for (const Region& region : known_regions()) {
    std::string failure =
        write_at(dir.path(kImage), region.offset, region.bytes);
    if (!failure.empty())
      GTEST_SKIP() << "the file system of " << dir.work()
                   << " cannot hold an image of " << kImageSize
                   << " bytes: " << failure;
  }
  ASSERT_TRUE(holds_image(dir.path(kImage), 0, kImageSize));

  // Each copies 4 GiB and waits for the disk.
  RunOptions options;
  options.timeout_seconds = 600;
  EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL, options), exited(0, kBegin + kEnd));
  EXPECT_EQ(read_file(dir.path(kHeader)),
            known_regions()[0].bytes.substr(0, LOGO_HEADER_SIZE));
  EXPECT_TRUE(holds_image(dir.path(kImage), LOGO_HEADER_SIZE,
                          kImageSize - LOGO_HEADER_SIZE));

  EXPECT_EQ(dir.run(REBUILD_LOGO_IMAGE, options),
            exited(0, "merge file0_name:" + kHeader +
                          "merge file1_name:" + kImage + "\n"));
  EXPECT_TRUE(holds_image(dir.path(kImage), 0, kImageSize));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.work()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{kImage});
}

}  // namespace
}  // namespace parse_logo_bin::testing
