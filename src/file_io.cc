#include "file_io.h"

#include <memory>
#include <system_error>

#include "platform/directory.h"
#include "platform/links.h"
#include "temp_file.h"

namespace parse_logo_bin {
namespace {

// As many links as the system follows in one name.
constexpr int kMaxLinks = 40;

// How often an open is tried again when a symbolic link took the place of
// the file between following the links and the open.
constexpr int kOpenAttempts = 8;

void refuse_temporary_file(const std::filesystem::path& name,
                           const TemporaryFileName& temporary) {
  if (!temporary.known || !platform::same_name(name.filename(), LOGO_TEMP_FILE))
    return;
  std::error_code unknown;
  if (platform::id_of(directory_of(name), unknown) == temporary.directory &&
      !unknown)
    throw Error(Error::Step::kCheck, temporary.file,
                Refusal::temporary_file_name);
}

}  // namespace

std::filesystem::path directory_of(const std::filesystem::path& file) {
  // As written: "link/.." is where the system climbs from the link's
  // target, which no reading of the words can tell.
  std::filesystem::path directory = file.parent_path();
  return directory.empty() ? std::filesystem::path(".") : directory;
}

std::filesystem::path follow_links(const std::filesystem::path& path,
                                   Error::Step step,
                                   const TemporaryFileName& temporary,
                                   bool* through_link) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path resolved =
      path.is_absolute() ? path.root_path() : fs::current_path(error);
  if (error) throw Error(step, path, error);
  if (!path.is_absolute() && path.has_root_directory())
    resolved = resolved.root_name() / path.root_directory();
  // The parts of the name still to walk, the next one last.
  std::vector<fs::path> pending;
  const auto push = [&pending](const fs::path& name) {
    const fs::path parts = name.relative_path();
    std::vector<fs::path> in_order(parts.begin(), parts.end());
    pending.insert(pending.end(), in_order.rbegin(), in_order.rend());
  };
  push(path);
  // `path` as far as walked, until a link is followed; from its root, if any.
  fs::path as_given = path.root_path();
  int links = 0;
  while (!pending.empty()) {
    fs::path part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (links == 0) as_given /= part;
    if (part == "..") {
      resolved = resolved.parent_path();
      continue;
    }
    fs::path next = resolved / part;
    platform::Link link = platform::read_link(next, error);
    if (error) throw Error(step, path, error);
    if (!link.is_link) {
      resolved = std::move(next);
      continue;
    }
    const fs::path& met = links == 0 ? as_given : next;
    if (!platform::may_follow_link_of(link.owner))
      throw Error(Error::Step::kCheck, met, Refusal::untrusted_link);
    if (link.placed_by_others)
      throw Error(Error::Step::kCheck, met, Refusal::link_in_shared_directory);
    if (++links > kMaxLinks)
      throw Error(
          step, path,
          std::make_error_code(std::errc::too_many_symbolic_link_levels));
    refuse_temporary_file(next, temporary);
    if (link.target.is_absolute()) {
      resolved = link.target.root_path();
    } else if (link.target.has_root_directory()) {
      resolved = resolved.root_name() / link.target.root_directory();
    }
    push(link.target);
  }
  refuse_temporary_file(resolved, temporary);
  if (through_link) *through_link = links > 0;
  return links > 0 ? resolved : path;  // as given where no link was met
}

bool is_special_file(const std::filesystem::path& name) {
  std::error_code ignored;
  std::filesystem::file_status status =
      std::filesystem::symlink_status(name, ignored);
  return std::filesystem::exists(status) &&
         !std::filesystem::is_regular_file(status) &&
         !std::filesystem::is_symlink(status);
}

void refuse_unless_regular(const std::filesystem::path& name,
                           const std::filesystem::path& reported,
                           Error::Step step) {
  // A FIFO may never end, and /dev/zero never does; a directory is a file
  // that cannot be opened as one.
  if (!is_special_file(name)) return;
  std::error_code ignored;
  if (std::filesystem::is_directory(
          std::filesystem::symlink_status(name, ignored)))
    throw Error(step, reported, Refusal::not_a_regular_file);
  throw Error(Error::Step::kCheck, reported, Refusal::not_a_regular_file);
}

namespace {

// A link came in the place of a directory (or of the file) meanwhile.
bool moved(const std::error_code& error) {
  return error == std::errc::too_many_symbolic_link_levels;
}

}  // namespace

platform::Directory open_directory_of(const std::filesystem::path& path,
                                      Error::Step step) {
  for (int attempt = 1;; ++attempt) {
    const std::filesystem::path name = follow_links(directory_of(path), step);
    std::error_code error;
    platform::Directory directory = platform::Directory::open(name, error);
    if (!error) return directory;
    if (!moved(error) || attempt == kOpenAttempts)
      throw Error(step, path, error);
  }
}

OpenedFile open_regular_file(const std::filesystem::path& path,
                             platform::File::Access access, Error::Step step,
                             const TemporaryFileName& temporary) {
  using Access = platform::File::Access;
  for (int attempt = 1;; ++attempt) {
    OpenedFile opened;
    opened.name = follow_links(path, step, temporary, &opened.through_link);
    // Before the open too: opening a device may act on it (a tape rewinds).
    refuse_unless_regular(opened.name, path, step);
    // The name has just been checked link by link: none may come in since.
    std::error_code error;
    opened.directory =
        platform::Directory::open(directory_of(opened.name), error);
    const std::filesystem::path last = opened.name.filename();
    if (!error && access == Access::kWrite) {
      opened.file =
          opened.directory.open_file(last, Access::kCreateExclusive, error);
      opened.created = !error;
      if (error == std::errc::file_exists) {
        error.clear();
        opened.file = opened.directory.open_file(last, access, error);
      }
    } else if (!error) {
      opened.file = opened.directory.open_file(last, access, error);
    }
    // A link came in its place meanwhile, or the file went: anew.
    bool again =
        moved(error) || (access == Access::kWrite &&
                         error == std::errc::no_such_file_or_directory);
    if (again && attempt < kOpenAttempts) continue;
    if (error) {
      refuse_unless_regular(opened.name, path, step);
      throw Error(step, path, error);
    }
    bool regular = opened.file.is_regular_file(error);
    if (error) {
      Error failure(step, path, error);
      // Created, but it cannot be told from a file put under its name
      // since: left, and said.
      if (opened.created) failure.set_leftover(opened.name, error);
      throw failure;
    }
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
