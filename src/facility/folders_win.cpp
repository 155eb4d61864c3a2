#include "facility/folders.h"

#include <knownfolders.h>
#include <shlobj.h>

#include "facility/win/user.h"

namespace ostrin {
namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  const HRESULT got = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(got) && path != nullptr && *path != L'\0') folder = std::filesystem::path(path);
  ::CoTaskMemFree(path);  // also after a failure
  return folder;
}

// The user's own temporary folder (%TEMP%, under the profile). GetTempPath2W differs from
// GetTempPathW only for processes running as SYSTEM.
std::optional<std::filesystem::path> temporary_folder() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH) return std::nullopt;
  return std::filesystem::path(std::wstring_view(buffer, length)).parent_path();
}

// The relative id of the user's SID: the same for every launch of this user on this machine.
std::uint32_t user_number() {
  const auto user = win::token_information(TokenUser);
  if (!user) return 0;
  return win::relative_id(reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid);
}

}  // namespace

UserFolders user_folders() {
  return UserFolders{
      .home = known_folder(FOLDERID_Profile),
      .state = known_folder(FOLDERID_LocalAppData),
      .data = known_folder(FOLDERID_RoamingAppData),
      .runtime = std::nullopt,  // Windows has none
      .temporary = temporary_folder(),
      .user_id = user_number(),
  };
}

std::optional<std::filesystem::path> downloads_folder() {
  return known_folder(FOLDERID_Downloads);
}

}  // namespace ostrin
