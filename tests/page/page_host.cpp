/*
 * Serves the startup page's three files over a custom scheme and drives them in a WebKitGTK view,
 * where an injected script takes the place of the host's API and records its calls. A PageContext
 * has to be constructed first, because each PageHost picks up the web context through a static
 * pointer. Work in the page is asynchronous: run starts a script, then spin turns the main context
 * until a static callback has filled in the shared Call. Load errors and the end of the web
 * process are kept in failure_, which ends a wait early and makes later runs report it and return
 * null.
 */
#include "page/page_host.h"

#include <libsoup/soup.h>

#include "splash_csp.h"

#include <cstdio>
#include <string>

namespace ostrin::test::page {

namespace {

// g_error_free must not be given null; unique_ptr skips its deleter for a null pointer, so an
// ErrorPtr may be empty.
struct GErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// For memory that GLib allocated, which has to go back through g_free and not through delete.
struct GFree {
  void operator()(gpointer p) const noexcept { g_free(p); }
};
using CharPtr = std::unique_ptr<char, GFree>;

// A user script is a reference-counted boxed type and not a GObject, so GObjectUnref cannot
// release it.
struct UserScriptUnref {
  void operator()(WebKitUserScript* script) const noexcept { webkit_user_script_unref(script); }
};

// Host and path have to agree with what PageContext::serve accepts, or the load ends in a
// not-found error.
constexpr const char* kPageUri = "ostrin://localhost/index.html";

// The host's page API as the page sees it, recording instead of doing. Replaced: @REJECTED@.
constexpr std::string_view kStub = R"JS((() => {
  const rejected = new Set(@REJECTED@);
  const stub = {
    calls: [],
    channels: [],
    attached: null,
    // The calls as plain data; a channel argument reads {channel: <index>}.
    describe() {
      return this.calls.map(({ command, args }) => ({
        command,
        args: args === undefined ? null : JSON.parse(JSON.stringify(args, (key, value) =>
            value instanceof Channel ? { channel: this.channels.indexOf(value) } : value)),
      }));
    },
    send(message) {
      if (!this.attached || typeof this.attached.onmessage !== "function")
        throw new Error("no channel attached");
      this.attached.onmessage(message);
    },
  };
  class Channel {
    constructor() {
      this.onmessage = null;
      stub.channels.push(this);
    }
  }
  Object.defineProperty(globalThis, "__stub", { value: stub });
  globalThis.ostrin = {
    invoke(command, args) {
      stub.calls.push({ command, args });
      if (command === "attach") stub.attached = args?.onEvent ?? null;
      return rejected.has(command) ? Promise.reject(new Error(`${command} refused`))
                                   : Promise.resolve(null);
    },
    Channel,
  };
})();)JS";

// Puts the rejected commands into the script as a JSON array, which is also a JavaScript literal:
// {"retry"} becomes new Set(["retry"]), and an empty list becomes new Set([]), which rejects
// nothing.
std::string stub_source(const StubOptions& options) {
  std::string source(kStub);
  const std::string marker = "@REJECTED@";
  source.replace(source.find(marker), marker.size(), nlohmann::json(options.rejected).dump());
  return source;
}

// One call into the page; shared with its callback, which may come after a timed-out wait.
struct Call {
  // Set last by on_finished, after either result or error has been filled in.
  bool done = false;
  std::string result;  // JSON text
  // Empty means the script succeeded and result can be parsed.
  std::string error;
};

