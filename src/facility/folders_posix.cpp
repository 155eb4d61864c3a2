#include "facility/folders.h"

#include <glib.h>
#include <unistd.h>

namespace ostrin {
namespace {

std::optional<std::filesystem::path> folder(const gchar* path) {
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::filesystem::path(path);
}

// GLib's g_get_user_runtime_dir falls back to the cache folder, which others may be able to
// enter: only the variable itself names a folder that is the user's alone. A relative value
// is no runtime folder at all.
std::optional<std::filesystem::path> runtime_folder() {
  auto runtime = folder(g_getenv("XDG_RUNTIME_DIR"));
  if (runtime && !runtime->is_absolute()) return std::nullopt;
  return runtime;
}

}  // namespace

UserFolders user_folders() {
  return UserFolders{
      .home = folder(g_get_home_dir()),
      .state = folder(g_get_user_state_dir()),
      .data = folder(g_get_user_data_dir()),
      .runtime = runtime_folder(),
      .temporary = folder(g_get_tmp_dir()),
      .user_id = static_cast<std::uint32_t>(::geteuid()),
  };
}

std::optional<std::filesystem::path> downloads_folder() {
  return folder(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD));
}

}  // namespace ostrin
