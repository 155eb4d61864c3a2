// Small text helpers shared by modules.
#pragma once

#include <string>
#include <string_view>

namespace ostrin {

/// `bytes` as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// `text` (UTF-8) without the white space (Unicode White_Space) at its end.
std::string_view trim_end(std::string_view text);
/// `text` (UTF-8) without the white space at either end.
std::string_view trim(std::string_view text);

/// `text` without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim_ascii(std::string_view text);

}  // namespace ostrin
