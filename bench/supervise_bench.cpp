// How fast the supervisor notices a child's end, and what a supervised child costs the shell
// while it sits idle. A plain program (the figures are latencies, not throughput):
//
//   supervise_bench [children=200] [idle_seconds=10]
//
// Each child is this program run with "--child": it prints its monotonic clock and exits.
// The latency is from that instant to the moment a task awaiting the end signal wakes.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "supervise.h"

namespace {

using namespace ostrin;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double cpu_ms(const rusage& r) {
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 +
         (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

struct Sample {
  Clock::duration exit_to_end{};
  Clock::duration spawn{};
};

Task<std::optional<Sample>> one_child(std::shared_ptr<Supervisor> supervisor,
                                      std::filesystem::path self) {
  auto said = std::make_shared<std::string>();
  auto mutex = std::make_shared<std::mutex>();
  LineHandler handler = [said, mutex](ChildKind, Stream, const std::string& line) {
    std::lock_guard lock(*mutex);
    *said = line;
  };
  ChildSpec request{ProcessSpec{self, {"--child"}, {}, {}}, ChildKind::Version};
  const auto before = Clock::now();
  auto child = co_await supervisor->spawn(std::move(request), std::move(handler));
  const auto spawned = Clock::now();
  if (!child) co_return std::nullopt;
  co_await supervisor->wait(*child);
  const auto woke = Clock::now();
  co_await supervisor->wait_and_drain(*child);
  std::lock_guard lock(*mutex);
  if (said->empty()) co_return std::nullopt;
  const Clock::time_point exited{Clock::duration(std::stoll(*said))};
  co_return Sample{woke - exited, spawned - before};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--child") {
    std::printf("%lld\n", static_cast<long long>(Clock::now().time_since_epoch().count()));
    std::fflush(stdout);
    return 0;
  }
  const int children = argc > 1 ? std::atoi(argv[1]) : 200;
  const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 10;

  std::string pattern = (std::filesystem::temp_directory_path() / "ostrin-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  if (!log::install(pattern)) return 1;
  const auto self = std::filesystem::read_symlink("/proc/self/exe");

  Runtime rt;
  auto supervisor = Supervisor::create(rt, OSTRIN_JOB_HELPER);
  std::vector<Sample> samples;
  for (int i = 0; i < children; ++i)
    if (auto sample = rt.block_on(one_child(supervisor, self))) samples.push_back(*sample);
  if (samples.empty()) return 1;

  const auto report = [&](const char* what, auto field) {
    std::vector<Clock::duration> values;
    for (const auto& s : samples)
      values.push_back(s.*field);
    std::ranges::sort(values);
    std::printf("%-28s median %7.3f ms   max %7.3f ms   (%zu children)\n", what,
                ms(values[values.size() / 2]), ms(values.back()), values.size());
  };
  report("exit -> end signal", &Sample::exit_to_end);
  report("spawn (process creation)", &Sample::spawn);

  // Idle cost: the shell's own CPU time while one child sleeps, from after its start to
  // before its end.
  ChildSpec idle{ProcessSpec{"/bin/sleep", {std::to_string(idle_seconds + 1)}, {}, {}},
                 ChildKind::Serve};
  auto child = rt.block_on(supervisor->spawn(idle, [](ChildKind, Stream, const std::string&) {}));
  if (!child) return 1;
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  ::getrusage(RUSAGE_SELF, &after);
  std::printf("%-28s %.3f ms CPU (user+system) over %d s with one child idle\n", "idle cost",
              cpu_ms(after) - cpu_ms(before), idle_seconds);
  supervisor->kill(*child);
  rt.block_on(supervisor->wait(*child));

  std::filesystem::remove_all(pattern);
  return 0;
}
