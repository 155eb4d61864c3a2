/*
 * Asks GLib for the user's folders and turns each answer into an optional path.
 */
#include "facility/folders.h"

#include <glib.h>

namespace ostrin {
namespace {

std::optional<std::filesystem::path> folder(const gchar* path) {
  // GLib returns null for a special folder that is not configured; constructing a path from null
  // would be undefined.
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::filesystem::path(path);
}

}  // namespace

UserFolders user_folders() {
  return UserFolders{
      .home = folder(g_get_home_dir()),
      .state = folder(g_get_user_state_dir()),
      .data = folder(g_get_user_data_dir()),
      .temporary = folder(g_get_tmp_dir()),
  };
}

std::optional<std::filesystem::path> downloads_folder() {
  return folder(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD));
}

}  // namespace ostrin
