#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "facility/runtime.h"

namespace ostrin {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, TimeoutRacesTheOperation) {
  Runtime rt;
  auto value_after = [](std::chrono::milliseconds d, int v) -> Task<int> {
    co_await sleep_for(d);
    co_return v;
  };
  EXPECT_EQ(rt.block_on(with_timeout(value_after(5ms, 7), 2s)), 7);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.block_on(with_timeout(value_after(10s, 7), 20ms)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the loser was cancelled
  EXPECT_TRUE(rt.block_on(with_timeout(sleep_for(1ms), 2s)));
  EXPECT_FALSE(rt.block_on(with_timeout(sleep_for(10s), 10ms)));
}

TEST(Runtime, OneShotDeliversOnceOrNothing) {
  Runtime rt;
  OneShot<int> shot(rt.executor());
  EXPECT_TRUE(shot.send(1));
  EXPECT_FALSE(shot.send(2));
  EXPECT_EQ(rt.block_on(shot.receive()), 1);

  OneShot<int> closed(rt.executor());
  closed.close();
  EXPECT_FALSE(closed.send(3));
  EXPECT_EQ(rt.block_on(closed.receive()), std::nullopt);

  OneShot<int> late(rt.executor());
  std::jthread sender([late] {
    std::this_thread::sleep_for(20ms);
    late.send(9);
  });
  EXPECT_EQ(rt.block_on(late.receive()), 9);
}

TEST(Runtime, EndSignalWakesEveryWaiterAndLateOnesAtOnce) {
  Runtime rt(4);
  EndSignal<int> end;
  std::atomic<int> woke{0};
  // Coroutine parameters, not lambda captures: the closure dies before the task ends.
  auto waiter = [](EndSignal<int>& signal, std::atomic<int>& count) -> Task<> {
    EXPECT_EQ(co_await signal.wait(), 42);
    ++count;
  };
  for (int i = 0; i < 8; ++i)
    rt.spawn(waiter(end, woke));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke.load(), 0);
  EXPECT_TRUE(end.set(42));
  EXPECT_FALSE(end.set(43));
  EXPECT_EQ(rt.block_on(end.wait()), 42);
  for (int i = 0; i < 200 && woke.load() < 8; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(woke.load(), 8);

  EndSignal<int> never;
  EXPECT_EQ(rt.block_on(with_timeout(never.wait(), 10ms)), std::nullopt);
  EXPECT_EQ(never.peek(), std::nullopt);
}

// An operation that is done at once can finish a race on another worker while the race is
// still being set up; nested races must stay safe (run under the sanitizers).
TEST(Runtime, NestedRaceWithAnOperationDoneAtOnceIsSafe) {
  Runtime rt(4);
  EndSignal<int> end;
  end.set(1);
  auto inner = [](EndSignal<int>& signal) -> Task<int> {
    auto first = co_await with_timeout(signal.wait(), 1s);
    auto second = co_await with_timeout(signal.wait(), 1s);
    co_return first.value_or(0) + second.value_or(0);
  };
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(rt.block_on(with_timeout(inner(end), 5s)), 2);
}

}  // namespace
}  // namespace ostrin
