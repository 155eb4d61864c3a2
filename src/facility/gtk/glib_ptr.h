// Owners for GLib handles, and the one way work reaches the user-interface thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <glib-object.h>

namespace ostrin::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const noexcept {
    if (object != nullptr) g_object_unref(object);
  }
};
/// A reference to a GObject, released with it.
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GChars = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
  void operator()(GError* error) const noexcept {
    if (error != nullptr) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

/// The error's message, or a fixed text when there is none.
std::string error_text(const GError* error);

/// Runs `work` later on the thread of the default main context (the user-interface thread),
/// from any thread. Work posted after the loop has ended never runs.
void post_to_ui(std::function<void()> work);

}  // namespace ostrin::gtk
