// The cost of one kept log line, and of one record the filter rejects (no clock, no format).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "log.h"

namespace {

std::filesystem::path g_folder;

void BM_KeptLine(benchmark::State& state) {
  int n = 0;
  for (auto _ : state)
    ostrin::log::info("ostrin::bench", "bench.line n={} path={}", ++n, "/a/b");
}
BENCHMARK(BM_KeptLine);

void BM_RejectedRecord(benchmark::State& state) {
  int n = 0;
  for (auto _ : state)
    ostrin::log::info("hyper::client", "bench.line n={} path={}", ++n, "/a/b");
}
BENCHMARK(BM_RejectedRecord);

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrin-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  g_folder = pattern;
  if (!ostrin::log::install(g_folder)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(g_folder);
  return 0;
}
