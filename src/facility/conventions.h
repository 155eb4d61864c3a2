// How the systems spell lists of folders and programs' file names.
#pragma once

#include <string_view>

namespace ostrin {

#ifdef _WIN32
inline constexpr char kPathListSeparator = ';';             // between the folders of PATH
inline constexpr std::string_view kProgramSuffix = ".exe";  // of an executable's file name
#else
inline constexpr char kPathListSeparator = ':';
inline constexpr std::string_view kProgramSuffix = "";
#endif

}  // namespace ostrin
