// How fast the shell drains a service that prints without pause, and what the flood costs it
// in memory. The service is this program; half of its output comes before its ready line,
// half after. Its lines go through the real supervisor, the real launch, the splash model,
// a page sink that only counts, and the real log:
//
//   output_bench [megabytes per shape=1024] [shapes=one-label,distinct,no-line-feed]
//
// Shapes: "one-label" (one progress row replaced on every line), "distinct" (every line a
// row of its own), "no-line-feed" (one line without end). Memory is this process's resident
// set: idle (before the flood) and its peak during the flood.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "log.h"
#include "serve.h"
#include "splash.h"
#include "supervise.h"

namespace {

using namespace ostrin;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kShapeVar = "OUTPUT_BENCH_SHAPE";
constexpr std::string_view kBytesVar = "OUTPUT_BENCH_BYTES";
constexpr std::uint16_t kPort = 45'917;  // printed, never opened

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line of the shape, numbered.
void append_line(std::string& out, std::string_view shape, std::uint64_t i) {
  if (shape == "one-label")
    fmt::format_to(std::back_inserter(out), "  … 下载平台  {} MB\n", i);
  else
    fmt::format_to(std::back_inserter(out), "  ✓ 组件 {}  装好了\n", i);
}

// Prints `bytes` of the shape in chunks; returns the lines printed.
std::uint64_t flood(std::string_view shape, std::uint64_t bytes, std::uint64_t& next) {
  std::string chunk;
  std::uint64_t written = 0, lines = 0;
  while (written < bytes) {
    chunk.clear();
    if (shape == "no-line-feed") {
      chunk.assign(std::min<std::uint64_t>(65'536, bytes - written), 'x');
    } else {
      while (chunk.size() < 65'536) {
        append_line(chunk, shape, next++);
        ++lines;
      }
    }
    if (!write_all(chunk)) std::exit(1);
    written += chunk.size();
  }
  return lines;
}

// The service: the first half, the ready line, the second half; then it ends.
int serve() {
  const char* shape = std::getenv(kShapeVar.data());
  const char* bytes = std::getenv(kBytesVar.data());
  if (shape == nullptr || bytes == nullptr) return 2;
  const std::uint64_t total = std::strtoull(bytes, nullptr, 10);
  std::uint64_t next = 0;
  flood(shape, total / 2, next);
  if (!write_all(fmt::format("\nok http://127.0.0.1:{}/\n", kPort))) return 1;
  flood(shape, total - total / 2, next);
  return 0;
}

// The page's end: counts what it is sent.
class PageSink final : public SplashChannel {
 public:
  std::expected<void, std::string> send(const std::string& json) override {
    messages.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(json.size(), std::memory_order_relaxed);
    return {};
  }
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> bytes{0};
};

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

// Makes the peak resident set start again from the current one.
void reset_peak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  if (::write(fd, "5", 1) != 1) std::perror("clear_refs");
  ::close(fd);
}

std::uintmax_t log_bytes(const std::filesystem::path& folder) {
  std::uintmax_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().starts_with("shell.log")) total += entry.file_size();
  return total;
}

struct Outcome {
  bool ok = false;
  double seconds = 0;
};

Task<Outcome> run_shape(Supervisor& supervisor, Splash& splash, ServeRequest request) {
  const auto start = Clock::now();
  auto service = co_await launch_service(supervisor, splash, std::move(request));
  if (!service) {
    std::fprintf(stderr, "service failed: %s\n", service.error().text().c_str());
    co_return Outcome{};
  }
  const auto code = co_await supervisor.wait_and_drain(service->child);
  co_return Outcome{code == 0, std::chrono::duration<double>(Clock::now() - start).count()};
}

bool bench_shape(Runtime& rt, const std::filesystem::path& folder, std::string_view shape,
                 std::uint64_t bytes) {
  auto supervisor = Supervisor::create(rt, OSTRIN_JOB_HELPER);
  Splash splash(rt);
  auto sink = std::make_shared<PageSink>();
  splash.begin("正在启动");
  splash.attach(sink);

  ServeRequest request;
  request.cli = std::filesystem::read_symlink("/proc/self/exe");
  request.env.set(std::string(kShapeVar), std::string(shape));
  request.env.set(std::string(kBytesVar), std::to_string(bytes));
  request.port = kPort;
  request.scratch = folder;
  request.ready_limit = std::chrono::hours(1);

  const long idle_kb = status_kb("VmRSS");
  reset_peak();
  const auto outcome = rt.block_on(run_shape(*supervisor, splash, std::move(request)));
  const long peak_kb = status_kb("VmHWM");
  if (!outcome.ok) return false;

  // The last row names the last line printed: every line before it was drained too.
  std::uint64_t lines = 0;
  if (shape != "no-line-feed") {
    const auto rows = splash.rows();
    const std::string last = rows.empty()           ? ""
                             : shape == "one-label" ? rows.back().note
                                                    : rows.back().label;
    const auto digits = last.find_first_of("0123456789");
    if (digits == std::string::npos) return false;
    lines = std::strtoull(last.c_str() + digits, nullptr, 10) + 1;
  }
  const double mb = static_cast<double>(bytes) / (1 << 20);
  const std::string rate =
      lines == 0 ? "-" : fmt::format("{:.0f}", static_cast<double>(lines) / outcome.seconds);
  std::printf(
      "%-13s %8.0f MB in %6.1f s  %9s lines/s  %6.1f MB/s  rss idle %6.1f MB  peak "
      "%6.1f MB (+%.1f)  page messages %llu  log %.1f MB\n",
      std::string(shape).c_str(), mb, outcome.seconds, rate.c_str(), mb / outcome.seconds,
      idle_kb / 1024.0, peak_kb / 1024.0, (peak_kb - idle_kb) / 1024.0,
      static_cast<unsigned long long>(sink->messages.load()),
      static_cast<double>(log_bytes(folder)) / (1 << 20));
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "serve") return serve();
  const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::string shapes = argc > 2 ? argv[2] : "one-label,distinct,no-line-feed";

  std::string pattern = (std::filesystem::temp_directory_path() / "ostrin-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  if (!log::install(pattern)) return 1;

  bool ok = true;
  {
    Runtime rt;
    std::string_view rest = shapes;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      ok = bench_shape(rt, pattern, rest.substr(0, comma), megabytes << 20) && ok;
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    }
  }
  std::filesystem::remove_all(pattern);
  return ok ? 0 : 1;
}
