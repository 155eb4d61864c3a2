// Owners for GLib handles, and the one way work reaches the user-interface thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

struct GVariantUnref {
  void operator()(GVariant* value) const noexcept {
    if (value != nullptr) g_variant_unref(value);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GErrorFree {
  void operator()(GError* error) const noexcept {
    if (error != nullptr) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

/// The error's message, or a fixed text when there is none.
std::string error_text(const GError* error);

/// Logs Error "ui.callback_failed where={where} error={what}" for the exception being handled.
void report_escaped(std::string_view where) noexcept;

/// Runs `body` at a boundary into C code, where nothing may be thrown: what escapes is logged.
template <class F>
void guarded(std::string_view where, F&& body) noexcept {
  try {
    body();
  } catch (...) {
    report_escaped(where);
  }
}

/// The same for a body with a result; `fallback` when it throws.
template <class F, class R>
R guarded(std::string_view where, F&& body, R fallback) noexcept {
  try {
    return body();
  } catch (...) {
    report_escaped(where);
  }
  return fallback;
}

/// Runs `work` later on the thread of the default main context (the user-interface thread),
/// from any thread. Work posted after the loop has ended never runs.
void post_to_ui(std::function<void()> work);

}  // namespace ostrin::gtk
