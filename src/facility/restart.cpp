#include "facility/restart.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "facility/fd.h"

namespace ostrin {
namespace {

namespace fs = std::filesystem;

// The image this process runs, as the kernel holds it: present even when its path is gone.
constexpr const char* kRunningExecutable = "/proc/self/exe";

std::optional<int> parse_pid(std::string_view text) {
  int pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The children each thread of this process started, as the kernel lists them; none when the
// kernel keeps no such list.
std::optional<std::vector<int>> listed_children() {
  std::vector<int> children;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream file(task.path() / "children");
    if (!file) return std::nullopt;
    for (std::string word; file >> word;)
      if (const auto pid = parse_pid(word)) children.push_back(*pid);
  }
  if (ec) return std::nullopt;
  return children;
}

// Whether `parent` is the parent of the process whose /proc/{pid}/stat is `stat`. The name in
// parentheses may hold anything: the fields are counted from the last ')'.
bool has_parent(const fs::path& stat, int parent) {
  std::ifstream file(stat);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  // ") S ppid ..."
  std::string_view rest = std::string_view(text).substr(close + 1);
  for (int field = 0; field < 2; ++field) {
    const auto space = rest.find_first_not_of(' ');
    if (space == std::string_view::npos) return false;
    rest.remove_prefix(space);
    const auto end = rest.find(' ');
    if (field == 1) return parse_pid(rest.substr(0, end)) == parent;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end);
  }
  return false;
}

// Every process whose parent is this one, from the whole process table.
std::vector<int> scanned_children() {
  std::vector<int> children;
  const int self = static_cast<int>(::getpid());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto pid = parse_pid(entry.path().filename().string());
    if (pid && has_parent(entry.path() / "stat", self)) children.push_back(*pid);
  }
  return children;
}

}  // namespace

std::string replace_process(const fs::path& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));  // execv copies, never writes
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return errno_text(errno);
}

void replace_or_rerun(const fs::path& program, const std::vector<std::string>& arguments,
                      const ReplaceFailed& failed) {
  failed(program, replace_process(program, arguments), true);
  failed(kRunningExecutable, replace_process(kRunningExecutable, arguments), false);
}

std::vector<int> inherited_children() {
  // The kernel's lists are exact here: no thread of this program has started a child yet.
  if (auto listed = listed_children()) return std::move(*listed);
  return scanned_children();
}

std::expected<void, std::string> reap_inherited(std::vector<int> children) {
  if (children.empty()) return {};
  try {
    // Detached: a child that never ends keeps its waiter, which holds nothing else, to the end.
    std::thread([children = std::move(children)] {
      for (const int pid : children) {
        // This pid stays this child's until it is reaped here: no other process can take it.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  return {};
}

}  // namespace ostrin
