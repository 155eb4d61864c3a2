// webkit_floor: the least a GTK 3 window with one WebKitGTK view needs to show the startup
// page, for bench/window_bench.sh. It serves the three files of splash/ (read from the folder
// given as the first argument) through the custom URI scheme ostrin://localhost/, gives the
// page a stub of the shell's page API (`ostrin.invoke` resolving, `ostrin.Channel`) through a
// user script; given a third argument, the stub answers the page's "attach" with that event
// (JSON), so that the page shows what the shell's page shows. Like the shell, it paints its window
// (a CSS provider) and its view (webkit_web_view_set_background_color) in the page's background
// colour, the second argument, from the first frame on. It prints "first-request" when WebKit
// first asks for a file of the page and "load-finished" on WEBKIT_LOAD_FINISHED, and quits on
// SIGTERM or when its window is closed.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string splash_dir;

// The stub, with the event for "attach" (JSON, or null) in place of @EVENT@.
constexpr const char* kStub = R"js(globalThis.ostrin = {
  invoke: (command, args) => {
    const event = @EVENT@;
    if (command === "attach" && event) setTimeout(() => args.onEvent.onmessage(event));
    return Promise.resolve(null);
  },
  Channel: class Channel { constructor() { this.onmessage = null; } },
};)js";

std::string stub_script(const char* event) {
  std::string script = kStub;
  const std::string mark = "@EVENT@";
  script.replace(script.find(mark), mark.size(), event != nullptr ? event : "null");
  return script;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  static bool first = true;
  if (first) {
    first = false;
    std::puts("first-request");
    std::fflush(stdout);
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* type = nullptr;
  if (std::strcmp(path, "/index.html") == 0) type = "text/html";
  if (std::strcmp(path, "/splash.css") == 0) type = "text/css";
  if (std::strcmp(path, "/splash.js") == 0) type = "text/javascript";
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (type == nullptr) {
    error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not served: %s", path);
  } else if (g_file_get_contents((splash_dir + path).c_str(), &contents, &length, &error)) {
    GInputStream* stream = g_memory_input_stream_new_from_data(contents, length, g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), type);
    g_object_unref(stream);
    return;
  }
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::puts("load-finished");
  std::fflush(stdout);
}

// The window's background through a CSS provider, the view's through WebKit.
void paint_background(GtkWidget* window, GtkWidget* view, const char* colour) {
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = std::string("window { background-color: ") + colour + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  GdkRGBA background{};
  gdk_rgba_parse(&background, colour);
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
}

gboolean on_term(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GdkRGBA parsed{};
  if (argc < 3 || !gdk_rgba_parse(&parsed, argv[2])) {
    std::fprintf(stderr, "usage: webkit_floor SPLASH_DIR BACKGROUND_COLOUR [ATTACH_EVENT_JSON]\n");
    return 64;
  }
  splash_dir = argv[1];
  g_unix_signal_add(SIGTERM, on_term, nullptr);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "ostrin", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = stub_script(argc > 3 ? argv[3] : nullptr);
  WebKitUserScript* stub =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, stub);
  webkit_user_script_unref(stub);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "WebKitGTK floor");
  paint_background(window, view, argv[2]);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "ostrin://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
