// Any output of "cirrix --version" gives no version, or the version its first "cirrix " line
// names.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "install.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  // An empty line in the middle is kept, but a final newline adds none: "a\n\nb" gives "a", "" and
  // "b", while "a\n" gives only "a".
  for (auto end = text.find('\n'); !text.empty(); end = text.find('\n')) {
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  const auto version = ostrin::version_answer(lines);
  const std::string* first = nullptr;
  for (const auto& line : lines)
    if (line.starts_with("cirrix ")) {
      first = &line;
      break;
    }
  if (!first) {
    if (version) std::abort();
    return 0;
  }
  // Skips the seven characters of "cirrix ", so "cirrix 1.2.3" leaves "1.2.3" to parse.
  const auto parsed = ostrin::Version::parse(std::string_view(*first).substr(7));
  // An unreadable first match must give no version, even when a later "cirrix " line holds a good
  // one.
  if (version.has_value() != parsed.has_value()) std::abort();
  if (version && *version != *parsed) std::abort();
  return 0;
}
