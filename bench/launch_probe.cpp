// launch_probe: starts one program and times it, for bench/window_bench.sh.
//
//   launch_probe [--x] [--mark NAME FILE TEXT]... [--stdout FILE] [--settle MS] [--timeout MS]
//                [--detail FILE] -- PROGRAM ARGS...
//
// Before the exec it selects SubstructureNotifyMask on the X root window (--x), so the
// MapNotify of the first top-level window (not override-redirect) is received as the X server
// sends it. Each --mark is the first time TEXT appears in FILE past what FILE held at launch,
// polled every millisecond (a stat, and a read only when the size changed); the polling adds
// at most about 1 ms to a mark's time. When every mark was seen it waits --settle
// ms, sums the PSS (/proc/PID/smaps_rollup) over the program's process tree: its descendants
// by parent pid plus every process that inherited this probe's WINDOW_BENCH_TREE mark (such as
// ones re-parented to init). Then it closes the program's standard input, sends SIGTERM, and
// SIGKILL to whatever of the tree is left after 10 s. --stdout sends the program's standard
// output to FILE and its standard error to FILE.err; --detail appends "PID NAME PSS_KB" per
// process of the tree to FILE. One line on stdout:
//
//   t0_epoch_ms=… map_ms=… NAME_ms=… pss_kb=… procs=… exit=…
//
// Times are from just before fork() (CLOCK_MONOTONIC); -1 when not seen before --timeout.
// The exit status is 2 when a mark or the window did not come before --timeout or the program
// ended first, 130 when the probe was interrupted (it still stops the program), 0 otherwise.
#include <X11/Xlib.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t interrupted = 0;  // SIGINT, SIGTERM or SIGHUP: stop the program and leave
void on_signal(int) {
  interrupted = 1;
}

struct Mark {
  std::string name, file, text;
  off_t from = 0;  // the file's size at launch: only text written after it counts
  off_t seen_size = -1;
  double at_ms = -1;
};

double since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// pid → parent pid, for every process now alive.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> result;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return result;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');  // the command name may hold spaces and parentheses
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && state != 'Z')
      result[pid] = ppid;
  }
  closedir(proc);
  return result;
}

bool carries_mark(pid_t pid, const std::string& mark) {
  const std::string env = slurp("/proc/" + std::to_string(pid) + "/environ");
  for (std::size_t at = 0; at < env.size();) {
    const auto end = env.find('\0', at);
    if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, mark) == 0) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

// The program and its descendants, plus the processes that carry the mark.
std::set<pid_t> tree(pid_t root, const std::string& mark) {
  const auto all = parents();
  std::set<pid_t> members;
  if (all.contains(root)) members.insert(root);
  for (const auto& [pid, ppid] : all)
    if (pid != getpid() && carries_mark(pid, mark)) members.insert(pid);
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : all)
      if (members.contains(ppid) && members.insert(pid).second) grew = true;
  }
  return members;
}

bool alive(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

long pss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Pss:")) return std::atol(line.c_str() + 4);
  return 0;
}

bool check(Mark& mark, Clock::time_point t0) {
  if (mark.at_ms >= 0) return true;
  struct stat st {};
  if (::stat(mark.file.c_str(), &st) != 0 || st.st_size == mark.seen_size) return false;
  if (st.st_size < mark.from) mark.from = 0;  // truncated or replaced
  mark.seen_size = st.st_size;
  if (slurp(mark.file).find(mark.text, static_cast<std::size_t>(mark.from)) == std::string::npos)
    return false;
  mark.at_ms = since(t0);
  return true;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: launch_probe [--x] [--mark NAME FILE TEXT]... [--stdout FILE] "
               "[--settle MS] [--timeout MS] [--detail FILE] -- PROGRAM ARGS...\n");
  std::exit(64);
}

}  // namespace

