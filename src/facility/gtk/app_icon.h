// How the desktop names and shows the application: the class of its windows and their icon,
// both the application identifier, as its desktop entry states them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ostrin::gtk {

/// Names the program after `identifier` (the instance part of WM_CLASS). Before GTK starts,
/// on the only thread.
void name_program(const std::string& identifier);

/// Where the windows' icon came from.
enum class IconSource { Theme, Drawn };

/// The class of every window (WM_CLASS's class part, which GTK's start sets to the program's
/// name capitalised) and its icon: the icon theme's `identifier`, else `pngs`, the icon drawn
/// at the desktop's usual sizes; an error when neither is there. User-interface thread, once
/// GTK has started, before any window. It logs nothing: the log may not be installed yet.
std::expected<IconSource, std::string> set_class_and_icon(
    const std::string& identifier, const std::vector<std::string_view>& pngs);

}  // namespace ostrin::gtk
