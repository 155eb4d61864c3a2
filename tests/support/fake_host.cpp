/*
 * Calls from the modules are recorded under one mutex, and callbacks are queued instead of run, so
 * a test decides when they happen by draining the queue with run_posted. Dialog answers and the
 * outcomes of opening or revealing something are fixed at the time of the call but delivered
 * through that queue. The accessors return copies taken under the lock, so later calls don't
 * change what a test already holds.
 */
#include "support/fake_host.h"

namespace ostrin::test {

bool FakeHost::main_window_exists() const {
  std::lock_guard lock(mutex_);
  return window;
}

std::expected<void, std::string> FakeHost::navigate_main(const std::string& url) {
  std::lock_guard lock(mutex_);
  // A missing window takes precedence over a scripted error, and a refused navigation isn't
  // recorded: navigations() lists only those that succeeded.
  if (!window) return std::unexpected(std::string("no main window"));
  if (navigate_error) return std::unexpected(*navigate_error);
  navigations_.push_back(url);
  return {};
}

void FakeHost::bring_main_to_front() {
  std::lock_guard lock(mutex_);
  if (window) ++fronts_;
}

void FakeHost::run_on_ui(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(work));
}

void FakeHost::exit(int code) {
  std::lock_guard lock(mutex_);
  exits_.push_back(code);
}

void FakeHost::ask(std::string title, std::string text, std::vector<std::string> buttons,
                   std::function<void(std::optional<std::size_t>)> answer) {
  std::optional<std::size_t> button;  // dismissed unless a test scripted an answer
  {
    // The lock must end with this block: run_on_ui takes the same mutex, which isn't recursive.
    std::lock_guard lock(mutex_);
    questions_.push_back(Question{std::move(title), std::move(text), std::move(buttons)});
    // A scripted answer is used up when the question is asked, not when its callback runs. After a
    // single answer_next(1), the first of two questions gets button 1 and the second gets none.
    if (!answers_.empty()) {
      button = answers_.front();
      answers_.pop_front();
    }
  }
  // Answered on the "UI thread".
  run_on_ui([answer = std::move(answer), button] { answer(button); });
}

std::vector<FakeHost::Question> FakeHost::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

void FakeHost::answer_next(std::optional<std::size_t> button) {
  std::lock_guard lock(mutex_);
  answers_.push_back(button);
}

void FakeHost::tell(std::string, std::string) {}

template <class T>
void FakeHost::answer_later(const std::optional<std::string>& error, std::vector<T>& done_list,
                            T item, std::function<void(std::expected<void, std::string>)> done) {
  // Starts as success, so only a set error changes it.
  std::expected<void, std::string> outcome;
  {
    std::lock_guard lock(mutex_);
    if (error)
      outcome = std::unexpected(*error);
    else
      done_list.push_back(std::move(item));
  }
  run_on_ui([done = std::move(done), outcome = std::move(outcome)] { done(outcome); });
}

void FakeHost::open_url(const std::string& url,
                        std::function<void(std::expected<void, std::string>)> done) {
  answer_later(open_error, opened_, url, std::move(done));
}

void FakeHost::reveal_file(const std::filesystem::path& file,
                           std::function<void(std::expected<void, std::string>)> done) {
  answer_later(reveal_error, revealed_, file, std::move(done));
}

// Each piece of work runs with the mutex released, so it may call back into the host. Work that it
// posts is run in the same call and counted too: one item that posts a second gives 2.
std::size_t FakeHost::run_posted() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return ran;
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    work();
    ++ran;
  }
}

std::vector<std::string> FakeHost::navigations() const {
  std::lock_guard lock(mutex_);
  return navigations_;
}

std::vector<std::string> FakeHost::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<std::filesystem::path> FakeHost::revealed() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}

std::vector<int> FakeHost::exits() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

int FakeHost::brought_to_front() const {
  std::lock_guard lock(mutex_);
  return fronts_;
}

}  // namespace ostrin::test
