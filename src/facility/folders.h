// The user's folders, as the system's conventions place them: XDG's on Linux, the known
// folders on Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace ostrin {

/// Each entry is empty when the system cannot tell.
struct UserFolders {
  std::optional<std::filesystem::path> home;     // profile folder
  std::optional<std::filesystem::path> state;    // per-user state (logs live here)
  std::optional<std::filesystem::path> data;     // per-user data (shell.json)
  std::optional<std::filesystem::path> runtime;  // $XDG_RUNTIME_DIR: the user's own; none
                                                 // on Windows
  // Linux: the system's, shared with other users. Windows: the user's own (%TEMP%), so a
  // folder named with user_id there is as private as the runtime folder.
  std::optional<std::filesystem::path> temporary;
  std::uint32_t user_id = 0;  // the effective user id; on Windows the SID's relative id
};

/// Reads the folders from GLib or the shell; callable from any thread.
UserFolders user_folders();

/// The Downloads folder, or none when the desktop has none configured.
std::optional<std::filesystem::path> downloads_folder();

}  // namespace ostrin
