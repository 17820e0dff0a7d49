// The platform layer on Windows: Win32 file handles, FlushFileBuffers,
// MoveFileExW, security descriptors, a named mutex per directory, and
// console control events.
//
// Where Windows differs: a directory cannot be flushed (its entries are
// written through by MoveFileExW instead), and is held open unshared for
// deletion where POSIX works relative to its descriptor; a file open elsewhere
// without sharing cannot be replaced or removed; the read-only attribute stands
// in for permission bits, and the access list of the security descriptor is the
// one kept; Ctrl+C, Ctrl+Break and closing the console are the interrupts.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

// The account this thread acts for: the one it impersonates, else the
// process's. Its TOKEN_USER goes into `buffer`.
bool current_user(std::vector<unsigned char>& buffer) {
  HANDLE token = nullptr;
  if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
      !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return false;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.resize(size);
  bool known = size > 0 && ::GetTokenInformation(token, TokenUser,
                                                 buffer.data(), size, &size);
  ::CloseHandle(token);
  return known;
}

// A security descriptor that lets the account running the process read,
// write and remove the file, and nobody else anything: its list is
// protected from what the directory passes on.
class OwnerAlone {
 public:
  bool make() {
    if (!current_user(user_)) return false;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    return ::InitializeAcl(acl, static_cast<DWORD>(acl_.size()),
                           ACL_REVISION) &&
           ::AddAccessAllowedAce(
               acl, ACL_REVISION,
               FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE, sid) &&
           ::InitializeSecurityDescriptor(&descriptor_,
                                          SECURITY_DESCRIPTOR_REVISION) &&
           ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
           ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED,
                                          SE_DACL_PROTECTED);
  }
  SECURITY_ATTRIBUTES* attributes() {
    attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    return &attributes_;
  }

 private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Whether the open file is a reparse point (a symbolic link, a junction, a
// file a filter serves); `tag` says which kind, or is 0 where the system
// cannot say.
bool is_reparse_point(HANDLE handle, DWORD* tag, std::error_code& error) {
  FILE_ATTRIBUTE_TAG_INFO info;
  if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info,
                                     sizeof info)) {
    *tag = info.ReparseTag;
    return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  }
  BY_HANDLE_FILE_INFORMATION basic;
  if (!::GetFileInformationByHandle(handle, &basic)) {
    error = last_error();
    return false;
  }
  *tag = 0;
  return (basic.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x, y;
  return ::GetFileInformationByHandle(a, &x) &&
         ::GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
         x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace

// Links::kNowhere: the directories' links are the system's to follow here.
File File::open(const Path& path, Access access, std::error_code& error,
                Links) {
  DWORD desired = 0;
  DWORD disposition = OPEN_EXISTING;
  OwnerAlone owner_alone;
  SECURITY_ATTRIBUTES* security = nullptr;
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
      // still open here. Created for the running account alone, never with
      // the list the directory passes on (and never read-only, which
      // Windows would not let it lose simply); WRITE_DAC to give it its
      // list later.
      desired = GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC;
      disposition = CREATE_NEW;
      if (!owner_alone.make()) {
        error = last_error();
        return File();
      }
      security = owner_alone.attributes();
      break;
  }
  error.clear();
  // The name itself, never what a link there leads to: a new file is never
  // created through a link either.
  HANDLE handle = ::CreateFileW(
      path.c_str(), desired, kShareAll, security, disposition,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = last_error();
    return File();
  }
  DWORD tag = 0;
  bool reparse_point = is_reparse_point(handle, &tag, error);
  if (error) {
    ::CloseHandle(handle);
    return File();
  }
  if (reparse_point) {
    // A symbolic link, a junction (or what cannot be told from one): the
    // caller follows it, or not.
    if (tag == 0 || IsReparseTagNameSurrogate(tag)) {
      ::CloseHandle(handle);
      error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
      return File();
    }
    // A file whose content a filter serves (deduplicated, or kept in the
    // cloud): opened again through the filter, and only if the name still
    // leads to the same file.
    HANDLE served =
        ::CreateFileW(path.c_str(), desired, kShareAll, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (served == INVALID_HANDLE_VALUE) {
      error = last_error();
    } else if (!same_file(handle, served)) {
      ::CloseHandle(served);
      error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    }
    ::CloseHandle(handle);
    if (error) return File();
    handle = served;
  }
  return File(reinterpret_cast<std::intptr_t>(handle));
}

bool File::is_regular_file(std::error_code& error) const {
  BY_HANDLE_FILE_INFORMATION info;
  return ::GetFileType(handle_of(handle_)) == FILE_TYPE_DISK &&
         information_of(handle_, &info, error) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The access list of a file's security descriptor: a copy of the
// descriptor that holds it alone (self-relative), with its control bits,
// which say whether the list is protected from what the directory passes
// on.
class AccessList {
 public:
  explicit AccessList(std::vector<unsigned char> descriptor)
      : descriptor_(std::move(descriptor)) {}
  PSECURITY_DESCRIPTOR descriptor() const {
    return const_cast<unsigned char*>(descriptor_.data());
  }
  bool is_protected() const {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision;
    return ::GetSecurityDescriptorControl(descriptor(), &control, &revision) &&
           (control & SE_DACL_PROTECTED) != 0;
  }

 private:
  std::vector<unsigned char> descriptor_;
};

Permissions File::permissions(std::error_code& error) const {
  BY_HANDLE_FILE_INFORMATION info;
  if (!information_of(handle_, &info, error)) return {};
  Permissions permissions;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) permissions.mode = 0444;
  // Where the list cannot be read (a file system without one), none: a
  // file given these permissions stays its owner's alone.
  std::vector<unsigned char> descriptor(256);
  for (;;) {
    DWORD needed = 0;
    if (::GetKernelObjectSecurity(
            handle_of(handle_), DACL_SECURITY_INFORMATION, descriptor.data(),
            static_cast<DWORD>(descriptor.size()), &needed)) {
      permissions.access_list =
          std::make_shared<const AccessList>(std::move(descriptor));
      break;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
        needed <= descriptor.size())
      break;
    descriptor.resize(needed);
  }
  return permissions;
}

FileId File::id(std::error_code& error) const {
  BY_HANDLE_FILE_INFORMATION info;
  if (!information_of(handle_, &info, error)) return {};
  return {info.dwVolumeSerialNumber,
          (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
              info.nFileIndexLow};
}

std::uint64_t File::link_count(std::error_code& error) const {
  BY_HANDLE_FILE_INFORMATION info;
  if (!information_of(handle_, &info, error)) return 0;
  return info.nNumberOfLinks;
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

// Owners are not given here: the file stays the running account's. The
// list is set as it is, its entries passed on by the directory included,
// never merged anew with what the directory passes on now.
std::error_code File::set_permissions(const Permissions& permissions, bool) {
  std::error_code lost;
  if (permissions.access_list) {
    const AccessList& list = *permissions.access_list;
    // A refusal leaves the file its owner's alone.
    if (!::SetKernelObjectSecurity(
            handle_of(handle_),
            DACL_SECURITY_INFORMATION |
                (list.is_protected() ? PROTECTED_DACL_SECURITY_INFORMATION
                                     : UNPROTECTED_DACL_SECURITY_INFORMATION),
            list.descriptor()))
      lost = last_error();
  }
  if (permissions.mode & 0222) return lost;
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(handle_of(handle_), FileBasicInfo, &basic,
                                      sizeof basic)) {
    if (!lost) lost = last_error();
    return lost;
  }
  basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  if (!::SetFileInformationByHandle(handle_of(handle_), FileBasicInfo, &basic,
                                    sizeof basic) &&
      !lost)
    lost = last_error();
  return lost;
}

// The named mutex of the directory is the lock here.
FileLock File::lock(const Path&) const { return FileLock(); }
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  handle_ = std::exchange(other.handle_, -1);
  return *this;
}
FileLock::~FileLock() {}

File File::duplicate(std::error_code& error) const {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle_of(handle_),
                         ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    error = last_error();
    return File();
  }
  return File(reinterpret_cast<std::intptr_t>(copy));
}

