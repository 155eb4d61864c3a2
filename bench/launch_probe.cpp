// launch_probe: starts one program and times it, for bench/window_bench.sh.
//
//   launch_probe [--x] [--colour RRGGBB] [--colour-grace MS] [--colour-top PX]
//                [--mark NAME FILE TEXT]... [--stdout FILE] [--settle MS] [--idle SETTLE_MS
//                WINDOW_MS] [--timeout MS]
//                [--detail FILE] -- PROGRAM ARGS...
//
// Before the exec it selects SubstructureNotifyMask on the X root window (--x), so the
// MapNotify of the first top-level window (not override-redirect) is received as the X server
// sends it. With --colour it then selects ExposureMask on that window and, from the map on
// (every millisecond and on each Expose), reads eight of its pixels with XGetImage: the four
// corners and the four mid-edges, each 8 px inside the window (the top three --colour-top px
// below its top edge, for a program that draws its own title bar there), away from anything a
// centred page draws. The first time all eight are the colour (each channel within 2) is colour_ms.
// When every mark was seen and the colour was not, it keeps looking for --colour-grace ms
// (3000) and then gives up: colour_ms=-1 and colour_last= what the points showed last.
// Each --mark is the first time TEXT appears in FILE past what FILE held at launch, polled
// every millisecond (a stat, and a read only when the size changed); the polling adds at most
// about 1 ms to a mark's time. When every mark was seen it waits --settle ms and sums the PSS
// (/proc/PID/smaps_rollup) over the program's process tree: its descendants by parent pid plus
// every process that inherited this probe's WINDOW_BENCH_TREE mark (such as ones re-parented
// to init); it also gives the PSS of the program's own process, of its WebKitWebProcess(es)
// and of its WebKitNetworkProcess(es), and the tree's resident pages each counted once
// (resident_kb, from /proc/PID/pagemap; -1 without the privilege to read page frames). With --idle,
// SETTLE_MS after the marks it sums utime+stime (/proc/PID/stat) over WINDOW_MS for the program's
// own process and the WebKitWebProcess and WebKitNetworkProcess of its tree, nothing else (helpers,
// services). Then it closes the program's standard input, sends SIGTERM, and SIGKILL to whatever of
// the tree is left after 10 s. --stdout sends the program's standard output to FILE and its
// standard error to FILE.err; --detail appends "PID NAME PSS_KB" per process of the tree to
// FILE. One line on stdout:
//
//   t0_epoch_ms=… map_ms=… colour_ms=… NAME_ms=… pss_kb=… pss_own_kb=… pss_web_kb=…
//   pss_net_kb=… procs=… resident_kb=… idle_cpu_ms=… idle_procs=… exit=… leftover=…
//
// Times are from just before fork() (CLOCK_MONOTONIC); -1 when not seen before --timeout.
// The exit status is 2 when a mark or the window did not come before --timeout, the program
// ended first, or the idle figure could not be taken (why on stderr); 130 when the probe was
// interrupted (it still stops the program); 0 otherwise.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t interrupted = 0;  // SIGINT, SIGTERM or SIGHUP: stop the program and leave
void on_signal(int) {
  interrupted = 1;
}

// A window can go away between the map and a read of its pixels; that is not fatal here.
int on_x_error(Display*, XErrorEvent*) {
  return 0;
}

struct Mark {
  std::string name, file, text;
  off_t from = 0;  // the file's size at launch: only text written after it counts
  off_t seen_size = -1;
  double at_ms = -1;
};

struct ColourWatch {
  bool wanted = false;
  unsigned long rgb = 0;  // 0xRRGGBB
  int grace_ms = 3000;
  int top = 8;        // the y of the top three points
  Window window = 0;  // the first top-level window, once mapped
  double at_ms = -1;
  std::string last = "never-mapped";  // what the points showed at the last look
};

