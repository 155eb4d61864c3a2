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

}  // namespace ostrin::gtk