void File::close(std::error_code& error) {
  if (handle_ == kClosed) return;
  if (!::CloseHandle(handle_of(std::exchange(handle_, kClosed))))
    error = last_error();
}

namespace {

// What `path` names; `flags` may add FILE_FLAG_OPEN_REPARSE_POINT.
FileId id_at(const Path& path, DWORD flags, std::error_code& error) {
  HANDLE handle =
      ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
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

}  // namespace

class DirectoryHandle {
 public:
  DirectoryHandle(HANDLE handle, Path path)
      : handle(handle), path(std::move(path)) {}
  ~DirectoryHandle() { ::CloseHandle(handle); }
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;

  const HANDLE handle;  // held unshared for deletion: it stays where it is
  const Path path;
};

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

namespace {

Path name_in(const std::shared_ptr<const DirectoryHandle>& directory,
             const Path& name) {
  return directory ? directory->path / name : name;
}

}  // namespace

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
void Directory::sync(const File&, std::error_code&) const {}

namespace {

// The target of the symbolic link whose reparse data is `data`, as written
// in the link; empty if the data is of no symbolic link.
Path symbolic_link_target(const unsigned char* data, DWORD size) {
  // REPARSE_DATA_BUFFER: the tag, then for a symbolic link the offsets and
  // lengths (in bytes) of two names in the path buffer that follows.
  constexpr DWORD kNames = 8, kPathBuffer = 20;
  if (size < kPathBuffer) return {};
  DWORD tag;
  std::memcpy(&tag, data, sizeof tag);
  if (tag != IO_REPARSE_TAG_SYMLINK) return {};
  // The substitute name's offset and length, then the print name's.
  USHORT names[4];
  std::memcpy(names, data + kNames, sizeof names);
  auto name_at = [&](USHORT offset, USHORT length) {
    std::wstring name;
    if (kPathBuffer + offset + length > size) return name;
    name.resize(length / sizeof(wchar_t));
    std::memcpy(name.data(), data + kPathBuffer + offset,
                name.size() * sizeof(wchar_t));
    return name;
  };
  std::wstring target = name_at(names[2], names[3]);
  if (target.empty()) {
    // The name the system uses: \??\C:\dir, \??\UNC\server\share.
    target = name_at(names[0], names[1]);
    if (target.rfind(L"\\??\\UNC\\", 0) == 0) {
      target = L"\\\\" + target.substr(8);
    } else if (target.rfind(L"\\??\\", 0) == 0) {
      target = target.substr(4);
    }
  }
  return target;
}

}  // namespace

Link read_link(const Path& path, std::error_code& error) {
  Link link;
  // What cannot be opened here is no link this reads; the open of the file
  // that follows says why.
  HANDLE handle = ::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return link;
  DWORD tag = 0;
  std::error_code unknown;
  if (is_reparse_point(handle, &tag, unknown) &&
      (tag == IO_REPARSE_TAG_SYMLINK || tag == 0)) {
    std::vector<unsigned char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD size = 0;
    if (::DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0,
                          data.data(), static_cast<DWORD>(data.size()), &size,
                          nullptr)) {
      // Anything else (a junction) is no link this follows: its open fails.
      link.target = symbolic_link_target(data.data(), size);
      link.exists = !link.target.empty();
    } else {
      error = last_error();
    }
  }
  ::CloseHandle(handle);
  return link;
}

