// Small text helpers shared by modules.
#pragma once

#include <string>
#include <string_view>

namespace ostrin {

/// `bytes` as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ostrin