// One-shot timer callback: returning G_SOURCE_REMOVE destroys the source, so spin must not remove
// it a second time.
gboolean raise_flag(gpointer flag) noexcept {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

PageContext* PageContext::current_ = nullptr;

// Without a display the constructor returns early, leaving context_ null and current_ unset;
// ready() then gives false and main stops before a PageHost is built.
PageContext::PageContext(int* argc, char*** argv) {
  if (!gtk_init_check(argc, argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return;
  }
  // An ephemeral context keeps website data in memory, so nothing stored by one run of the program
  // reaches the next.
  context_.reset(webkit_web_context_new_ephemeral());
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_.get(), "ostrin", &PageContext::serve, nullptr,
                                         nullptr);
  current_ = this;
}

// The static pointer is cleared before the member context_ is released, so context() cannot hand
// out a dying object.
PageContext::~PageContext() {
  current_ = nullptr;
}

WebKitWebContext* PageContext::context() {
  return current_ != nullptr ? current_->context_.get() : nullptr;
}

// Answers a request with a file only if its path equals a table entry, which also supplies the
// content type. Every branch finishes the request exactly once, be it with a response, the read
// error or not-found.
void PageContext::serve(WebKitURISchemeRequest* request, gpointer) noexcept {
  struct File {
    std::string_view path;
    const char* type;
  };
  static constexpr File kFiles[] = {
      {"/index.html", "text/html"}, {"/splash.css", "text/css"}, {"/splash.js", "text/javascript"}};
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  for (const File& file : kFiles) {
    if (!uri.starts_with("ostrin://localhost/") || path != file.path) continue;
    const std::string name = std::string(OSTRIN_SPLASH_DIR) + std::string(path);
    gchar* contents = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(name.c_str(), &contents, &length, &error)) {
      // On failure contents stays null and only the error needs freeing.
      const ErrorPtr owned(error);
      webkit_uri_scheme_request_finish_error(request, owned.get());
      return;
    }
    // The bytes take over contents, so it is not freed here. The stream holds its own reference to
    // them, which is why the local one can be dropped right after.
    GBytes* bytes = g_bytes_new_take(contents, length);
    const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    // With the shell's own content security policy, as the shell serves them.
    const GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(length)));
    webkit_uri_scheme_response_set_content_type(response.get(), file.type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kSplashCsp);
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes it
    webkit_uri_scheme_request_finish_with_response(request, response.get());
    return;
  }
  const ErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not served: %.*s",
                                   static_cast<int>(uri.size()), uri.data()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// Builds the view around a content manager that already holds the stub, then shows it in a window.
// Nothing is loaded until load() is called.
PageHost::PageHost(const StubOptions& options) {
  const GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  const std::string source = stub_source(options);
  // Injection at document start puts globalThis.ostrin in place before the page's own scripts run;
  // later, the attach call made on load would find no API.
  const std::unique_ptr<WebKitUserScript, UserScriptUnref> stub(
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), stub.get());

  // Both properties can only be given at construction, hence g_object_new with the context and the
  // content manager together.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", PageContext::context(),
                                       "user-content-manager", content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The page's console.error lands in the test output.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  // The handlers get a bare pointer to this host, so the destructor has to disconnect them.
  g_signal_connect(view_, "load-changed", G_CALLBACK(&PageHost::on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&PageHost::on_load_failed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&PageHost::on_terminated), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
  // The container takes over the view's floating reference; view_ is only borrowed from here on.
  // Showing the window also gives the view the GdkWindow that press_key needs.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
}

// Signals are disconnected first, because destroying the window takes the view down with it and a
// late signal would reach a half-destroyed host.
PageHost::~PageHost() {
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(window_);
}

// Builds a press and a release event and hands them straight to the view. The web process handles
// them later, so a caller has to wait for the effect, for instance with wait_until.
void PageHost::press_key(guint keyval) {
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(view_));
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
  // A key value absent from the current keymap gives a count of 0 and keycode 0; keyval is still
  // set on the event.
  const guint16 code = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
  g_free(keys);
  for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free drops a reference to the window, so the event needs one of its own.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(view_))));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.hardware_keycode = code;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_widget_event(GTK_WIDGET(view_), event);
    gdk_event_free(event);
  }
}

void PageHost::zoom_text(double level) {
  webkit_settings_set_zoom_text_only(webkit_web_view_get_settings(view_), TRUE);
  webkit_web_view_set_zoom_level(view_, level);
}

// A load that fails also reaches the finished state, so failure_ is looked at before the outcome
// of the wait. The attach call may come after the load has finished and gets its own wait.
testing::AssertionResult PageHost::load() {
  webkit_web_view_load_uri(view_, kPageUri);
  const bool settled = spin([this] { return loaded_ || !failure_.empty(); }, kWaitLimit);
  if (!failure_.empty()) return testing::AssertionFailure() << failure_;
  if (!settled) return testing::AssertionFailure() << kPageUri << " did not load in time";
  return wait_until("__stub.calls.some((call) => call.command === 'attach')");
}

