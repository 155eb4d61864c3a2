// The application handle the concern modules use: the main window, the user-interface
// thread, the exit, dialogs and the opener. The GTK/WebKitGTK host implements it (under
// facility/gtk/); tests drive the modules through a fake. Every call may come from any
// thread unless it says otherwise.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrin {

class Host {
 public:
  virtual ~Host() = default;

  /// Whether the main window exists (it may have failed to build).
  virtual bool main_window_exists() const = 0;
  /// Asks the main window to load `url`. Error: WebKit's text, or that there is no window.
  virtual std::expected<void, std::string> navigate_main(const std::string& url) = 0;
  /// Un-minimises, shows and focuses the main window; failures are ignored, nothing happens
  /// without a main window.
  virtual void bring_main_to_front() = 0;

  /// Runs `work` on the user-interface thread, later (never inline).
  virtual void run_on_ui(std::function<void()> work) = 0;
  /// Ends the application with `code` (the run loop's Exit follows).
  virtual void exit(int code) = 0;

  /// A question modal to the main window; `answer` gets the index of the chosen button, or
  /// none when the dialog was dismissed, on the user-interface thread.
  virtual void ask(std::string title, std::string text, std::vector<std::string> buttons,
                   std::function<void(std::optional<std::size_t>)> answer) = 0;
  /// A message modal to the main window with one button.
  virtual void tell(std::string title, std::string text) = 0;

  /// Opens `url` with the system's handler without blocking; `done` gets the outcome later on
  /// the user-interface thread. Error: the system's text.
  virtual void open_url(const std::string& url,
                        std::function<void(std::expected<void, std::string>)> done) = 0;
  /// Shows `file` selected in its folder, else opens the folder, without blocking; `done`
  /// gets the outcome later on the user-interface thread. Error: the system's text.
  /// User-interface thread only.
  virtual void reveal_file(const std::filesystem::path& file,
                           std::function<void(std::expected<void, std::string>)> done) = 0;
};

}  // namespace ostrin
