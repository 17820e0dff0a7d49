// The platform layer on Windows: Win32 file handles, FlushFileBuffers,
// MoveFileExW, a named mutex per directory, and console control events.
//
// Where Windows differs: a directory cannot be flushed (its entries are
// written through by MoveFileExW instead); a file open elsewhere without
// sharing cannot be replaced or removed; the read-only attribute stands in
// for permission bits; Ctrl+C, Ctrl+Break and closing the console are the
// interrupts.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "pending_files.h"
#include "platform.h"

namespace parse_logo_bin::platform {
namespace {

// The system's reason, as an errno value where one says the same (so that
// a missing file compares equal to std::errc::no_such_file_or_directory,
// and its text is the one the tool prints elsewhere), else as it is.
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
    default:
      return std::error_code(static_cast<int>(code), std::system_category());
  }
  return std::error_code(value, std::generic_category());
}

std::error_code last_error() { return error_from(::GetLastError()); }

HANDLE handle_of(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool information_of(std::intptr_t handle, BY_HANDLE_FILE_INFORMATION* info,
                    std::error_code& error) {
  if (::GetFileInformationByHandle(handle_of(handle), info)) return true;
  error = last_error();
  return false;
}

}  // namespace

File File::open(const Path& path, Access access, std::error_code& error) {
  DWORD desired = 0;
  DWORD disposition = OPEN_EXISTING;
  switch (access) {
    case Access::kRead:
      desired = GENERIC_READ;
      break;
    case Access::kReadWrite:
      desired = GENERIC_READ | GENERIC_WRITE;
      break;
    case Access::kWrite:
      desired = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
      break;
    case Access::kCreateExclusive:
      // Shared for deletion, so that an interrupt can remove it while it is
      // still open here.
      desired = GENERIC_READ | GENERIC_WRITE | DELETE;
      disposition = CREATE_NEW;
      break;
  }
  error.clear();
  HANDLE handle = ::CreateFileW(path.c_str(), desired, kShareAll, nullptr,
                                disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = last_error();
    return File();
  }
  return File(reinterpret_cast<std::intptr_t>(handle));
}

bool File::is_regular_file(std::error_code& error) const {
  BY_HANDLE_FILE_INFORMATION info;
  return ::GetFileType(handle_of(handle_)) == FILE_TYPE_DISK &&
         information_of(handle_, &info, error) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

Permissions File::permissions(std::error_code& error) const {
  BY_HANDLE_FILE_INFORMATION info;
  if (!information_of(handle_, &info, error)) return {};
  Permissions permissions;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) permissions.mode = 0444;
  return permissions;
}

FileId File::id(std::error_code& error) const {
  BY_HANDLE_FILE_INFORMATION info;
  if (!information_of(handle_, &info, error)) return {};
  return {info.dwVolumeSerialNumber,
          (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
              info.nFileIndexLow};
}

std::uint64_t File::size(std::error_code& error) const {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(handle_of(handle_), &size)) {
    error = last_error();
    return 0;
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t File::read(void* buffer, std::size_t size, std::error_code& error) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    DWORD count = 0;
    DWORD wanted = static_cast<DWORD>(
        std::min<std::size_t>(size - done, static_cast<std::size_t>(1) << 30));
    if (!::ReadFile(handle_of(handle_), bytes + done, wanted, &count,
                    nullptr)) {
      error = last_error();
      break;
    }
    if (count == 0) break;
    done += count;
  }
  return done;
}

void File::write(const void* buffer, std::size_t size, std::error_code& error) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    DWORD count = 0;
    DWORD wanted = static_cast<DWORD>(
        std::min<std::size_t>(size - done, static_cast<std::size_t>(1) << 30));
    if (!::WriteFile(handle_of(handle_), bytes + done, wanted, &count,
                     nullptr)) {
      error = last_error();
      return;
    }
    if (count == 0) {
      error = error_from(ERROR_DISK_FULL);
      return;
    }
    done += count;
  }
}

void File::seek(std::uint64_t offset, std::error_code& error) {
  LARGE_INTEGER distance;
  distance.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(handle_of(handle_), distance, nullptr, FILE_BEGIN))
    error = last_error();
}

void File::truncate(std::uint64_t size, std::error_code& error) {
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(handle_of(handle_), FileEndOfFileInfo, &end,
                                    sizeof end))
    error = last_error();
}

// Windows has no call to start or wait for the write-back of a range; the
// flush before the rename does it all.
void File::start_writeback(std::uint64_t, std::uint64_t, std::error_code&) {}
void File::wait_for_writeback(std::uint64_t, std::uint64_t, std::error_code&) {}

void File::sync(std::error_code& error) {
  if (!::FlushFileBuffers(handle_of(handle_))) error = last_error();
}

class AccessList {};

void File::set_permissions(const Permissions& permissions, bool) {
  if (permissions.mode & 0222) return;
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(handle_of(handle_), FileBasicInfo, &basic,
                                     sizeof basic)) {
    basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
    ::SetFileInformationByHandle(handle_of(handle_), FileBasicInfo, &basic,
                                 sizeof basic);
  }
}

// The named mutex of the directory is the lock here.
FileLock File::lock() const { return FileLock(); }
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  handle_ = std::exchange(other.handle_, -1);
  return *this;
}
FileLock::~FileLock() {}

