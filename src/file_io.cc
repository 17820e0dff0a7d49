#include "file_io.h"

#include <memory>
#include <system_error>

namespace parse_logo_bin {
namespace {

// As many links as the system follows in one name.
constexpr int kMaxLinks = 40;

// How often an open is tried again when a symbolic link took the place of
// the file between following the links and the open.
constexpr int kOpenAttempts = 8;

}  // namespace

std::filesystem::path follow_links(const std::filesystem::path& path,
                                   Error::Step step, const NameCheck& check) {
  std::filesystem::path name = path;
  for (int links = 0;; ++links) {
    if (check) check(name);
    std::error_code error;
    platform::Link link = platform::read_link(name, error);
    if (error) throw Error(step, path, error);
    if (!link.exists) return name;
    if (links == kMaxLinks)
      throw Error(
          step, path,
          std::make_error_code(std::errc::too_many_symbolic_link_levels));
    if (!platform::may_follow_link_of(link.owner))
      throw Error(Error::Step::kCheck, name, Refusal::untrusted_link);
    name = link.target.is_absolute() ? link.target
                                     : name.parent_path() / link.target;
  }
}

void refuse_unless_regular(const std::filesystem::path& name,
                           const std::filesystem::path& reported,
                           Error::Step step) {
  // A FIFO may never end, and /dev/zero never does; a directory is a file
  // that cannot be opened as one.
  std::error_code ignored;
  std::filesystem::file_status status =
      std::filesystem::symlink_status(name, ignored);
  if (!std::filesystem::exists(status) ||
      std::filesystem::is_regular_file(status) ||
      std::filesystem::is_symlink(status))
    return;
  if (std::filesystem::is_directory(status))
    throw Error(step, reported, Refusal::not_a_regular_file);
  throw Error(Error::Step::kCheck, reported, Refusal::not_a_regular_file);
}

OpenedFile open_regular_file(const std::filesystem::path& path,
                             platform::File::Access access, Error::Step step,
                             const NameCheck& check) {
  using Access = platform::File::Access;
  for (int attempt = 1;; ++attempt) {
    OpenedFile opened;
    opened.name = follow_links(path, step, check);
    // Before the open too: opening a device may act on it (a tape rewinds).
    refuse_unless_regular(opened.name, path, step);
    std::error_code error;
    if (access == Access::kWrite) {
      opened.file =
          platform::File::open(opened.name, Access::kCreateExclusive, error);
      opened.created = !error;
      if (error == std::errc::file_exists) {
        error.clear();
        opened.file = platform::File::open(opened.name, access, error);
      }
    } else {
      opened.file = platform::File::open(opened.name, access, error);
    }
    // A link came in its place meanwhile, or the file went: anew.
    bool moved = error == std::errc::too_many_symbolic_link_levels ||
                 (access == Access::kWrite &&
                  error == std::errc::no_such_file_or_directory);
    if (moved && attempt < kOpenAttempts) continue;
    if (error) {
      refuse_unless_regular(opened.name, path, step);
      throw Error(step, path, error);
    }
    bool regular = opened.file.is_regular_file(error);
    if (error) throw Error(step, path, error);
    if (!regular) {
      refuse_unless_regular(opened.name, path, step);
      throw Error(Error::Step::kCheck, path, Refusal::not_a_regular_file);
    }
    return opened;
  }
}

std::size_t read_input(platform::File& in, const std::filesystem::path& name,
                       void* buffer, std::size_t size) {
  std::error_code error;
  std::size_t count = in.read(buffer, size, error);
  if (error) throw Error(Error::Step::kRead, name, error);
  return count;
}

void copy_rest(platform::File& in, const std::filesystem::path& name,
               TempFile& out) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[COPY_BUFFER_SIZE]);
  std::size_t count;
  do {
    count = read_input(in, name, buffer.get(), COPY_BUFFER_SIZE);
    if (count > 0) out.write(buffer.get(), count);
  } while (count == COPY_BUFFER_SIZE);
}

}  // namespace parse_logo_bin
