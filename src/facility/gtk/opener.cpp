/*
 * Opens addresses and reveals files through chained asynchronous GIO calls, a heap-held Reveal
 * carrying the caller's callback from step to step. reveal passes through on_bus and on_shown, and
 * falls back to open_folder when the bus, the file's URI or the call fails; open_folder and
 * open_uri share launch and on_launched. The last step calls finish.
 */
#include "facility/gtk/opener.h"

#include <memory>

#include <gio/gio.h>

#include "facility/glib.h"
#include "facility/logging.h"

namespace ostrin::gtk {
namespace {

// Past this wait the call fails and on_shown opens the folder instead.
constexpr int kShowItemsTimeoutMs = 2000;

// One opening or reveal on its way through the asynchronous calls; each step owns it and hands
// it on.
struct Reveal {
  std::filesystem::path file;  // empty when an address is opened
  Done done;
  void finish(std::expected<void, std::string> outcome) {
    guarded("opener done", [&] { done(std::move(outcome)); });
  }
};
using RevealPtr = std::unique_ptr<Reveal>;

void on_launched(GObject*, GAsyncResult* result, gpointer data) noexcept {
  RevealPtr reveal(static_cast<Reveal*>(data));
  GError* raw = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &raw)) return reveal->finish({});
  const GErrorPtr error(raw);
  reveal->finish(std::unexpected(error_text(error.get())));
}

void launch(const char* uri, RevealPtr reveal) {
  g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, on_launched, reveal.release());
}

void open_folder(RevealPtr reveal) {
  GChars folder(g_filename_to_uri(reveal->file.parent_path().c_str(), nullptr, nullptr));
  if (!folder) return reveal->finish(std::unexpected("not a file path: " + reveal->file.string()));
  launch(folder.get(), std::move(reveal));
}

void on_shown(GObject* bus, GAsyncResult* result, gpointer data) noexcept {
  RevealPtr reveal(static_cast<Reveal*>(data));
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw));
  if (reply) return reveal->finish({});
  GErrorPtr error(raw);
  // This callback is noexcept, so a throw while logging would end the process before the fallback
  // ran.
  guarded("show items failed", [&] {
    log::warn("ostrin::window", "reveal.show_items_failed error={}", error_text(error.get()));
  });
  open_folder(std::move(reveal));
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) noexcept {
  RevealPtr reveal(static_cast<Reveal*>(data));
  GRef<GDBusConnection> bus(g_bus_get_finish(result, nullptr));
  GChars uri(g_filename_to_uri(reveal->file.c_str(), nullptr, nullptr));
  if (!bus || !uri) return open_folder(std::move(reveal));
  const char* uris[] = {uri.get(), nullptr};
  // The pending call keeps its own reference to the connection, and the variant copies uris, so
  // both locals may go on return.
  g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         kShowItemsTimeoutMs, nullptr, on_shown, reveal.release());
}

}  // namespace

void open_uri(const std::string& url, Done done) {
  launch(url.c_str(), std::make_unique<Reveal>(Reveal{{}, std::move(done)}));
}

void reveal(const std::filesystem::path& file, Done done) {
  auto pending = std::make_unique<Reveal>(Reveal{file, std::move(done)});
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, pending.release());
}

}  // namespace ostrin::gtk
