// The install script's progress lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace ostrin
