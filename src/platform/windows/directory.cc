// Directories on Windows: held open unshared for deletion, names joined to
// their path; renames write through instead of a flush.
#include "platform/directory.h"

#include <filesystem>
#include <utility>

#include "platform/windows/common.h"

namespace parse_logo_bin::platform {

// Links in the directories are the system's to follow here; the directory
// is held where they led, so that its names keep leading into it.
Directory Directory::open(const Path& path, std::error_code& error) {
  error.clear();
  Directory directory;
  const Path name = path.empty() ? Path(".") : path;
  HANDLE handle = ::CreateFileW(
      name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = last_error();
    return directory;
  }
  directory.handle_ = std::make_shared<const DirectoryHandle>(handle, path);
  return directory;
}

File Directory::open_file(const Path& name, File::Access access,
                          std::error_code& error) const {
  return File::open(name_in(handle_, name), access, error);
}

FileId Directory::id_of(const Path& name, std::error_code& error) const {
  return id_at(name_in(handle_, name), FILE_FLAG_OPEN_REPARSE_POINT, error);
}

bool Directory::is_special(const Path& name) const {
  std::error_code ignored;
  const auto status =
      std::filesystem::symlink_status(name_in(handle_, name), ignored);
  return std::filesystem::exists(status) &&
         !std::filesystem::is_regular_file(status) &&
         !std::filesystem::is_symlink(status);
}

void Directory::rename(const Path& from, const Path& to,
                       std::error_code& error) const {
  // Write-through: the call returns once the rename is on the disk, which
  // stands in for the flush of the directory.
  if (!::MoveFileExW(name_in(handle_, from).c_str(),
                     name_in(handle_, to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    error = last_error();
}

void Directory::remove(const Path& name, std::error_code& error) const {
  const Path path = name_in(handle_, name);
  if (::DeleteFileW(path.c_str())) return;
  error = last_error();
  // A read-only file is removed as POSIX removes it, from a directory that
  // may be written: so that no leftover of a failed run blocks the next.
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      ::SetFileAttributesW(path.c_str(),
                           attributes & ~FILE_ATTRIBUTE_READONLY)) {
    if (::DeleteFileW(path.c_str())) {
      error.clear();
    } else {
      error = last_error();
    }
  }
}

// No permission bits keep an owner out here.
Directory::Shut Directory::let_owner_open(const Path&) const {
  return Shut::kNotOwn;
}

// Directories cannot be flushed on Windows; renames write through instead.
void Directory::sync_with(const File&, std::error_code&) const {}

// File names ignore case here: LOGO_TEMP.BIN is logo_temp.bin.
bool same_name(const Path& a, const Path& b) {
  const std::wstring& x = a.native();
  const std::wstring& y = b.native();
  return ::CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()),
                                y.c_str(), static_cast<int>(y.size()),
                                TRUE) == CSTR_EQUAL;
}

}  // namespace parse_logo_bin::platform
