#include "progress.h"

#include <algorithm>
#include <array>

#include "text.h"

namespace ostrin {
namespace {

constexpr std::array<std::string_view, 5> kMarks = {"✓", "✗", "!", "…", "↓"};
constexpr std::array<std::string_view, 7> kRemoved = {
    "CIRRIX_JOB_ID", "CIRRIX_CHAT_ID", "CIRRIX_PROJECT", "PYTHONHOME",
    "PYTHONPATH",    "VIRTUAL_ENV",    "CONDA_PREFIX"};
constexpr char kListSeparator = ':';

std::vector<std::string> split_path_list(std::string_view list) {
  std::vector<std::string> entries;
  if (list.empty()) return entries;
  for (;;) {
    const auto at = list.find(kListSeparator);
    entries.emplace_back(list.substr(0, at));
    if (at == std::string_view::npos) return entries;
    list.remove_prefix(at + 1);
  }
}

bool joinable(std::string_view entry) {
  return entry.find(kListSeparator) == std::string_view::npos;
}

std::string join_path_list(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out += kListSeparator;
    out += entries[i];
  }
  return out;
}

}  // namespace

std::optional<Row> parse_progress_line(std::string_view line) {
  if (!line.starts_with("  ")) return std::nullopt;
  line.remove_prefix(2);
  const auto mark = std::find_if(kMarks.begin(), kMarks.end(),
                                 [&](std::string_view m) { return line.starts_with(m); });
  if (mark == kMarks.end()) return std::nullopt;
  line.remove_prefix(mark->size());
  if (!line.starts_with(' ')) return std::nullopt;
  line.remove_prefix(1);
  if (line.starts_with(' ')) return std::nullopt;
  const std::string_view content = trim_end(line);
  if (content.empty()) return std::nullopt;

  Row row{std::string(*mark), std::string(content), ""};
  auto split = content.find("  ");
  std::size_t gap = 2;
  if (split == std::string_view::npos) {
    split = content.find(' ');
    gap = 1;
  }
  if (split != std::string_view::npos) {
    row.label = content.substr(0, split);
    row.note = trim(content.substr(split + gap));
  }
  return row;
}

ChildEnv platform_child_env(std::span<const std::filesystem::path> first,
                            const std::optional<std::string>& inherited_path) {
  ChildEnv env;
  env.removals.assign(kRemoved.begin(), kRemoved.end());
  for (const char* name : {"PYTHONUTF8", "PYTHONUNBUFFERED", "NO_COLOR", "UV_NO_PROGRESS"})
    env.settings.emplace_back(name, "1");
  std::vector<std::string> entries;
  for (const auto& dir : first)
    if (joinable(dir.native())) entries.push_back(dir.native());
  for (auto& entry : split_path_list(inherited_path.value_or("")))
    entries.push_back(std::move(entry));
  env.settings.emplace_back("PATH", join_path_list(entries));
  return env;
}

ChildEnv put_first_on_path(ChildEnv env, const std::filesystem::path& dir) {
  if (!joinable(dir.native())) return env;
  for (auto& [name, value] : env.settings)
    if (name == "PATH") {
      auto entries = split_path_list(value);
      entries.insert(entries.begin(), dir.native());
      value = join_path_list(entries);
      break;
    }
  return env;
}

}  // namespace ostrin
