// The trusted-comment version rule on any comment and version (split at the first NUL): an
// accepted version is a whole word of the comment, and the comment names no other version.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "facility/updater.h"

namespace {

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view comment = input.substr(0, nul);
  const std::string_view version = nul == input.npos ? "1.9.1" : input.substr(nul + 1);
  if (!ostrin::updater::check_signed_version(comment, version)) return 0;
  const std::string word = "version:" + std::string(version);
  bool found = false;
  for (std::size_t at = comment.find("version:"); at != comment.npos;
       at = comment.find("version:", at + 1)) {
    const bool starts = at == 0 || is_space(comment[at - 1]);
    if (!starts) continue;
    std::size_t end = at;
    while (end < comment.size() && !is_space(comment[end]))
      ++end;
    if (comment.substr(at, end - at) != word) std::abort();  // another version stated
    found = true;
  }
  if (!found) std::abort();
  // The version itself holds no white space: it could not be one word otherwise.
  for (char c : version)
    if (is_space(c)) std::abort();
  return 0;
}