struct Options {
  bool watch_x = false;
  std::vector<Mark> marks;
  ColourWatch colour;
  std::string out_file, detail_file;
  int settle_ms = 0, timeout_ms = 60000;
  int idle_settle_ms = -1, idle_ms = 0;  // no idle figure unless --idle
  char** program = nullptr;
};

struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;
  Clock::time_point t0;
  double t0_epoch_ms = 0;
};

struct Wait {
  double map_ms = -1;
  bool timed_out = false, reaped = false;
  int status = 0;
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

// The fields of /proc/PID/stat after the command name; empty when the process is gone.
std::string stat_tail(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');  // the command name may hold spaces and parentheses
  return close == std::string::npos ? std::string() : stat.substr(close + 1);
}

// pid → parent pid, for every process now alive.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> result;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return result;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat_tail(pid).c_str(), " %c %d", &state, &ppid) == 2 && state != 'Z')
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
  const std::string tail = stat_tail(pid);
  return tail.size() > 1 && tail[1] != 'Z';
}

long pss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Pss:")) return std::atol(line.c_str() + 4);
  return 0;
}

// The physical pages resident in the processes of the tree, each counted once, in kB: what the
// tree holds whatever else maps the same libraries (PSS shares a page out among every process
// mapping it, other programs' too). -1 when the page frames cannot be read (they read as 0
// without CAP_SYS_ADMIN). Only mappings with resident pages are looked up, so a web process's
// reserved gigabytes cost nothing.
long resident_kb(const std::set<pid_t>& members) {
  const long page = sysconf(_SC_PAGESIZE);
  std::unordered_set<std::uint64_t> frames;
  std::vector<std::uint64_t> entries;
  for (pid_t pid : members) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const int pagemap = open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) continue;  // gone
    std::ifstream smaps(dir + "/smaps");
    std::string line;
    unsigned long start = 0, end = 0;
    bool hidden = false;
    while (!hidden && std::getline(smaps, line)) {
      if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2) continue;
      if (!line.starts_with("Rss:") || std::atol(line.c_str() + 4) == 0) continue;
      entries.resize((end - start) / static_cast<unsigned long>(page));
      const ssize_t got = pread(
          pagemap, entries.data(), entries.size() * sizeof(std::uint64_t),
          static_cast<off_t>(start / static_cast<unsigned long>(page) * sizeof(std::uint64_t)));
      for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof(std::uint64_t)); ++i) {
        if ((entries[i] >> 63) == 0) continue;  // not present
        const std::uint64_t frame = entries[i] & ((std::uint64_t{1} << 55) - 1);
        hidden = frame == 0;
        if (hidden) break;
        frames.insert(frame);
      }
    }
    close(pagemap);
    if (hidden) return -1;
  }
  return static_cast<long>(frames.size()) * (page / 1024);
}

enum class Kind { kOwn, kWeb, kNetwork, kOther };

// What a process of the tree is: the program itself, a WebKit web or network process, or
// anything else. WebKit's processes are told by the file name of their argv[0].
Kind kind_of(pid_t pid, pid_t root) {
  if (pid == root) return Kind::kOwn;
  const std::string cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  const std::string name = argv0.substr(argv0.rfind('/') + 1);
  if (name == "WebKitWebProcess") return Kind::kWeb;
  if (name == "WebKitNetworkProcess") return Kind::kNetwork;
  return Kind::kOther;
}

