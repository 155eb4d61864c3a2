// The test's X display, seen as a user would: windows by title, their geometry, pixels, class
// and icon, and the close button.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct _XDisplay;

namespace ostrin::test {

struct ShownWindow {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;  // position on the screen, inner size
};

/// One image of a window's icon (_NET_WM_ICON): pixels as 0xAARRGGBB, row by row.
struct WindowIcon {
  int width = 0, height = 0;
  std::vector<std::uint32_t> argb;
};

class XDisplay {
 public:
  XDisplay();  // the display named by DISPLAY
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  /// The mapped top-level window titled `title`, waiting up to `limit` for it.
  std::optional<ShownWindow> wait_for(const std::string& title, std::chrono::milliseconds limit);
  /// A mapped top-level window titled `title` other than `except` (a dialog of that window),
  /// waiting up to `limit` for it.
  std::optional<ShownWindow> wait_for_other(const std::string& title, unsigned long except,
                                            std::chrono::milliseconds limit);
  /// Every mapped top-level window titled `title` now.
  std::vector<ShownWindow> all_titled(const std::string& title);
  /// Its geometry now.
  std::optional<ShownWindow> geometry(unsigned long id);
  /// Its WM_CLASS: instance name, then class; none when it has none.
  std::optional<std::pair<std::string, std::string>> wm_class(unsigned long id);
  /// The icons it offers the window manager, as it lists them.
  std::vector<WindowIcon> icons(unsigned long id);
  /// What the close button does: asks the window to close (WM_DELETE_WINDOW).
  void request_close(unsigned long id);
  /// How many pixels of the window are within `tolerance` (per channel) of `rgb` (0xRRGGBB).
  std::size_t count_colour(const ShownWindow& window, std::uint32_t rgb, int tolerance);
  /// Waits up to `limit` for a button filled with `rgb`: a solid patch of that colour, wider
  /// than tall and of a button's height, found in the same place by two scans in a row (so it
  /// is painted, not still fading in). Its centre in screen coordinates.
  std::optional<std::pair<int, int>> wait_for_button(const ShownWindow& window, std::uint32_t rgb,
                                                     std::chrono::milliseconds limit);
  /// A click of the first mouse button at (x, y) on the screen.
  void click(int x, int y);
  /// The keyboard focus to `window`, then a press of the key named `key` ("Return"), with the
  /// modifiers before it held ("Alt_L+a").
  void press_key(const ShownWindow& window, const std::string& key);
  /// What the window shows now, as a PNG file. Whether it was written.
  bool save_png(const ShownWindow& window, const std::filesystem::path& file);
  /// Waits up to `limit` until at least `at_least` such pixels show.
  bool wait_for_colour(const ShownWindow& window, std::uint32_t rgb, int tolerance,
                       std::size_t at_least, std::chrono::milliseconds limit);

 private:
  std::optional<std::pair<int, int>> find_button(const ShownWindow& window, std::uint32_t rgb);
  void for_each_pixel(const ShownWindow& window, std::uint32_t rgb, int tolerance,
                      const std::function<void(int x, int y)>& found);
  ::_XDisplay* display_ = nullptr;
};

}  // namespace ostrin::test
