// How the systems spell lists of folders, programs' file names and paths given as text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ostrin {

#ifdef _WIN32
inline constexpr char kPathListSeparator = ';';             // between the folders of PATH
inline constexpr std::string_view kProgramSuffix = ".exe";  // of an executable's file name
#else
inline constexpr char kPathListSeparator = ':';
inline constexpr std::string_view kProgramSuffix = "";
#endif

/// The path that UTF-8 `text` names. A path made from narrow text keeps its bytes on POSIX but
/// reads them in the ANSI code page on Windows, where `path::string()` gives UTF-8.
inline std::filesystem::path utf8_path(std::string_view text) {
#ifdef _WIN32
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
#else
  return std::filesystem::path(text);
#endif
}

}  // namespace ostrin
