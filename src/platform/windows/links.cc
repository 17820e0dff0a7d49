// Symbolic links on Windows, read from their reparse data.
#include "platform/links.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/windows/common.h"

// After windows.h, which it needs.
#include <winioctl.h>

namespace parse_logo_bin::platform {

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
      link.is_link = !link.target.empty();
    } else {
      error = last_error();
    }
  }
  ::CloseHandle(handle);
  return link;
}

// No owners to tell apart here.
bool may_follow_link_of(std::int64_t) { return true; }
bool File::has_names_of_others(const Path&, std::error_code&) const {
  return false;
}
bool Directory::placed_by_others(const Path&, const File&, std::int64_t,
                                 std::error_code&) const {
  return false;
}

}  // namespace parse_logo_bin::platform