// utime + stime of one process in clock ticks; -1 when it is gone.
long long cpu_ticks(pid_t pid) {
  unsigned long long utime = 0, stime = 0;
  const int got =
      std::sscanf(stat_tail(pid).c_str(), " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                  &utime, &stime);
  return got == 2 ? static_cast<long long>(utime + stime) : -1;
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

// One channel of a pixel, scaled to 0..255, from the visual's mask for it.
unsigned channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const unsigned long max = mask >> shift;
  return static_cast<unsigned>(((pixel & mask) >> shift) * 255 / max);
}

// Whether the eight points of the watched window are all the colour; records what they showed.
bool colour_shown(Display* display, ColourWatch& watch) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, watch.window, &attributes) == 0) {
    watch.last = "window-gone";
    return false;
  }
  if (attributes.map_state != IsViewable) {
    watch.last = "not-viewable";
    return false;
  }
  const int w = attributes.width, h = attributes.height, in = 8, top = watch.top;
  const std::array<std::pair<int, int>, 8> points{{{in, top},
                                                   {w / 2, top},
                                                   {w - 1 - in, top},
                                                   {in, h / 2},
                                                   {w - 1 - in, h / 2},
                                                   {in, h - 1 - in},
                                                   {w / 2, h - 1 - in},
                                                   {w - 1 - in, h - 1 - in}}};
  const Visual* visual = attributes.visual;
  bool all = true;
  std::string seen;
  for (const auto& [x, y] : points) {
    XImage* image = XGetImage(display, watch.window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) {
      watch.last = "no-image";
      return false;
    }
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    const unsigned rgb[3] = {channel(pixel, visual->red_mask), channel(pixel, visual->green_mask),
                             channel(pixel, visual->blue_mask)};
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
    seen += (seen.empty() ? "" : ",") + std::string(hex);
    for (int c = 0; c < 3; ++c) {
      const int want = static_cast<int>((watch.rgb >> (16 - 8 * c)) & 0xff);
      if (std::abs(static_cast<int>(rgb[c]) - want) > 2) all = false;
    }
  }
  watch.last = seen;
  return all;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: launch_probe [--x] [--colour RRGGBB] [--colour-grace MS] [--colour-top PX] "
               "[--mark NAME FILE TEXT]... [--stdout FILE] [--settle MS] "
               "[--idle SETTLE_MS WINDOW_MS] [--timeout MS] [--detail FILE] "
               "-- PROGRAM ARGS...\n");
  std::exit(64);
}

Options parse(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool one = i + 1 < argc, two = i + 2 < argc;
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--x") {
      o.watch_x = true;
    } else if (arg == "--colour" && one) {
      o.colour.wanted = true;
      o.colour.rgb = std::strtoul(argv[++i], nullptr, 16);
    } else if (arg == "--colour-grace" && one) {
      o.colour.grace_ms = std::atoi(argv[++i]);
    } else if (arg == "--colour-top" && one) {
      o.colour.top = std::atoi(argv[++i]);
    } else if (arg == "--mark" && i + 3 < argc) {
      o.marks.push_back({argv[i + 1], argv[i + 2], argv[i + 3]});
      i += 3;
    } else if (arg == "--stdout" && one) {
      o.out_file = argv[++i];
    } else if (arg == "--detail" && one) {
      o.detail_file = argv[++i];
    } else if (arg == "--settle" && one) {
      o.settle_ms = std::atoi(argv[++i]);
    } else if (arg == "--idle" && two) {
      o.idle_settle_ms = std::atoi(argv[i + 1]);
      o.idle_ms = std::atoi(argv[i + 2]);
      i += 2;
    } else if (arg == "--timeout" && one) {
      o.timeout_ms = std::atoi(argv[++i]);
    } else {
      usage();
    }
  }
  if (i >= argc || (o.colour.wanted && !o.watch_x)) usage();
  o.program = argv + i;
  return o;
}