nlohmann::json PageHost::run(std::string_view body, const nlohmann::ordered_json& input) {
  if (!failure_.empty()) {
    ADD_FAILURE() << failure_;
    return nullptr;
  }
  // The value travels as text both ways: input arrives as the argument __input, so it needs no
  // escaping in the source, and the result is stringified. A body of "return 2;" gives the text 2,
  // and one without a return gives null.
  const std::string function = "const input = JSON.parse(__input);\nreturn (async () => {\n" +
                               std::string(body) +
                               "\n})().then((value) => JSON.stringify(value ?? null));";
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "__input", g_variant_new_string(input.dump().c_str()));
  const auto call = std::make_shared<Call>();
  const GObjectPtr<GCancellable> cancel(g_cancellable_new());
  // The null world name selects the main world, where __stub lives. The callback gets its own
  // heap-allocated shared_ptr, which on_finished deletes.
  webkit_web_view_call_async_javascript_function(
      view_, function.c_str(), static_cast<gssize>(function.size()),
      g_variant_builder_end(&arguments), nullptr, nullptr, cancel.get(), &PageHost::on_finished,
      new std::shared_ptr<Call>(call));
  if (!spin([&] { return call->done || !failure_.empty(); }, kWaitLimit)) {
    // The callback still comes after a cancel, when this frame is gone; its copy of the shared_ptr
    // keeps the Call alive until then.
    g_cancellable_cancel(cancel.get());
    ADD_FAILURE() << (failure_.empty() ? "no answer from the page in time to:\n" + function
                                       : failure_);
    return nullptr;
  }
  if (!call->error.empty()) {
    ADD_FAILURE() << "the page threw: " << call->error << "\nrunning:\n" << function;
    return nullptr;
  }
  return nlohmann::json::parse(call->result);
}

// The stub throws if no channel is attached, and run reports that as a test failure.
void PageHost::send(const nlohmann::ordered_json& event, bool as_object) {
  run(as_object ? "__stub.send(input);" : "__stub.send(JSON.stringify(input));", event);
}

// Polls inside the page every 20 ms for up to 19000 ms, so one call to run covers the whole wait.
// The text is pasted into an if and must be a single expression; one that throws ends the wait at
// once.
testing::AssertionResult PageHost::wait_until(std::string_view expression) {
  // The page gives up a second before the host does, so a miss reads as false.
  const nlohmann::json met =
      run("const deadline = Date.now() + input;\n"
          "for (;;) {\n"
          "  if (" +
              std::string(expression) +
              ") return true;\n"
              "  if (Date.now() > deadline) return false;\n"
              "  await new Promise((resolve) => setTimeout(resolve, 20));\n"
              "}",
          (kWaitLimit - std::chrono::seconds(1)).count());
  // After a failed run this is null, which compares unequal to true and so counts as a miss.
  if (met == true) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "never true in the page: " << expression;
}

// Each iteration blocks until some source is ready; the timer guarantees a wake-up at the limit
// even if the page stays silent.
bool PageHost::spin(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  bool late = false;
  const guint timer = g_timeout_add(static_cast<guint>(limit.count()), &raise_flag, &late);
  while (!done() && !late)
    g_main_context_iteration(nullptr, TRUE);
  // The timer points at a local variable, so an unfired one must be gone before this returns.
  if (!late) g_source_remove(timer);
  // Asked once more, so that an answer arriving together with the timeout still counts.
  return done();
}

// Earlier stages of a load are ignored. The flag is not cleared again, so load() is meant for one
// use per host.
void PageHost::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) noexcept {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<PageHost*>(self)->loaded_ = true;
}

// FALSE leaves the signal unhandled, and WebKit goes on with its default handling of the failure.
gboolean PageHost::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                  gpointer self) noexcept {
  auto* host = static_cast<PageHost*>(self);
  host->failure_ = std::string("cannot load ") + uri + ": " + error->message;
  return FALSE;
}

void PageHost::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                             gpointer self) noexcept {
  static_cast<PageHost*>(self)->failure_ =
      "the web process ended (reason " + std::to_string(static_cast<int>(reason)) + ")";
}

// Takes no PageHost, only the Call, so it can also run after the wait for it was given up. The
// unique_ptr frees the heap copy of the shared_ptr on every path.
void PageHost::on_finished(GObject* view, GAsyncResult* result, gpointer call) noexcept {
  const std::unique_ptr<std::shared_ptr<Call>> owned(static_cast<std::shared_ptr<Call>*>(call));
  Call& state = **owned;
  GError* error = nullptr;
  const GObjectPtr<JSCValue> value(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error));
  // Set when the script threw, when its promise rejected or when the call was cancelled.
  if (error != nullptr) {
    const ErrorPtr owned_error(error);
    state.error = owned_error->message;
  } else if (value == nullptr || !jsc_value_is_string(value.get())) {
    state.error = "the answer is not JSON text";
  } else {
    const CharPtr text(jsc_value_to_string(value.get()));
    state.result = text.get();
  }
  state.done = true;
}

}  // namespace ostrin::test::page
