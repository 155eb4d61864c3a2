// The main window's saved size, position and maximized state: read from and written to the
// geometry file's text. Pure functions; no display needed.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "facility/app.h"

namespace ostrin::gtk {

/// A rectangle on the screen, in logical pixels.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

struct WindowGeometry {
  int width = 0, height = 0;
  std::optional<Area> position;  // only x and y are used; none: the window system places it
  bool maximized = false;
};

/// The geometry to open `entry`'s window with: the saved size when `saved` holds one that is
/// at least the minimum (and sane), else the entry's; the saved position only when the
/// window's top-left corner lies on one of `monitors`, moved so that the window stays on that
/// monitor where it fits; the saved maximized state.
WindowGeometry restore_geometry(std::optional<std::string_view> saved, const WindowEntry& entry,
                                std::span<const Area> monitors);

/// The geometry file's text for `geometry` (a window without a position is saved at 0, 0).
std::string geometry_text(const WindowGeometry& geometry);

}  // namespace ostrin::gtk
