// Settings the web engine reads from the environment before it starts.
#pragma once

#include <filesystem>

namespace ostrin::gtk {

/// Whether the NVIDIA proprietary driver is loaded on the system whose root folder is `root`.
bool nvidia_driver_loaded(const std::filesystem::path& root);

/// WebKitGTK's DMA-BUF renderer shows a blank window with that driver: sets
/// WEBKIT_DISABLE_DMABUF_RENDERER=1 when the driver is loaded and the user has not set the
/// variable; true when it did. Call before the engine starts, on the only thread.
bool turn_off_dmabuf_renderer(const std::filesystem::path& root);

/// WebKitGTK's memory pressure monitor reads /proc/meminfo and the cgroup files every 5 s in
/// this process, and each web process measures its memory every 30 s through
/// /proc/self/smaps: sets WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=1, which stops both, unless the
/// user has set the variable; true when it did. Call before the engine starts, on the only
/// thread.
bool turn_off_memory_pressure_monitor();

}  // namespace ostrin::gtk
