/*
 * Gives the program its name and its windows their class and default icon. An icon the theme has
 * under the identifier wins and is set by name alone; otherwise the embedded PNGs are decoded and
 * handed to GTK as a list of sizes. Errors are returned as text for the caller to report.
 */
#include "facility/gtk/app_icon.h"

#include <expected>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include "facility/glib.h"

namespace ostrin::gtk {
namespace {

// One PNG, decoded by GDK's built-in PNG loader.
std::expected<GRef<GdkPixbuf>, std::string> decode(std::string_view png) {
  GError* raw = nullptr;
  GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_mime_type("image/png", &raw));
  if (!loader) return std::unexpected(error_text(GErrorPtr(raw).get()));
  const auto* bytes = reinterpret_cast<const guchar*>(png.data());
  // A write that fails closes the loader itself.
  if (!gdk_pixbuf_loader_write(loader.get(), bytes, png.size(), &raw) ||
      !gdk_pixbuf_loader_close(loader.get(), &raw))
    return std::unexpected(error_text(GErrorPtr(raw).get()));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  // The loader can close without an error and still have no image to give.
  if (pixbuf == nullptr) return std::unexpected(std::string("no image"));
  // The loader owns the pixbuf and is released on return, so the caller gets a reference of its
  // own.
  return GRef<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf)));
}

}  // namespace

void name_program(const std::string& identifier) {
  g_set_prgname(identifier.c_str());
}

std::expected<IconSource, std::string> set_class_and_icon(
    const std::string& identifier, const std::vector<std::string_view>& pngs) {
  gdk_set_program_class(identifier.c_str());
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), identifier.c_str())) {
    gtk_window_set_default_icon_name(identifier.c_str());
    return IconSource::Theme;
  }
  if (pngs.empty()) return std::unexpected(std::string("no icon images"));
  std::vector<GRef<GdkPixbuf>> drawn;
  for (std::string_view png : pngs) {
    auto pixbuf = decode(png);
    // One image that cannot be decoded fails the whole set; no default icon is set then, and those
    // already decoded are released.
    if (!pixbuf) return std::unexpected(pixbuf.error());
    drawn.push_back(std::move(*pixbuf));
  }
  GList* icons = nullptr;  // borrows the pixbufs; GTK takes references of its own
  for (const auto& pixbuf : drawn)
    icons = g_list_append(icons, pixbuf.get());
  gtk_window_set_default_icon_list(icons);
  g_list_free(icons);
  return IconSource::Drawn;
}

}  // namespace ostrin::gtk