// No umask here.
std::uint32_t file_creation_mask() { return 0; }

// No owners to tell apart here.
bool may_follow_link_of(std::int64_t) { return true; }
bool File::has_names_of_others(const Path&, std::error_code&) const {
  return false;
}
bool Directory::placed_by_others(const Path&, const File&, std::int64_t,
                                 std::error_code&) const {
  return false;
}
bool may_write_file_of(std::int64_t, std::int64_t) { return true; }
bool reads_more(const Permissions&, const Permissions&) { return false; }

FileId id_of(const Path& path, std::error_code& error) {
  return id_at(path, 0, error);
}

// A read-only file cannot be renamed onto here.
bool can_replace(const Permissions& target) {
  return (target.mode & 0222) != 0;
}

// File names ignore case here: LOGO_TEMP.BIN is logo_temp.bin.
bool same_name(const Path& a, const Path& b) {
  const std::wstring& x = a.native();
  const std::wstring& y = b.native();
  return ::CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()),
                                y.c_str(), static_cast<int>(y.size()),
                                TRUE) == CSTR_EQUAL;
}

namespace {
thread_local LockWaitNotice lock_wait_notice = nullptr;
}  // namespace

LockWaitNotice set_lock_wait_notice(LockWaitNotice notice) {
  return std::exchange(lock_wait_notice, notice);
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
  // A second, then said (a mutex does not tell who holds it), then for good.
  DWORD waited = ::WaitForSingleObject(mutex, lock_wait_notice ? 1000 : 0);
  if (waited == WAIT_TIMEOUT) {
    if (lock_wait_notice) lock_wait_notice(LockWait{directory, -1, {}});
    waited = ::WaitForSingleObject(mutex, INFINITE);
  }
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
  pending_files.remove_all(
      nap, [](std::intptr_t, const wchar_t* name) { ::DeleteFileW(name); });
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

File create_removed_on_interrupt(const Directory& directory, const Path& name,
                                 int& registration, std::error_code& error) {
  PendingFiles::Name pending(-1, name_in(directory.handle_, name));
  return create_in_step<Step>(pending_files, pending, directory, name,
                              registration, error);
}

void rename_replacing(const Directory& directory, const Path& from,
                      const Path& to, int& registration,
                      std::error_code& error) {
  rename_in_step<Step>(pending_files, directory, from, to, registration, error);
}

void remove_file(const Directory& directory, const Path& name,
                 int& registration, std::error_code& error) {
  remove_in_step<Step>(pending_files, directory, name, registration, error);
}

void forget_on_interrupt(int registration) {
  PendingFiles::Name freed;
  pending_files.forget(registration, freed);
}

}  // namespace parse_logo_bin::platform
