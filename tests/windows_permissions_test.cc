// Windows: who may use the files a split writes (the access list of their
// security descriptors), and the read-only attribute.
//
// Wine keeps no security descriptor of its own: it shows one made from the
// file's permission bits (SYSTEM, the owner, and Everyone for the bits of
// others) and turns a list it is given into bits. The cases that need more
// than that skip there, saying what they need.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>
#include <sddl.h>

#include <filesystem>
#include <ostream>
#include <regex>
#include <set>
#include <string>

#include "parse_logo_bin.hpp"
#include "platform/directory.h"
#include "platform/files.h"
#include "temp_file.h"
#include "tool_runner.h"

namespace parse_logo_bin::testing {
namespace {

std::wstring wide(const std::string& text) {
  return std::filesystem::path(text).wstring();
}

// The account the tests run as, as SDDL writes it ("S-1-5-21-...").
std::string current_user() {
  HANDLE token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return "";
  char buffer[256];
  DWORD size;
  BOOL known =
      ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  ::CloseHandle(token);
  LPSTR sid = nullptr;
  if (!known || !::ConvertSidToStringSidA(
                    reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid))
    return "";
  std::string text = sid;
  ::LocalFree(sid);
  return text;
}

// The access list of `path` in SDDL ("D:P(A;;FA;;;S-1-5-...)"): its
// entries, and its flags ("P": protected from what the directory passes
// on). Empty where it cannot be read.
std::string access_list_of(const std::string& path) {
  DWORD size = 0;
  ::GetFileSecurityW(wide(path).c_str(), DACL_SECURITY_INFORMATION, nullptr, 0,
                     &size);
  std::string descriptor(size, '\0');
  LPSTR text = nullptr;
  if (size == 0 ||
      !::GetFileSecurityW(wide(path).c_str(), DACL_SECURITY_INFORMATION,
                          descriptor.data(), size, &size) ||
      !::ConvertSecurityDescriptorToStringSecurityDescriptorA(
          descriptor.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
          nullptr))
    return "";
  std::string list = text;
  ::LocalFree(text);
  return list;
}

// Gives `path` the access list `sddl`, as icacls does: as it is, protected
// if it says so.
::testing::AssertionResult give_access_list(const std::string& path,
                                            const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(
          sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return ::testing::AssertionFailure() << "bad SDDL " << sddl;
  const bool is_protected = sddl.rfind("D:P", 0) == 0;
  BOOL given = ::SetFileSecurityW(
      wide(path).c_str(),
      DACL_SECURITY_INFORMATION |
          (is_protected ? PROTECTED_DACL_SECURITY_INFORMATION
                        : UNPROTECTED_DACL_SECURITY_INFORMATION),
      descriptor);
  DWORD code = ::GetLastError();
  ::LocalFree(descriptor);
  if (!given)
    return ::testing::AssertionFailure()
           << "SetFileSecurityW " << path << ": error " << code;
  return ::testing::AssertionSuccess();
}

// The accounts that an access list lets in.
std::set<std::string> allowed_in(const std::string& list) {
  static const std::regex allowed(R"(\(A;[^;]*;[^;]*;;;([^)]*)\))");
  std::set<std::string> accounts;
  for (std::sregex_iterator it(list.begin(), list.end(), allowed), end;
       it != end; ++it)
    accounts.insert((*it)[1]);
  return accounts;
}

bool is_protected(const std::string& list) { return list.rfind("D:P", 0) == 0; }

// Replaces "{user}" in `sddl` by the current account.
std::string for_current_user(std::string sddl) {
  const std::string user = current_user();
  for (std::size_t at; (at = sddl.find("{user}")) != std::string::npos;)
    sddl.replace(at, 6, user);
  return sddl;
}

constexpr char kOwnerAloneProtected[] = "D:P(A;;FRFW;;;{user})";
constexpr char kNoProtectedFlag[] =
    "needs a system that keeps an access list's protected flag (wine keeps "
    "permission bits alone)";

// The split replaces the image with a file that has the image's own access
// list, whatever the directory passes on, and gives a new header file the
// same.
struct ImageList {
  const char* name;
  const char* sddl;       // given to the image; {user}: the current account
  bool everyone;          // whether it lets Everyone in
  bool needs_protection;  // whether the case is its protected flag
};

const ImageList kImageLists[] = {
    {"OwnerAlone", "D:(A;;FRFW;;;{user})", false, false},
    {"OwnerAloneProtected", kOwnerAloneProtected, false, true},
    {"EveryoneReads", "D:(A;;FA;;;{user})(A;;FR;;;WD)", true, false},
};

void PrintTo(const ImageList& list, std::ostream* os) { *os << list.name; }

class ImageListTest : public ::testing::TestWithParam<ImageList> {
 protected:
  ScratchDir dir;
};

TEST_P(ImageListTest, ReplacedImageAndNewHeaderFileGetTheImagesList) {
  ASSERT_NE(current_user(), "");
  const std::string image = sample_bytes(1000);
  write_file(dir.path(kImage), image);
  ASSERT_TRUE(
      give_access_list(dir.path(kImage), for_current_user(GetParam().sddl)));
  const std::string before = access_list_of(dir.path(kImage));
  ASSERT_NE(before, "");
  if (GetParam().needs_protection && !is_protected(before))
    GTEST_SKIP() << kNoProtectedFlag << "; the image's list reads " << before;
  // The list took: otherwise the image would have what a new file gets.
  ASSERT_EQ(allowed_in(before).count("WD"), GetParam().everyone ? 1u : 0u)
      << before;

  EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL), exited(0, kBegin + kEnd));
  EXPECT_EQ(snapshot(dir.work()), split_of(image));
  EXPECT_EQ(access_list_of(dir.path(kImage)), before);
  EXPECT_EQ(access_list_of(dir.path(kHeader)), before);
}

INSTANTIATE_TEST_SUITE_P(Lists, ImageListTest, ::testing::ValuesIn(kImageLists),
                         [](const auto& info) { return info.param.name; });

// While it is written, the temporary file lets in no account that a file
// given its owner alone would not: never the ones the directory lets in,
// whatever the image's list. Its own account reads it by name.
class TempFileListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(current_user(), "");
    write_file(dir.path(kImage), sample_bytes(100));
    ASSERT_TRUE(give_access_list(
        dir.path(kImage),
        for_current_user("D:(A;;FA;;;{user})(A;;FR;;;WD)(A;;FR;;;BU)")));
    write_file(dir.path("owner_alone.bin"), "");
    ASSERT_TRUE(give_access_list(dir.path("owner_alone.bin"),
                                 for_current_user(kOwnerAloneProtected)));
    owner_alone = access_list_of(dir.path("owner_alone.bin"));
    ASSERT_NE(owner_alone, "");
  }

  // The access list of a temporary file for the image, while it is open.
  std::string temp_file_list() {
    std::error_code error;
    platform::File image = platform::File::open(
        dir.path(kImage), platform::File::Access::kRead, error);
    EXPECT_FALSE(error) << error.message();
    platform::Permissions permissions = image.permissions(error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_NE(permissions.access_list, nullptr);
    platform::Directory directory =
        platform::Directory::open(dir.work(), error);
    EXPECT_FALSE(error) << error.message();
    TempFile temp =
        TempFile::create(directory, dir.path(kTemp), permissions, {},
                         /*notice=*/nullptr);
    temp.write("body", 4);
    // By name, shared as the file is: it is open for deletion.
    HANDLE reader =
        ::CreateFileW(wide(dir.path(kTemp)).c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "error " << ::GetLastError();
    char bytes[8];
    DWORD count = 0;
    EXPECT_TRUE(::ReadFile(reader, bytes, sizeof bytes, &count, nullptr));
    EXPECT_EQ(std::string(bytes, count), "body");
    ::CloseHandle(reader);
    return access_list_of(dir.path(kTemp));
  }

  ScratchDir dir;
  std::string owner_alone;  // what a file given its owner alone shows
};

TEST_F(TempFileListTest, LetsInItsOwnerAlone) {
  const std::string list = temp_file_list();
  ASSERT_NE(list, "");
  EXPECT_EQ(allowed_in(list), allowed_in(owner_alone))
      << list << " against " << owner_alone;
  EXPECT_EQ(allowed_in(list).count(current_user()), 1u) << list;
}

TEST_F(TempFileListTest, IsProtectedFromWhatTheDirectoryPassesOn) {
  if (!is_protected(owner_alone))
    GTEST_SKIP() << kNoProtectedFlag << "; a protected list reads "
                 << owner_alone;
  EXPECT_TRUE(is_protected(temp_file_list()));
}

// A read-only image is refused before anything is created, whatever the
// rights of the run: under wine as root it opens for writing all the same,
// but Windows would rename nothing onto it.
TEST(ReadOnlyImageTest, IsRefusedWhateverTheRights) {
  ScratchDir dir;
  write_file(dir.path(kImage), sample_bytes(100));
  const std::wstring image = wide(dir.path(kImage));
  ASSERT_TRUE(::SetFileAttributesW(image.c_str(), FILE_ATTRIBUTE_READONLY));
  const Snapshot before = snapshot(dir.work());
  EXPECT_EQ(dir.run(PARSE_LOGO_BIN_TOOL),
            exited(1, kBegin,
                   "I couldn't open the file \"logo_no_compressed.bin\"\r\n"));
  EXPECT_EQ(snapshot(dir.work()), before);
  EXPECT_EQ(::GetFileAttributesW(image.c_str()) & FILE_ATTRIBUTE_READONLY,
            static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  ::SetFileAttributesW(image.c_str(), FILE_ATTRIBUTE_NORMAL);  // to remove it
}

}  // namespace
}  // namespace parse_logo_bin::testing
