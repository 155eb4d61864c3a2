// Several threads logging while others update shell.json: whole lines only, no lost update.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "log.h"
#include "state.h"
#include "support/support.h"

namespace ostrin {
namespace {

TEST(LogAndStateConcurrency, NoTornLinesNoLostFields) {
  constexpr int kLoggers = 4, kLines = 500, kUpdaters = 4, kUpdates = 50;
  test::TempDir dir;
  test::LogTail tail;
  StateFile file(dir / "shell.json");
  // Written before the threads start and touched by none of them, so it has to survive 200
  // rewrites of the file.
  file.update([](ShellState& s) { s.login_path = "/kept"; });

  std::vector<std::jthread> threads;
  for (int t = 0; t < kLoggers; ++t)
    threads.emplace_back([t] {
      // Each thread has its own letter and length, 100, 137, 174 and 211 characters, so a line cut
      // short or mixed with another thread's no longer fits its thread number.
      const std::string payload(100 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        log::info("ostrin::test", "concurrent.line thread={} n={} payload={}", t, i, payload);
    });
  for (int t = 0; t < kUpdaters; ++t)
    threads.emplace_back([&file, t] {
      for (int i = 0; i < kUpdates; ++i)
        file.update([t](ShellState& s) {
          s.checked_at = s.checked_at.value_or(0) + 1;  // read-modify-write: a lost update shows
          if (t == 0) s.port = static_cast<std::uint16_t>(s.port.value_or(0) + 1);
        });
    });
  // Destroying a jthread joins it, so the file and log are read after the last write.
  threads.clear();

  const ShellState end = file.load();
  // Four updaters with 50 rounds each make 200; port counts thread 0 alone and ends at 50.
  EXPECT_EQ(end.checked_at, kUpdaters * kUpdates);
  EXPECT_EQ(end.port, kUpdates);
  EXPECT_EQ(end.login_path, "/kept");
  EXPECT_TRUE(tail.matching("state.").empty());  // never unreadable or unwritable

  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO ostrin::test concurrent\.line thread=(\d) n=(\d+) payload=([a-z]+))");
  // A set drops repeats, so 2000 entries mean that every pair of thread and number arrived.
  std::set<std::pair<int, int>> seen;
  for (const auto& l : tail.lines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 120);
    const int t = std::stoi(m[1]);
    EXPECT_EQ(m[3].str(), std::string(100 + t * 37, static_cast<char>('a' + t)));
    seen.emplace(t, std::stoi(m[2]));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kLoggers * kLines));
}

}  // namespace
}  // namespace ostrin
