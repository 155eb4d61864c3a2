// The main window's saved geometry: what is taken from the file, and where a saved position
// is kept only on a monitor that is there now.
#include "facility/gtk/window_geometry.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrin::gtk {
namespace {

const WindowEntry kEntry{.page = "index.html",
                         .title = "OSTRIN",
                         .width = 1280,
                         .height = 820,
                         .min_width = 960,
                         .min_height = 600};

// One 1920 x 1080 monitor, and a second to its right.
const std::vector<Area> kTwo = {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};

TEST(WindowGeometry, TheSavedSizeWhenItIsUsable) {
  const struct {
    const char* saved;  // none: no file
    int width, height;
    bool maximized;
  } cases[] = {
      {nullptr, 1280, 820, false},
      {R"({"width":1000,"height":700,"x":1,"y":1,"maximized":false})", 1000, 700, false},
      {R"({"width":1000,"height":700,"maximized":true})", 1000, 700, true},
      {R"({"width":300,"height":200})", 1280, 820, false},      // below the minimum
      {R"({"width":960,"height":600})", 960, 600, false},       // the minimum itself
      {R"({"width":2000000,"height":700})", 1280, 820, false},  // damaged
      {R"({"width":"1000","height":700})", 1280, 820, false},
      {R"({"width":1000.5,"height":700})", 1280, 820, false},
      {R"({"width":1000})", 1280, 820, false},
      {R"({"maximized":"yes"})", 1280, 820, false},
      {R"([1000,700])", 1280, 820, false},
      {"{not json", 1280, 820, false},
      {"", 1280, 820, false},
  };
  for (const auto& c : cases) {
    const auto saved = c.saved ? std::optional<std::string_view>(c.saved) : std::nullopt;
    const WindowGeometry geometry = restore_geometry(saved, kEntry, kTwo);
    EXPECT_EQ(geometry.width, c.width) << (c.saved ? c.saved : "none");
    EXPECT_EQ(geometry.height, c.height) << (c.saved ? c.saved : "none");
    EXPECT_EQ(geometry.maximized, c.maximized) << (c.saved ? c.saved : "none");
  }
}

TEST(WindowGeometry, APositionOnlyOnAMonitorThatIsThereAndTheWindowKeptOnIt) {
  const struct {
    int x, y;
    std::optional<std::pair<int, int>> position;  // none: the window system places it
  } cases[] = {
      {120, 80, std::pair{120, 80}},
      {0, 0, std::pair{0, 0}},
      {1919, 1079, std::pair{640, 260}},  // moved back so that 1280 x 820 fits
      {1000, 500, std::pair{640, 260}},
      {2000, 100, std::pair{2000, 100}},  // on the second monitor
      {4470, 1430, std::pair{3200, 620}},
      {4480, 100, std::nullopt},  // right of every monitor: one unplugged since
      {-10, 100, std::nullopt},
      {100, 1200, std::nullopt},  // below the first, beside the taller second
      {99999, 99999, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string saved = R"({"width":1280,"height":820,"x":)" + std::to_string(c.x) +
                              R"(,"y":)" + std::to_string(c.y) + "}";
    const WindowGeometry geometry = restore_geometry(saved, kEntry, kTwo);
    ASSERT_EQ(geometry.position.has_value(), c.position.has_value()) << saved;
    if (c.position) {
      EXPECT_EQ(geometry.position->x, c.position->first) << saved;
      EXPECT_EQ(geometry.position->y, c.position->second) << saved;
    }
  }
  // Without any monitor known, no saved position is taken.
  EXPECT_FALSE(restore_geometry(R"({"width":1280,"height":820,"x":1,"y":1})", kEntry, {}).position);
}

TEST(WindowGeometry, WhatIsSavedComesBack) {
  const WindowGeometry saved{1100, 720, Area{30, 40, 0, 0}, true};
  const std::string text = geometry_text(saved);
  const WindowGeometry back = restore_geometry(text, kEntry, kTwo);
  EXPECT_EQ(back.width, 1100);
  EXPECT_EQ(back.height, 720);
  ASSERT_TRUE(back.position);
  EXPECT_EQ(back.position->x, 30);
  EXPECT_EQ(back.position->y, 40);
  EXPECT_TRUE(back.maximized);
}

}  // namespace
}  // namespace ostrin::gtk