// Forks and execs the program, its stdin a pipe the probe holds; output as --stdout says.
bool launch(Options& o, Display* display, Child& child) {
  int out = -1, err = -1;
  if (!o.out_file.empty()) {
    out = open(o.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    err = open((o.out_file + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0) return false;
  }
  for (Mark& mark : o.marks) {
    struct stat st {};
    if (::stat(mark.file.c_str(), &st) == 0) mark.from = st.st_size;
  }
  int stdin_pipe[2];
  if (pipe2(stdin_pipe, O_CLOEXEC) != 0) return false;
  child.t0_epoch_ms =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  child.t0 = Clock::now();
  child.pid = fork();
  if (child.pid == 0) {
    dup2(stdin_pipe[0], 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(err, 2);
    }
    if (display != nullptr) close(ConnectionNumber(display));
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
      signal(sig, SIG_DFL);
    execvp(o.program[0], o.program);
    std::perror("launch_probe: exec");
    _exit(127);
  }
  close(stdin_pipe[0]);
  child.stdin_fd = stdin_pipe[1];
  if (out >= 0) {
    close(out);
    close(err);
  }
  return child.pid > 0;
}

// Takes the X events queued; on the first top-level map starts watching that window's colour.
void take_events(Display* display, Options& o, const Child& child, Wait& wait) {
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != MapNotify || event.xmap.override_redirect || wait.map_ms >= 0) continue;
    wait.map_ms = since(child.t0);
    if (!o.colour.wanted) continue;
    o.colour.window = event.xmap.window;
    o.colour.last = "unread";
    XSelectInput(display, o.colour.window, ExposureMask);
  }
}

// Until the window, every mark and the colour (or its grace) came, or the program ended, the
// timeout passed or the probe was interrupted.
Wait wait_for_marks(Display* display, Options& o, const Child& child) {
  Wait wait;
  ColourWatch& colour = o.colour;
  double marks_ms = -1;  // when the window and every mark were there
  while (true) {
    if (display != nullptr) take_events(display, o, child, wait);
    if (colour.window != 0 && colour.at_ms < 0 && colour_shown(display, colour))
      colour.at_ms = since(child.t0);
    bool all = display == nullptr || wait.map_ms >= 0;
    for (Mark& mark : o.marks)
      all = check(mark, child.t0) && all;
    if (all && marks_ms < 0) marks_ms = since(child.t0);
    if (all &&
        (!colour.wanted || colour.at_ms >= 0 || since(child.t0) - marks_ms > colour.grace_ms))
      break;
    if (waitpid(child.pid, &wait.status, WNOHANG) == child.pid) wait.reaped = true;
    if (wait.reaped || interrupted || since(child.t0) > o.timeout_ms) {
      wait.timed_out = true;
      break;
    }
    pollfd fd{display != nullptr ? ConnectionNumber(display) : -1, POLLIN, 0};
    poll(&fd, 1, 1);
  }
  return wait;
}

