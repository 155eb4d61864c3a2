// The GLib toolkit of the facilities and the GTK host: owners for GLib handles, the text of a
// GError, and bodies run at a boundary into C code, where nothing may be thrown.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <glib-object.h>

namespace ostrin {

/// Releases a handle (never null) with `release`.
template <auto release>
struct Release {
  template <class T>
  void operator()(T* handle) const noexcept {
    release(handle);
  }
};

/// A reference to a GObject, released with it.
template <class T>
using GRef = std::unique_ptr<T, Release<g_object_unref>>;
using GChars = std::unique_ptr<gchar, Release<g_free>>;
using GVariantPtr = std::unique_ptr<GVariant, Release<g_variant_unref>>;
using GErrorPtr = std::unique_ptr<GError, Release<g_error_free>>;
using GBytesPtr = std::unique_ptr<GBytes, Release<g_bytes_unref>>;
using GMainContextPtr = std::unique_ptr<GMainContext, Release<g_main_context_unref>>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, Release<g_main_loop_unref>>;

/// A source attached to a main context: destroyed (it never fires again) and released.
struct GSourceEnd {
  void operator()(GSource* source) const noexcept {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
using GSourcePtr = std::unique_ptr<GSource, GSourceEnd>;

/// The error's message, or a fixed text when there is none.
std::string error_text(const GError* error);

/// Logs Error "{area}.callback_failed where={where} error={what}" for the exception being
/// handled.
void report_escaped(std::string_view area, std::string_view where) noexcept;

/// Runs `body` at a boundary into C code: what escapes is logged as the user interface's.
template <class F>
void guarded(std::string_view where, F&& body) noexcept {
  try {
    body();
  } catch (...) {
    report_escaped("ui", where);
  }
}

/// The same for a body with a result; `fallback` when it throws.
template <class F, class R>
R guarded(std::string_view where, F&& body, R fallback) noexcept {
  try {
    return body();
  } catch (...) {
    report_escaped("ui", where);
  }
  return fallback;
}

}  // namespace ostrin
