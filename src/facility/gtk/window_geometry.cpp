/*
 * Turns saved JSON text into a window geometry and back. Restoring starts from the entry's size
 * and replaces size, position and maximized state independently, so one bad field does not discard
 * the others. The size is settled before the position, because fitting the window on a monitor
 * needs it.
 */
#include "facility/gtk/window_geometry.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace ostrin::gtk {
namespace {

constexpr int kLargest = 100000;  // no screen is this large: a damaged file

std::optional<int> number(const nlohmann::json& state, const char* key) {
  const auto found = state.find(key);
  if (found == state.end() || !found->is_number_integer()) return std::nullopt;
  // Both bounds are exclusive: 99999 passes, 100000 does not.
  const auto value = found->get<long long>();
  if (value <= -kLargest || value >= kLargest) return std::nullopt;
  return static_cast<int>(value);
}

// The right and bottom edges are outside: a monitor at x 0 with width 1920 holds 1919, while 1920
// falls to a neighbour.
bool contains(const Area& monitor, int x, int y) {
  return x >= monitor.x && y >= monitor.y && x < monitor.x + monitor.width &&
         y < monitor.y + monitor.height;
}

// Moved left and up so the window fits on `monitor`, never past its top-left corner.
int clamp_into(int at, int size, int start, int length) {
  // On a monitor from 0 to 1920, a window 800 wide at 1500 moves to 1120. One 2000 wide would get
  // -80, so the outer max puts it at 0.
  return std::max(start, std::min(at, start + length - size));
}

}  // namespace

WindowGeometry restore_geometry(std::optional<std::string_view> saved, const WindowEntry& entry,
                                std::span<const Area> monitors) {
  WindowGeometry geometry{entry.width, entry.height, std::nullopt, false};
  if (!saved) return geometry;
  // Without exceptions, malformed text yields a discarded value, which is no object and so gives
  // the defaults.
  const auto state = nlohmann::json::parse(*saved, nullptr, false);
  if (!state.is_object()) return geometry;
  if (auto w = number(state, "width"), h = number(state, "height");
      w && h && *w >= entry.min_width && *h >= entry.min_height) {
    geometry.width = *w;
    geometry.height = *h;
  }
  if (auto x = number(state, "x"), y = number(state, "y"); x && y) {
    const auto on =
        std::ranges::find_if(monitors, [&](const Area& m) { return contains(m, *x, *y); });
    if (on != monitors.end())
      geometry.position = Area{clamp_into(*x, geometry.width, on->x, on->width),
                               clamp_into(*y, geometry.height, on->y, on->height), 0, 0};
  }
  const auto maximized = state.find("maximized");
  geometry.maximized = maximized != state.end() && *maximized == true;
  return geometry;
}

std::string geometry_text(const WindowGeometry& geometry) {
  const Area at = geometry.position.value_or(Area{});
  return nlohmann::json{{"width", geometry.width},
                        {"height", geometry.height},
                        {"x", at.x},
                        {"y", at.y},
                        {"maximized", geometry.maximized}}
      .dump();
}

}  // namespace ostrin::gtk