int main(int argc, char** argv) {
  bool watch_x = false;
  std::vector<Mark> marks;
  std::string out_file, detail_file;
  int settle_ms = 0, timeout_ms = 60000;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--x") {
      watch_x = true;
    } else if (arg == "--mark" && i + 3 < argc) {
      marks.push_back({argv[i + 1], argv[i + 2], argv[i + 3]});
      i += 3;
    } else if (arg == "--stdout" && i + 1 < argc) {
      out_file = argv[++i];
    } else if (arg == "--detail" && i + 1 < argc) {
      detail_file = argv[++i];
    } else if (arg == "--settle" && i + 1 < argc) {
      settle_ms = std::atoi(argv[++i]);
    } else if (arg == "--timeout" && i + 1 < argc) {
      timeout_ms = std::atoi(argv[++i]);
    } else {
      usage();
    }
  }
  if (i >= argc) usage();

  Display* display = nullptr;
  if (watch_x) {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) {
      std::fprintf(stderr, "launch_probe: no X display\n");
      return 1;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(sig, &action, nullptr);
  }
  const std::string mark_entry = "WINDOW_BENCH_TREE=" + std::to_string(getpid());
  ::setenv("WINDOW_BENCH_TREE", std::to_string(getpid()).c_str(), 1);

  int out = -1, err = -1;
  if (!out_file.empty()) {
    out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    err = open((out_file + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0) return 1;
  }
  for (Mark& mark : marks) {
    struct stat st {};
    if (::stat(mark.file.c_str(), &st) == 0) mark.from = st.st_size;
  }
  int stdin_pipe[2];
  if (pipe2(stdin_pipe, O_CLOEXEC) != 0) return 1;
  const auto epoch = std::chrono::system_clock::now();
  const auto t0 = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    dup2(stdin_pipe[0], 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(err, 2);
    }
    if (display != nullptr) close(ConnectionNumber(display));
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
      signal(sig, SIG_DFL);
    execvp(argv[i], argv + i);
    std::perror("launch_probe: exec");
    _exit(127);
  }
  close(stdin_pipe[0]);
  if (out >= 0) {
    close(out);
    close(err);
  }

  double map_ms = -1;
  bool timed_out = false;
  bool reaped = false;
  int status = 0;
  while (true) {
    if (display != nullptr) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify && !event.xmap.override_redirect && map_ms < 0)
          map_ms = since(t0);
      }
    }
    bool all = display == nullptr || map_ms >= 0;
    for (Mark& mark : marks)
      all = check(mark, t0) && all;
    if (all) break;
    if (waitpid(child, &status, WNOHANG) == child) reaped = true;
    if (reaped || interrupted || since(t0) > timeout_ms) {
      timed_out = true;
      break;
    }
    pollfd fd{display != nullptr ? ConnectionNumber(display) : -1, POLLIN, 0};
    poll(&fd, 1, 1);
  }

  for (const auto settle_start = Clock::now();
       !timed_out && !interrupted && since(settle_start) < settle_ms;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto members = tree(child, mark_entry);
  long pss = 0;
  std::FILE* detail = detail_file.empty() ? nullptr : std::fopen(detail_file.c_str(), "a");
  for (pid_t pid : members) {
    const long kb = pss_kb(pid);
    pss += kb;
    if (detail != nullptr) {
      std::string comm = slurp("/proc/" + std::to_string(pid) + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      std::fprintf(detail, "%d %s %ld\n", pid, comm.c_str(), kb);
    }
  }
  if (detail != nullptr) std::fclose(detail);

  std::printf("t0_epoch_ms=%.3f map_ms=%.1f",
              std::chrono::duration<double, std::milli>(epoch.time_since_epoch()).count(), map_ms);
  for (const Mark& mark : marks)
    std::printf(" %s_ms=%.1f", mark.name.c_str(), mark.at_ms);
  std::printf(" pss_kb=%ld procs=%zu", pss, members.size());
  std::fflush(stdout);

  // Stop: standard input closed, SIGTERM, then SIGKILL for whatever is left of the tree.
  auto left = tree(child, mark_entry);
  close(stdin_pipe[1]);
  kill(child, SIGTERM);
  const auto stop_at = Clock::now();
  while (since(stop_at) < 10000) {
    if (!reaped && waitpid(child, &status, WNOHANG) == child) reaped = true;
    std::erase_if(left, [](pid_t pid) { return !alive(pid); });
    for (pid_t pid : tree(child, mark_entry))
      left.insert(pid);
    if (reaped) left.erase(child);
    if (reaped && left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t pid : left)
    kill(pid, SIGKILL);
  if (!reaped) waitpid(child, &status, 0);
  std::printf(" exit=%d leftover=%zu\n",
              WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status), left.size());
  if (display != nullptr) XCloseDisplay(display);
  if (interrupted) return 130;
  return timed_out ? 2 : 0;
}
