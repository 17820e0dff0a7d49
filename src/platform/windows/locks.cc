// Locks on Windows: a named mutex per directory.
#include "platform/locks.h"

#include <string>
#include <utility>

#include "platform/windows/common.h"

namespace parse_logo_bin::platform {

// The named mutex of the directory is the lock here.
FileLock File::lock(const Path&, LockWaitNotice) const { return FileLock(); }
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  handle_ = std::exchange(other.handle_, -1);
  return *this;
}
FileLock::~FileLock() {}

// Any directory can be opened for its identity here, so `file` is not
// needed.
DirectoryAndFileLock::DirectoryAndFileLock(const Path& directory, const Path&,
                                           LockWaitNotice notice) {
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
  // A second, then said (a mutex does not tell who holds it), then for good.
  DWORD waited = ::WaitForSingleObject(mutex, notice ? 1000 : 0);
  if (waited == WAIT_TIMEOUT) {
    if (notice) notice(LockWait{directory, -1, {}});
    waited = ::WaitForSingleObject(mutex, INFINITE);
  }
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    ::CloseHandle(mutex);
    return;
  }
  handle_ = reinterpret_cast<std::intptr_t>(mutex);
}

DirectoryAndFileLock::~DirectoryAndFileLock() {
  if (handle_ == -1) return;
  ::ReleaseMutex(handle_of(handle_));
  ::CloseHandle(handle_of(handle_));
}

}  // namespace parse_logo_bin::platform
