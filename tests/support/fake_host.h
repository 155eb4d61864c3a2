// A host without a display for the modules' tests: it records what the modules ask of it,
// runs posted work when the test says so, and answers dialogs as the test scripts them.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "facility/host.h"

namespace ostrin::test {

class FakeHost : public Host {
 public:
  bool main_window_exists() const override;
  std::expected<void, std::string> navigate_main(const std::string& url) override;
  void bring_main_to_front() override;
  void run_on_ui(std::function<void()> work) override;
  void exit(int code) override;
  void ask(std::string title, std::string text, std::vector<std::string> buttons,
           std::function<void(std::optional<std::size_t>)> answer) override;
  void tell(std::string title, std::string text) override;
  void open_url(const std::string& url,
                std::function<void(std::expected<void, std::string>)> done) override;
  /// Answers through the posted work (`run_posted`), as the real host answers later.
  void reveal_file(const std::filesystem::path& file,
                   std::function<void(std::expected<void, std::string>)> done) override;

  /// Runs the work posted so far, in order; how many ran.
  std::size_t run_posted();

  // What the modules asked, in order.
  std::vector<std::string> navigations() const;
  std::vector<std::string> opened() const;
  std::vector<std::filesystem::path> revealed() const;
  std::vector<int> exits() const;
  int brought_to_front() const;

  /// One question a module asked.
  struct Question {
    std::string title, text;
    std::vector<std::string> buttons;
  };
  /// The questions asked so far, in order.
  std::vector<Question> questions() const;
  /// Scripts the answer to the next question that has none yet: the index of the button
  /// pressed, or none (dismissed). Unscripted questions are dismissed. Like the real dialog,
  /// the answer arrives through the posted work (`run_posted`).
  void answer_next(std::optional<std::size_t> button);

  // How the host behaves.
  bool window = true;
  std::optional<std::string> navigate_error, open_error, reveal_error;

 private:
  // Records `item` in `done_list` unless `error` is set; `done` gets the outcome as posted work.
  template <class T>
  void answer_later(const std::optional<std::string>& error, std::vector<T>& done_list, T item,
                    std::function<void(std::expected<void, std::string>)> done);

  mutable std::mutex mutex_;
  std::vector<std::string> navigations_, opened_;
  std::vector<std::filesystem::path> revealed_;
  std::vector<int> exits_;
  int fronts_ = 0;
  std::deque<std::function<void()>> posted_;
  std::vector<Question> questions_;
  std::deque<std::optional<std::size_t>> answers_;
};

}  // namespace ostrin::test
