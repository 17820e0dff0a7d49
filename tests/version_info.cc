// Prints the version resource of a Windows program as Explorer reads it,
// through the system's version API:
//   version_info.exe PROGRAM.exe
// One line per field, "Name: value", each ending in "\n": the fixed file
// and product versions, the language and code page of the strings, then
// the strings in that language. Exits 1, saying why, where the program
// has no version resource or lacks a field.
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text) {
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr,
                                   nullptr);
  std::string result(size > 0 ? size - 1 : 0, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr,
                        nullptr);
  return result;
}

std::string version(DWORD most, DWORD least) {
  return std::to_string(HIWORD(most)) + "." + std::to_string(LOWORD(most)) +
         "." + std::to_string(HIWORD(least)) + "." +
         std::to_string(LOWORD(least));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc != 2) {
    std::fprintf(stderr, "usage: version_info PROGRAM.exe\n");
    return 2;
  }
  DWORD ignored = 0;
  DWORD size = ::GetFileVersionInfoSizeW(argv[1], &ignored);
  std::vector<unsigned char> data(size);
  if (size == 0 || !::GetFileVersionInfoW(argv[1], 0, size, data.data())) {
    std::fprintf(stderr, "no version resource: error %lu\n",
                 ::GetLastError());
    return 1;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed),
                        &length) ||
      length < sizeof *fixed || fixed->dwSignature != 0xFEEF04BD) {
    std::fprintf(stderr, "no fixed file information\n");
    return 1;
  }
  std::printf("FILEVERSION: %s\n",
              version(fixed->dwFileVersionMS, fixed->dwFileVersionLS).c_str());
  std::printf(
      "PRODUCTVERSION: %s\n",
      version(fixed->dwProductVersionMS, fixed->dwProductVersionLS).c_str());
  std::printf("FILETYPE: %s\n", fixed->dwFileType == VFT_APP ? "application"
                                                             : "other");

  // The strings in the first language the resource names, as Explorer
  // takes them.
  WORD* translation = nullptr;
  if (!::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translation), &length) ||
      length < 2 * sizeof(WORD)) {
    std::fprintf(stderr, "no translation\n");
    return 1;
  }
  wchar_t block[64];
  std::swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", translation[0],
                translation[1]);
  std::printf("Translation: %04x %u\n", translation[0], translation[1]);
  for (const wchar_t* name :
       {L"ProductName", L"ProductVersion", L"FileDescription", L"FileVersion",
        L"InternalName", L"OriginalFilename", L"CompanyName",
        L"LegalCopyright"}) {
    wchar_t* value = nullptr;
    if (!::VerQueryValueW(data.data(), (std::wstring(block) + name).c_str(),
                          reinterpret_cast<void**>(&value), &length) ||
        length == 0) {
      std::fprintf(stderr, "no %s\n", utf8(name).c_str());
      return 1;
    }
    std::printf("%s: %s\n", utf8(name).c_str(), utf8(value).c_str());
  }
  return 0;
}
