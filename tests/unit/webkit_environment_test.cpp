// WebKit's environment switches: the DMA-BUF renderer off under the NVIDIA driver and the memory
// pressure monitor off, unless the user said otherwise.
#include "facility/gtk/webkit_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/support.h"

namespace ostrin::gtk {
namespace {

constexpr const char* kVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";

TEST(WebKitEnvironment, DmabufRendererOffOnlyForTheNvidiaDriverAndNeverOverTheUsersSetting) {
  const struct {
    const char* driver_file;  // under the fake root; empty: none
    const char* user_value;   // none: unset
    bool turned_off;
    const char* value_after;
  } cases[] = {
      {"", nullptr, false, nullptr},
      {"proc/driver/nvidia/version", nullptr, true, "1"},
      {"sys/module/nvidia/version", nullptr, true, "1"},
      {"proc/driver/nvidia/version", "0", false, "0"},
      {"proc/driver/nvidia/version", "", false, ""},
      {"sys/module/nouveau/version", nullptr, false, nullptr},
  };
  for (const auto& c : cases) {
    const test::TempDir root;
    if (*c.driver_file != '\0') {
      std::filesystem::create_directories((root / c.driver_file).parent_path());
      test::write_file(root / c.driver_file, "x");
    }
    if (c.user_value != nullptr)
      ::setenv(kVariable, c.user_value, 1);
    else
      ::unsetenv(kVariable);
    EXPECT_EQ(turn_off_dmabuf_renderer(root.path()), c.turned_off) << c.driver_file;
    const char* after = std::getenv(kVariable);
    if (c.value_after == nullptr)
      EXPECT_EQ(after, nullptr) << c.driver_file;
    else
      EXPECT_STREQ(after, c.value_after) << c.driver_file;
  }
  ::unsetenv(kVariable);
}

TEST(WebKitEnvironment, MemoryPressureMonitorOffUnlessTheUserSetTheVariable) {
  constexpr const char* kMonitor = "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR";
  const struct {
    const char* user_value;  // none: unset
    bool turned_off;
    const char* value_after;
  } cases[] = {
      {nullptr, true, "1"},
      {"0", false, "0"},
      {"", false, ""},
      {"1", false, "1"},
  };
  for (const auto& c : cases) {
    const std::string label = c.user_value != nullptr ? c.user_value : "(unset)";
    if (c.user_value != nullptr)
      ::setenv(kMonitor, c.user_value, 1);
    else
      ::unsetenv(kMonitor);
    EXPECT_EQ(turn_off_memory_pressure_monitor(), c.turned_off) << label;
    EXPECT_STREQ(std::getenv(kMonitor), c.value_after) << label;
  }
  ::unsetenv(kMonitor);
}

}  // namespace
}  // namespace ostrin::gtk
