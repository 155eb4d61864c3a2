#include "facility/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "facility/sync.h"
#include "facility/timeout.h"
#include "support/support.h"

namespace ostrin {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, TimeoutRacesTheOperation) {
  Runtime rt;
  auto value_after = [](std::chrono::milliseconds d, int v) -> Task<int> {
    co_await sleep_for(d);
    co_return v;
  };
  EXPECT_EQ(rt.block_on(with_timeout(value_after(5ms, 7), 5s)), 7);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.block_on(with_timeout(value_after(60s, 7), 20ms)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the loser was cancelled
  EXPECT_TRUE(rt.block_on(with_timeout(sleep_for(1ms), 5s)));
  EXPECT_FALSE(rt.block_on(with_timeout(sleep_for(60s), 10ms)));
}

TEST(Runtime, OneShotDeliversOnceOrNothing) {
  Runtime rt;
  auto [sender, receiver] = one_shot<int>();
  EXPECT_TRUE(sender.send(1));
  EXPECT_FALSE(sender.send(2));
  EXPECT_EQ(rt.block_on(receiver.receive()), 1);

  auto [closed, closed_receiver] = one_shot<int>();
  closed.close();
  EXPECT_FALSE(closed.send(3));
  EXPECT_EQ(rt.block_on(closed_receiver.receive()), std::nullopt);

  auto [late, late_receiver] = one_shot<int>();
  std::jthread thread([late = std::move(late)] {
    std::this_thread::sleep_for(20ms);
    late.send(9);
  });
  EXPECT_EQ(rt.block_on(late_receiver.receive()), 9);
}

TEST(Runtime, OneShotWhoseSendersAreAllGoneGivesNone) {
  Runtime rt;
  auto [sender, receiver] = one_shot<int>();
  std::optional<OneShotSender<int>> copy = sender;
  { auto dropped = std::move(sender); }
  // One copy still lives: the receiver still waits.
  EXPECT_EQ(rt.block_on(with_timeout(receiver.receive(), 20ms)), std::nullopt);
  std::jthread thread([&copy] {
    std::this_thread::sleep_for(20ms);
    copy.reset();
  });
  EXPECT_EQ(rt.block_on(with_timeout(receiver.receive(), 30s)),
            std::optional<std::optional<int>>(std::optional<int>()));
}

TEST(Runtime, EndSignalWakesEveryWaiterAndLateOnesAtOnce) {
  Runtime rt(4);
  EndSignal<int> end;
  std::atomic<int> woke{0};
  Latch all_woke;
  // Coroutine parameters, not lambda captures: the closure dies before the task ends.
  auto waiter = [](EndSignal<int>& signal, std::atomic<int>& count, Latch& done) -> Task<> {
    EXPECT_EQ(co_await signal.wait(), 42);
    if (++count == 8) done.open();
  };
  for (int i = 0; i < 8; ++i)
    rt.spawn("ostrin::test", waiter(end, woke, all_woke));
  EXPECT_FALSE(rt.block_on(with_timeout(all_woke.wait(), 20ms)));
  EXPECT_EQ(woke.load(), 0);
  EXPECT_TRUE(end.set(42));
  EXPECT_FALSE(end.set(43));
  EXPECT_EQ(rt.block_on(end.wait()), 42);
  EXPECT_TRUE(rt.block_on(with_timeout(all_woke.wait(), 30s)));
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
    ASSERT_EQ(rt.block_on(with_timeout(inner(end), 30s)), 2);
}

TEST(Runtime, FailedTaskIsLoggedAndCompletesWhatItsWaitersNeed) {
  Runtime rt(1);  // one worker: the tasks end in the order they were started
  test::LogTail log;
  std::atomic<bool> ran{false};
  auto fine = []() -> Task<> { co_return; };
  rt.spawn("ostrin::test", fine(), [&ran] { ran = true; });
  EndSignal<int> end;
  auto failing = []() -> Task<> {
    co_await sleep_for(1ms);
    throw std::runtime_error("the end could not be read");
  };
  rt.spawn("ostrin::supervise", failing(), [&end] { end.set(-1); });
  // The waiter wakes instead of hanging, and the failure is in the log.
  EXPECT_EQ(rt.block_on(with_timeout(end.wait(), 30s)), -1);
  EXPECT_EQ(log.matching("task.failed").size(), 1u);
  EXPECT_EQ(test::without_stamp(log.matching("task.failed").at(0)),
            "ERROR ostrin::supervise task.failed error=the end could not be read");
  EXPECT_FALSE(ran.load());  // the task that ended well, before, ran no failure handler
}

TEST(Runtime, BlockOnFromAWorkerFailsLoudly) {
  Runtime rt(1);
  auto nested = [](Runtime& runtime) -> Task<std::string> {
    try {
      runtime.block_on(sleep_for(1ms));
    } catch (const std::logic_error& e) {
      co_return e.what();
    }
    co_return "no error";
  };
  EXPECT_NE(rt.block_on(nested(rt)).find("would wait for itself"), std::string::npos);
}

TEST(Runtime, NoStepRunsAfterStop) {
  // What a task reaches after its wait (the application's window, say) may be gone once the
  // runtime has stopped.
  Runtime rt;
  std::atomic<bool> waiting{false}, resumed{false}, late{false};
  auto sleeper = [&]() -> Task<> {
    waiting = true;
    co_await sleep_for(50ms);
    resumed = true;
  };
  rt.spawn("ostrin::test", sleeper());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!waiting && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(waiting.load());
  rt.stop();
  auto later = [&]() -> Task<> {
    late = true;
    co_return;
  };
  rt.spawn("ostrin::test", later());
  std::this_thread::sleep_for(200ms);  // well past the sleeper's wake-up
  EXPECT_FALSE(resumed.load());
  EXPECT_FALSE(late.load());
  EXPECT_THROW(rt.block_on(sleep_for(1ms)), std::logic_error);
}

}  // namespace
}  // namespace ostrin
