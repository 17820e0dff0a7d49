// The read-only attribute and the security descriptor's access list on
// Windows; no owners are told apart.
#include "platform/permissions.h"

#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/windows/common.h"

namespace parse_logo_bin::platform {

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

// No umask here.
std::uint32_t file_creation_mask() { return 0; }

// No owners to tell apart here.
bool may_write_file_of(std::int64_t, std::int64_t) { return true; }
bool reads_more(const Permissions&, const Permissions&) { return false; }

// A read-only file cannot be renamed onto here.
bool can_replace(const Permissions& target) {
  return (target.mode & 0222) != 0;
}

}  // namespace parse_logo_bin::platform
