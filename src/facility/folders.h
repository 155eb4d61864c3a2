// The user's folders, as the desktop's conventions (XDG) place them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace ostrin {

/// Each entry is empty when the system cannot tell.
struct UserFolders {
  std::optional<std::filesystem::path> home;       // profile folder
  std::optional<std::filesystem::path> state;      // per-user state (logs live here)
  std::optional<std::filesystem::path> data;       // per-user data (shell.json)
  std::optional<std::filesystem::path> runtime;    // $XDG_RUNTIME_DIR: the user's own
  std::optional<std::filesystem::path> temporary;  // the system's, shared with other users
  std::uint32_t user_id = 0;                       // the effective user id
};

/// Reads the folders from GLib; callable from any thread.
UserFolders user_folders();

/// The Downloads folder, or none when the desktop has none configured.
std::optional<std::filesystem::path> downloads_folder();

}  // namespace ostrin
