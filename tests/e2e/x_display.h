// The test's X display, seen as a user would: windows by title, their geometry and pixels,
// and the close button.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct _XDisplay;

namespace ostrin::test {

struct ShownWindow {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;  // position on the screen, inner size
};

class XDisplay {
 public:
  XDisplay();  // the display named by DISPLAY
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  /// The mapped top-level window titled `title`, waiting up to `limit` for it.
  std::optional<ShownWindow> wait_for(const std::string& title, std::chrono::milliseconds limit);
  /// Its geometry now.
  std::optional<ShownWindow> geometry(unsigned long id);
  /// What the close button does: asks the window to close (WM_DELETE_WINDOW).
  void request_close(unsigned long id);
  /// How many pixels of the window are within `tolerance` (per channel) of `rgb` (0xRRGGBB).
  std::size_t count_colour(const ShownWindow& window, std::uint32_t rgb, int tolerance);
  /// Waits up to `limit` until at least `at_least` such pixels show.
  bool wait_for_colour(const ShownWindow& window, std::uint32_t rgb, int tolerance,
                       std::size_t at_least, std::chrono::milliseconds limit);

 private:
  ::_XDisplay* display_ = nullptr;
};

}  // namespace ostrin::test
