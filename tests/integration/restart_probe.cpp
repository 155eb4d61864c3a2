// A process for the restart suite, in one of three roles given by its first argument:
//   replace PROGRAM ARGS...  prints its process id, then runs PROGRAM with ARGS in its place;
//                            when that fails, prints the error and exits 0.
//   rerun PROGRAM [self-unrunnable]
//                            prints its process id, then runs PROGRAM or else itself again
//                            (replace_or_rerun), printing each failure; run again, it prints its
//                            process id and "rerun". "self-unrunnable" takes the execute bits
//                            off its own file first.
//   leave N                  starts one child that ends at once and N that end when this
//                            program is replaced (a pipe closed on exec, as WebKit's
//                            processes end when their connection closes), then runs itself
//                            as "adopt".
//   adopt                    prints how many children it inherited, reaps them, waits for
//                            them to go, then starts a child of its own and prints that
//                            child's exit code as its own waitpid sees it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "facility/restart.h"

namespace {

using namespace std::chrono_literals;

// `args`: this program's own arguments, its name first.
int replace(const std::vector<std::string>& args) {
  std::printf("%d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  const std::vector<std::string> arguments(args.begin() + 3, args.end());
  const std::string error = ostrin::replace_process(args[2], arguments);
  std::printf("%s\n", error.c_str());
  return 0;
}

int rerun(const std::vector<std::string>& args) {
  std::printf("%d\n", static_cast<int>(::getpid()));
  if (std::getenv("RESTART_PROBE_RERUN") != nullptr) {
    std::printf("rerun\n");
    return 0;
  }
  std::fflush(stdout);
  ::setenv("RESTART_PROBE_RERUN", "1", 1);
  if (args.size() > 3 && args[3] == "self-unrunnable")
    std::filesystem::permissions(std::filesystem::read_symlink("/proc/self/exe"),
                                 std::filesystem::perms(0644));
  ostrin::replace_or_rerun(
      args[2], args, [](const std::filesystem::path& program, const std::string& error, bool next) {
        std::printf("failed %s: %s%s\n", program.c_str(), error.c_str(), next ? ", rerun" : "");
        std::fflush(stdout);
      });
  std::printf("nothing ran\n");
  return 0;
}

int leave(const std::vector<std::string>& args) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return 2;
  if (::fork() == 0) ::_exit(0);
  for (int i = 0, n = std::stoi(args[2]); i < n; ++i) {
    if (::fork() == 0) {
      ::close(ends[1]);
      char byte = 0;
      while (::read(ends[0], &byte, 1) != 0) {
      }
      ::_exit(0);
    }
  }
  const std::string error = ostrin::replace_process("/proc/self/exe", {args[0], "adopt"});
  std::printf("%s\n", error.c_str());
  return 2;
}

int adopt() {
  std::vector<int> inherited = ostrin::inherited_children();
  std::printf("inherited %zu\n", inherited.size());
  if (auto reaping = ostrin::reap_inherited(inherited); !reaping) {
    std::printf("%s\n", reaping.error().c_str());
    return 2;
  }
  // Every inherited child gone from the kernel's list of this process's children.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<int> left = ostrin::inherited_children();
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);  // polls the state awaited, up to the deadline
    left = ostrin::inherited_children();
  }
  std::printf("%s\n", left.empty() ? "reaped" : "children left");
  std::fflush(stdout);  // a sanitizer's _exit in the child may flush a copy of the buffer
  const pid_t own = ::fork();
  if (own == 0) ::_exit(7);
  int status = 0;
  if (::waitpid(own, &status, 0) != own) {
    std::printf("own child taken\n");
    return 0;
  }
  std::printf("own %d\n", WEXITSTATUS(status));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const std::string role = argc > 1 ? args[1] : "";
  if (role == "replace" && argc >= 3) return replace(args);
  if (role == "rerun" && argc >= 3) return rerun(args);
  if (role == "leave" && argc == 3) return leave(args);
  if (role == "adopt") return adopt();
  return 2;
}
