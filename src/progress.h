// The install script's progress lines, and the environment every Platform child receives.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrin {

/// One row of the startup page: a mark ("✓", "✗", "!", "…", "↓"), a label and a note.
struct Row {
  std::string mark;
  std::string label;
  std::string note;
  bool operator==(const Row&) const = default;
};

/// The row of a progress line ("  ✓ 下载平台  1.9.3"): two spaces, a mark, one space and
/// content, split into label and note at the first double space, else at the first space.
/// None for any other line.
std::optional<Row> parse_progress_line(std::string_view line);

/// What a Platform child's environment changes: names to remove, then variables to set.
struct ChildEnv {
  std::vector<std::string> removals;
  std::vector<std::pair<std::string, std::string>> settings;
};

/// The Platform child environment: the Python, virtual-environment and job variables
/// removed; PYTHONUTF8, PYTHONUNBUFFERED, NO_COLOR, UV_NO_PROGRESS set to 1; PATH set to
/// `first` followed by the entries of `inherited_path` (the shell's own PATH). A directory
/// containing ":" cannot be on a PATH list and is left out.
ChildEnv platform_child_env(std::span<const std::filesystem::path> first,
                            const std::optional<std::string>& inherited_path);

/// `env` with `dir` put first on its PATH setting; unchanged when there is no setting
/// named exactly PATH or `dir` contains ":".
ChildEnv put_first_on_path(ChildEnv env, const std::filesystem::path& dir);

}  // namespace ostrin