void sleep_until(Clock::time_point at) {
  while (!interrupted && Clock::now() < at)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// PSS of the tree, in total and by kind; one "PID NAME KB" line per process to --detail.
void report_pss(const Options& o, const Child& child, const std::string& mark_entry) {
  const auto members = tree(child.pid, mark_entry);
  std::array<long, 4> by_kind{};
  long pss = 0;
  std::FILE* detail = o.detail_file.empty() ? nullptr : std::fopen(o.detail_file.c_str(), "a");
  for (pid_t pid : members) {
    const long kb = pss_kb(pid);
    pss += kb;
    by_kind[static_cast<int>(kind_of(pid, child.pid))] += kb;
    if (detail != nullptr) {
      std::string comm = slurp("/proc/" + std::to_string(pid) + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      std::fprintf(detail, "%d %s %ld\n", pid, comm.c_str(), kb);
    }
  }
  if (detail != nullptr) std::fclose(detail);
  std::printf(" pss_kb=%ld pss_own_kb=%ld pss_web_kb=%ld pss_net_kb=%ld procs=%zu resident_kb=%ld",
              pss, by_kind[static_cast<int>(Kind::kOwn)], by_kind[static_cast<int>(Kind::kWeb)],
              by_kind[static_cast<int>(Kind::kNetwork)], members.size(), resident_kb(members));
}

// CPU ticks now of the program's own process and its WebKit web and network processes.
std::map<pid_t, long long> counted_ticks(const Child& child, const std::string& mark_entry) {
  std::map<pid_t, long long> ticks;
  for (pid_t pid : tree(child.pid, mark_entry)) {
    if (kind_of(pid, child.pid) == Kind::kOther) continue;
    const long long t = cpu_ticks(pid);
    if (t >= 0) ticks[pid] = t;
  }
  return ticks;
}

// CPU time of the counted processes over the idle window; false (and why on stderr) when a
// counted process ended within it, so that part of its time could not be read.
bool report_idle(const Options& o, const Child& child, const std::string& mark_entry,
                 Clock::time_point marks_at) {
  sleep_until(marks_at + std::chrono::milliseconds(o.idle_settle_ms));
  const auto before = counted_ticks(child, mark_entry);
  sleep_until(Clock::now() + std::chrono::milliseconds(o.idle_ms));
  const auto after = counted_ticks(child, mark_entry);
  if (interrupted) return false;
  long long ticks = 0;
  for (const auto& [pid, t] : after)
    ticks += t - (before.contains(pid) ? before.at(pid) : 0);
  for (const auto& [pid, t] : before) {
    if (after.contains(pid)) continue;
    std::fprintf(stderr, "launch_probe: process %d ended within the idle window\n", pid);
    std::printf(" idle_cpu_ms=-1 idle_procs=%zu", after.size());
    return false;
  }
  const double ms = static_cast<double>(ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf(" idle_cpu_ms=%.0f idle_procs=%zu", ms, after.size());
  return true;
}

// Standard input closed, SIGTERM, then SIGKILL for whatever is left of the tree after 10 s.
void stop(const Child& child, const std::string& mark_entry, Wait& wait) {
  auto left = tree(child.pid, mark_entry);
  close(child.stdin_fd);
  kill(child.pid, SIGTERM);
  const auto stop_at = Clock::now();
  while (since(stop_at) < 10000) {
    if (!wait.reaped && waitpid(child.pid, &wait.status, WNOHANG) == child.pid) wait.reaped = true;
    std::erase_if(left, [](pid_t pid) { return !alive(pid); });
    for (pid_t pid : tree(child.pid, mark_entry))
      left.insert(pid);
    if (wait.reaped) left.erase(child.pid);
    if (wait.reaped && left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t pid : left)
    kill(pid, SIGKILL);
  if (!wait.reaped) waitpid(child.pid, &wait.status, 0);
  std::printf(" exit=%d leftover=%zu\n",
              WIFEXITED(wait.status) ? WEXITSTATUS(wait.status) : -WTERMSIG(wait.status),
              left.size());
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  Display* display = nullptr;
  if (o.watch_x) {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) {
      std::fprintf(stderr, "launch_probe: no X display\n");
      return 1;
    }
    XSetErrorHandler(on_x_error);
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

  Child child;
  if (!launch(o, display, child)) {
    std::perror("launch_probe: launch");
    return 1;
  }
  Wait wait = wait_for_marks(display, o, child);
  const auto marks_at = Clock::now();
  if (!wait.timed_out) sleep_until(marks_at + std::chrono::milliseconds(o.settle_ms));

  std::printf("t0_epoch_ms=%.3f map_ms=%.1f", child.t0_epoch_ms, wait.map_ms);
  if (o.colour.wanted)
    std::printf(" colour_ms=%.1f colour_last=%s", o.colour.at_ms, o.colour.last.c_str());
  for (const Mark& mark : o.marks)
    std::printf(" %s_ms=%.1f", mark.name.c_str(), mark.at_ms);
  report_pss(o, child, mark_entry);
  bool idle_ok = true;
  if (o.idle_settle_ms >= 0 && !wait.timed_out)
    idle_ok = report_idle(o, child, mark_entry, marks_at);
  std::fflush(stdout);

  stop(child, mark_entry, wait);
  if (display != nullptr) XCloseDisplay(display);
  if (interrupted) return 130;
  return wait.timed_out || !idle_ok ? 2 : 0;
}
