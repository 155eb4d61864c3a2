/*
 * Builds the environment changes for a child process and edits the PATH held in them. PATH text is
 * split into entries, changed as a list and joined again. Both public functions leave out a
 * directory that contains the separator, since it would read back as two entries.
 */
#include "platform_env.h"

#include <array>
#include <string_view>
#include <vector>

#include "facility/conventions.h"

namespace ostrin {
namespace {

constexpr std::array<std::string_view, 7> kRemoved = {
    "CIRRIX_JOB_ID", "CIRRIX_CHAT_ID", "CIRRIX_PROJECT", "PYTHONHOME",
    "PYTHONPATH",    "VIRTUAL_ENV",    "CONDA_PREFIX"};

// With ":" as separator, "a::b:" gives "a", "", "b" and "", so joining the result restores the
// text exactly; an empty list gives no entry instead of one empty entry.
std::vector<std::string> split_path_list(std::string_view list) {
  std::vector<std::string> entries;
  if (list.empty()) return entries;
  for (;;) {
    const auto at = list.find(kPathListSeparator);
    entries.emplace_back(list.substr(0, at));
    if (at == std::string_view::npos) return entries;
    list.remove_prefix(at + 1);
  }
}

bool joinable(std::string_view entry) {
  return entry.find(kPathListSeparator) == std::string_view::npos;
}

std::string join_path_list(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out += kPathListSeparator;
    out += entries[i];
  }
  return out;
}

}  // namespace

EnvChanges platform_child_env(std::span<const std::filesystem::path> first,
                              const std::optional<std::string>& inherited_path) {
  EnvChanges env;
  env.removals.assign(kRemoved.begin(), kRemoved.end());
  for (const char* name : {"PYTHONUTF8", "PYTHONUNBUFFERED", "NO_COLOR", "UV_NO_PROGRESS"})
    env.set(name, "1");
  std::vector<std::string> entries;
  for (const auto& dir : first)
    if (joinable(dir.string())) entries.push_back(dir.string());
  // An unset PATH and an empty one both add nothing, so no stray separator follows the `first`
  // directories.
  for (auto& entry : split_path_list(inherited_path.value_or("")))
    entries.push_back(std::move(entry));
  env.set("PATH", join_path_list(entries));
  return env;
}

EnvChanges put_first_on_path(EnvChanges env, const std::filesystem::path& dir) {
  if (!joinable(dir.string())) return env;
  if (const std::string* path = env.find("PATH")) {
    auto entries = split_path_list(*path);
    entries.insert(entries.begin(), dir.string());
    env.set("PATH", join_path_list(entries));
  }
  return env;
}

}  // namespace ostrin
