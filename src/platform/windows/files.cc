// Open files on Windows: Win32 handles, FlushFileBuffers. A new file is
// made for the running account alone.
#include "platform/files.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/windows/common.h"

namespace parse_logo_bin::platform {

namespace {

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

namespace {

// How much of `left` bytes one ReadFile or WriteFile moves: its count is
// 32 bits.
DWORD transfer(std::size_t left) {
  return static_cast<DWORD>(
      std::min<std::size_t>(left, static_cast<std::size_t>(1) << 30));
}

}  // namespace

std::size_t File::read(void* buffer, std::size_t size, std::error_code& error) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    DWORD count = 0;
    if (!::ReadFile(handle_of(handle_), bytes + done, transfer(size - done),
                    &count, nullptr)) {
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
    if (!::WriteFile(handle_of(handle_), bytes + done, transfer(size - done),
                     &count, nullptr)) {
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

FileId id_of(const Path& path, std::error_code& error) {
  return id_at(path, 0, error);
}

}  // namespace parse_logo_bin::platform