void File::close(std::error_code& error) {
  if (handle_ == kClosed) return;
  if (!::CloseHandle(handle_of(std::exchange(handle_, kClosed))))
    error = last_error();
}

void rename_replacing(const Path& from, const Path& to,
                      std::error_code& error) {
  // Write-through: the call returns once the rename is on the disk, which
  // stands in for the flush of the directory.
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    error = last_error();
}

void remove_file(const Path& path, std::error_code& error) {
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

Link read_link(const Path& path, std::error_code& error) {
  Link link;
  std::error_code ignored;
  if (!std::filesystem::is_symlink(
          std::filesystem::symlink_status(path, ignored)))
    return link;
  link.target = std::filesystem::read_symlink(path, error);
  link.exists = !error;
  return link;
}

// No umask here.
std::uint32_t file_creation_mask() { return 0; }

// No owners to tell apart here.
bool may_follow_link_of(std::int64_t) { return true; }

FileId id_of(const Path& path, std::error_code& error) {
  HANDLE handle =
      ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = last_error();
    return {};
  }
  BY_HANDLE_FILE_INFORMATION info;
  FileId id;
  if (information_of(reinterpret_cast<std::intptr_t>(handle), &info, error)) {
    id = {info.dwVolumeSerialNumber,
          (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
              info.nFileIndexLow};
  }
  ::CloseHandle(handle);
  return id;
}

// A read-only file cannot be renamed onto here.
bool can_replace(const Permissions& target) {
  return (target.mode & 0222) != 0;
}

// Directories cannot be flushed on Windows; renames write through instead.
void sync_directory(const Path&, const Path&, std::error_code&) {}

// File names ignore case here: LOGO_TEMP.BIN is logo_temp.bin.
bool same_name(const Path& a, const Path& b) {
  const std::wstring& x = a.native();
  const std::wstring& y = b.native();
  return ::CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()),
                                y.c_str(), static_cast<int>(y.size()),
                                TRUE) == CSTR_EQUAL;
}

// Any directory can be opened for its identity here, so `file` is not
// needed.
DirectoryLock::DirectoryLock(const Path& directory, const Path&) {
  // The lock is a mutex named after the directory's identity (its volume
  // and file index), so that every name of the directory finds it. The
  // system releases a mutex whose holder ends; the next waiter gets it.
  HANDLE dir = ::CreateFileW(
      (directory.empty() ? Path(".") : directory).c_str(), FILE_READ_ATTRIBUTES,
      kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info;
  BOOL known = ::GetFileInformationByHandle(dir, &info);
  ::CloseHandle(dir);
  if (!known) return;
  std::wstring name = L"Local\\parse_logo_bin-" +
                      std::to_wstring(info.dwVolumeSerialNumber) + L"-" +
                      std::to_wstring(info.nFileIndexHigh) + L"-" +
                      std::to_wstring(info.nFileIndexLow);
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) return;
  DWORD waited = ::WaitForSingleObject(mutex, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    ::CloseHandle(mutex);
    return;
  }
  handle_ = reinterpret_cast<std::intptr_t>(mutex);
}

DirectoryLock::~DirectoryLock() {
  if (handle_ == -1) return;
  ::ReleaseMutex(handle_of(handle_));
  ::CloseHandle(handle_of(handle_));
}

// No signal ends a process for a write here: a closed pipe or a full disk
// fails the write.
void prepare_command() {
  turn_on_removal_on_interrupt();
  use_binary_standard_output();
}

void use_binary_standard_output() {
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

namespace {

PendingFiles pending_files;

// What the console's handler and a thread waiting for it do between two
// looks.
void nap() { ::Sleep(1); }

// A step of PendingFiles. The console's handler runs on a thread of its
// own, never inside a step, so there is nothing to block; the steps count
// themselves whether the clean-up is on or not.
class Step {
 public:
  Step() { pending_files.begin_step(nap); }
  ~Step() { pending_files.end_step(); }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
};

// Runs on a thread of its own, once no step is under way. Removes the
// pending files (each is open, and shared for deletion: it goes when the
// process ends, which the next handler, the default one, does). Whether a
// handler after this one lets the process go on, it cannot tell: the steps
// wait from now on until the process ends.
BOOL WINAPI remove_pending_files_on_interrupt(DWORD) {
  pending_files.remove_all(nap,
                           [](const wchar_t* name) { ::DeleteFileW(name); });
  pending_files.ending();
  return FALSE;
}

}  // namespace

void turn_on_removal_on_interrupt() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::SetConsoleCtrlHandler(remove_pending_files_on_interrupt, TRUE);
  });
}

File create_removed_on_interrupt(const Path& path, int& registration,
                                 std::error_code& error) {
  return create_in_step<Step>(pending_files, path, registration, error);
}

void rename_replacing(const Path& from, const Path& to, int& registration,
                      std::error_code& error) {
  rename_in_step<Step>(pending_files, from, to, registration, error);
}

void remove_file(const Path& path, int& registration, std::error_code& error) {
  remove_in_step<Step>(pending_files, path, registration, error);
}

void forget_on_interrupt(int registration) {
  PendingFiles::Name freed;
  pending_files.forget(registration, freed);
}

}  // namespace parse_logo_bin::platform
