// The restart by exec: this process replaced by another program, and the children a replaced
// program leaves behind (an exec keeps the process, and with it every child it had).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ostrin {

/// Runs `program` in place of this process, with `arguments` (the first one the name it is
/// started under) and this process's environment; descriptors marked close-on-exec are closed,
/// every other thread ends. Returns only when that failed: the system's text.
std::string replace_process(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments);

/// Hears of a program that could not run in place of this process: the system's text, and
/// whether the running executable is tried next.
using ReplaceFailed = std::function<void(const std::filesystem::path& program,
                                         const std::string& error, bool running_next)>;

/// Runs `program` in place of this process (see replace_process); when it cannot run (another
/// processor's executable, a missing file, no permission), runs the running executable again
/// with the same `arguments`, even if its path was removed since, so that the user keeps the
/// program that worked. `failed` hears of each failure before the next step. Returns only
/// when neither could run.
void replace_or_rerun(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments, const ReplaceFailed& failed);

/// The children this process has before it starts one: those of the program it replaced.
/// First thing in main, before any child is started.
std::vector<int> inherited_children();

/// Reaps `children` (see inherited_children) as each of them ends, on a thread of its own, so
/// that none stays a zombie for the rest of the process. Only these are waited for: the exit
/// status of a child this program starts is left to whoever waits for it. Error: the thread
/// could not be started (the system's text).
std::expected<void, std::string> reap_inherited(std::vector<int> children);

}  // namespace ostrin
