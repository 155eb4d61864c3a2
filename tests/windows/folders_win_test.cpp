// The user's folders on Windows: the known folders, checked against the environment the
// system gives every process and, under Wine, against the layout Wine makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <windows.h>

#include "facility/file.h"
#include "facility/folders.h"

namespace ostrin {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> environment(const wchar_t* name) {
  wchar_t buffer[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableW(name, buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  return fs::path(std::wstring(buffer, length));
}

bool under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::wstring user_name() {
  wchar_t buffer[256];
  DWORD length = 256;
  return ::GetUserNameW(buffer, &length) ? std::wstring(buffer) : std::wstring();
}

struct FolderCase {
  const char* name;
  std::optional<fs::path> UserFolders::*entry;  // none: the Downloads folder
  const wchar_t* variable;                      // what the environment says, if it does
  const wchar_t* under_profile_in_wine;         // where Wine puts it below the profile
};

const FolderCase kFolders[] = {
    {"home", &UserFolders::home, L"USERPROFILE", L""},
    {"state", &UserFolders::state, L"LOCALAPPDATA", L"AppData\\Local"},
    {"data", &UserFolders::data, L"APPDATA", L"AppData\\Roaming"},
    {"temporary", &UserFolders::temporary, L"TEMP", L"Temp"},
    {"downloads", nullptr, nullptr, L"Downloads"},
};

TEST(UserFolders, AreAbsoluteExistingAndWhereTheSystemSays) {
  const UserFolders folders = user_folders();
  ASSERT_TRUE(folders.home.has_value());
  for (const auto& c : kFolders) {
    SCOPED_TRACE(c.name);
    const auto folder = c.entry ? folders.*c.entry : downloads_folder();
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(folder->is_absolute()) << *folder;
    EXPECT_TRUE(fs::is_directory(*folder)) << *folder;
    if (c.variable) {
      const auto said = environment(c.variable);
      ASSERT_TRUE(said.has_value()) << "no %" << fs::path(c.variable).string() << "%";
      EXPECT_EQ(fs::path(*folder).lexically_normal(), fs::path(*said).lexically_normal());
    }
    if (under_wine()) {
      const fs::path profile = fs::path(L"C:\\users") / user_name();
      const std::wstring below = c.under_profile_in_wine;
      EXPECT_EQ(*folder, below.empty() ? profile : profile / below);
    }
  }
}

TEST(UserFolders, HaveNoRuntimeFolderAndAStableUserNumber) {
  const UserFolders first = user_folders();
  EXPECT_FALSE(first.runtime.has_value());
  EXPECT_NE(first.user_id, 0u);
  EXPECT_EQ(user_folders().user_id, first.user_id);
  if (under_wine()) {
    EXPECT_EQ(first.user_id, 1000u);  // Wine's user is S-1-5-21-0-0-0-1000
  }
}

// Without a runtime folder the shell keeps its instance files in the temporary folder, under a
// name with the user's number: a private folder can be made there.
TEST(UserFolders, TemporaryFolderTakesAPrivateFolder) {
  const UserFolders folders = user_folders();
  ASSERT_TRUE(folders.temporary.has_value());
  const fs::path folder =
      *folders.temporary / ("ostrin-folders-test-" + std::to_string(folders.user_id) + "-" +
                            std::to_string(::GetCurrentProcessId()));
  const auto made = make_private_folder(folder);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text);
  EXPECT_TRUE(fs::is_directory(folder));
  fs::remove(folder);
}

}  // namespace
}  // namespace ostrin
