// What the Windows files of the platform share (common.h).
#include "platform/windows/common.h"

#include <cerrno>

namespace parse_logo_bin::platform {

// Folds several Windows codes into one errno value each: a missing file, path or drive all become
// ENOENT, and sharing or lock violations count as EACCES, as a refusal does.
std::error_code error_from(DWORD code) {
  int value = 0;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      value = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      value = EACCES;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      value = EEXIST;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      value = ENOSPC;
      break;
    case ERROR_FILE_TOO_LARGE:
      value = EFBIG;
      break;
    case ERROR_NOT_SAME_DEVICE:
      value = EXDEV;
      break;
    case ERROR_WRITE_PROTECT:
      value = EROFS;
      break;
    case ERROR_FILENAME_EXCED_RANGE:
      value = ENAMETOOLONG;
      break;
    case ERROR_DIRECTORY:
      value = ENOTDIR;
      break;
    // Any other code keeps its Windows number in the system category, so it compares equal to no
    // errno value.
    default:
      return std::error_code(static_cast<int>(code), std::system_category());
  }
  return std::error_code(value, std::generic_category());
}

std::error_code last_error() { return error_from(::GetLastError()); }

bool information_of(std::intptr_t handle, BY_HANDLE_FILE_INFORMATION* info,
                    std::error_code& error) {
  if (::GetFileInformationByHandle(handle_of(handle), info)) return true;
  error = last_error();
  return false;
}

bool is_reparse_point(HANDLE handle, DWORD* tag, std::error_code& error) {
  FILE_ATTRIBUTE_TAG_INFO info;
  // FileAttributeTagInfo gives the reparse tag; where that call fails, the basic information still
  // tells whether the file is a reparse point, with the tag set to 0.
  if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info,
                                     sizeof info)) {
    *tag = info.ReparseTag;
    return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  }
  BY_HANDLE_FILE_INFORMATION basic;
  // Only when both queries fail is an error set and false returned.
  if (!::GetFileInformationByHandle(handle, &basic)) {
    error = last_error();
    return false;
  }
  *tag = 0;
  return (basic.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

FileId id_at(const Path& path, DWORD flags, std::error_code& error) {
  // Attributes alone, with every sharing mode, so that handles already open on the file do not
  // refuse this one; backup semantics let a directory be opened too.
  HANDLE handle =
      ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = last_error();
    return {};
  }
  BY_HANDLE_FILE_INFORMATION info;
  FileId id;
  // The 64-bit index joins its high half, shifted 32 bits, with the low one, and with the volume's
  // serial number names the file; on failure the id stays default.
  if (information_of(reinterpret_cast<std::intptr_t>(handle), &info, error)) {
    id = {info.dwVolumeSerialNumber,
          (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
              info.nFileIndexLow};
  }
  ::CloseHandle(handle);
  return id;
}

Path name_in(const std::shared_ptr<const DirectoryHandle>& directory,
             const Path& name) {
  // With no directory held, the name is used as given.
  return directory ? directory->path / name : name;
}

}  // namespace parse_logo_bin::platform
