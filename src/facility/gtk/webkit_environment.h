// Switches WebKitGTK reads from the environment when it starts.
#pragma once

#include <filesystem>

namespace ostrin::gtk {

/// WebKitGTK's DMA-BUF renderer shows a blank window with the NVIDIA proprietary driver: sets
/// WEBKIT_DISABLE_DMABUF_RENDERER=1 when that driver is loaded on the system whose root folder
/// is `root` and the user has not set the variable; true when it did. Call before WebKit
/// starts, on the only thread.
bool turn_off_dmabuf_renderer(const std::filesystem::path& root);

/// WebKitGTK's memory pressure monitor reads /proc/meminfo and the cgroup files every 5 s in
/// this process, and each web process measures its memory every 30 s through
/// /proc/self/smaps: sets WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=1, which stops both, unless the
/// user has set the variable; true when it did. Call before WebKit starts, on the only thread.
bool turn_off_memory_pressure_monitor();

}  // namespace ostrin::gtk
