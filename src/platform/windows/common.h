// What the Windows files of the platform share: errors, handles, the
// directory's handle and its names.
#ifndef PARSE_LOGO_BIN_PLATFORM_WINDOWS_COMMON_H
#define PARSE_LOGO_BIN_PLATFORM_WINDOWS_COMMON_H

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/directory.h"
#include "platform/files.h"

namespace parse_logo_bin::platform {

// The system's reason, as an errno value where one says the same (so that
// a missing file compares equal to std::errc::no_such_file_or_directory,
// and its text is the one the tool prints elsewhere), else as it is.
std::error_code error_from(DWORD code);
std::error_code last_error();

inline HANDLE handle_of(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool information_of(std::intptr_t handle, BY_HANDLE_FILE_INFORMATION* info,
                    std::error_code& error);

// Whether the open file is a reparse point (a symbolic link, a junction, a
// file a filter serves); `tag` says which kind, or is 0 where the system
// cannot say.
bool is_reparse_point(HANDLE handle, DWORD* tag, std::error_code& error);

// What `path` names; `flags` may add FILE_FLAG_OPEN_REPARSE_POINT.
FileId id_at(const Path& path, DWORD flags, std::error_code& error);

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

// `name` in the directory held, by its whole name: Windows names files so.
Path name_in(const std::shared_ptr<const DirectoryHandle>& directory,
             const Path& name);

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

}  // namespace parse_logo_bin::platform

#endif  // PARSE_LOGO_BIN_PLATFORM_WINDOWS_COMMON_H
