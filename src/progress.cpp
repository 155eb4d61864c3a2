/*
 * Turns one output line into a row by stripping indent, mark and space in turn, with no row at the
 * first mismatch.
 */
#include "progress.h"

#include <algorithm>
#include <array>

#include "facility/text.h"

namespace ostrin {
namespace {

constexpr std::array<std::string_view, 5> kMarks = {"✓", "✗", "!", "…", "↓"};
}  // namespace

std::optional<Row> parse_progress_line(std::string_view line) {
  if (!line.starts_with("  ")) return std::nullopt;
  line.remove_prefix(2);
  const auto mark = std::find_if(kMarks.begin(), kMarks.end(),
                                 [&](std::string_view m) { return line.starts_with(m); });
  if (mark == kMarks.end()) return std::nullopt;
  // Counted in bytes: "!" takes one, "✓" three in UTF-8.
  line.remove_prefix(mark->size());
  if (!line.starts_with(' ')) return std::nullopt;
  line.remove_prefix(1);
  if (line.starts_with(' ')) return std::nullopt;
  const std::string_view content = trim_end(line);
  if (content.empty()) return std::nullopt;

  Row row{std::string(*mark), std::string(content), ""};
  // The double space wins so that a label can contain single spaces: "a b  c" splits into "a b"
  // and "c", but "a b c" into "a" and "b c".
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

}  // namespace ostrin
