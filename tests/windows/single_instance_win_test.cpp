// The single instance on Windows: this program started again as instances that take the lock
// or knock, each saying on its output what happened to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <windows.h>

#include "facility/win/single_instance.h"
#include "facility/win/user.h"
#include "windows/child.h"

namespace ostrin {
namespace {

using namespace std::chrono_literals;
using test::Child;

constexpr char kPrimary[] = "primary";
constexpr char kReached[] = "reached the first";
constexpr char kKnocked[] = "knocked";
constexpr char kReleased[] = "released";

// An instance: says whether it took the lock, reached the first or runs alone, and each knock
// it hears; holds the lock until its input ends.
int run_instance(const std::string& identifier) {
  auto lock = win::InstanceLock::take_or_knock(identifier, [] { test::say(kKnocked); });
  if (!lock) {
    test::say(kReached);
    return 0;
  }
  test::say(lock->problem() ? "alone: " + *lock->problem() : std::string(kPrimary));
  test::wait_for_end_of_input();
  lock.reset();
  test::say(kReleased);
  return 0;
}

// An identifier of this test's own, so that runs and tests do not meet.
std::string fresh_identifier() {
  static int next = 0;
  return "ostrin-instance-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
         std::to_string(next++);
}

std::optional<Child> instance(const std::string& identifier) {
  return Child::start({L"instance", std::wstring(identifier.begin(), identifier.end())});
}

// Its lines until its output ends.
std::vector<std::string> rest_of(Child& child) {
  std::vector<std::string> lines;
  while (auto line = child.read_line(30s))
    lines.push_back(*line);
  return lines;
}

long count(const std::vector<std::string>& lines, std::string_view line) {
  return std::count(lines.begin(), lines.end(), line);
}

TEST(SingleInstance, ASecondLaunchReachesTheFirst) {
  const auto identifier = fresh_identifier();
  auto first = instance(identifier);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->read_line(30s), kPrimary);
  auto second = instance(identifier);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->read_line(30s), kReached);
  EXPECT_EQ(second->wait(30s), 0u);
  // The knock was answered after `knocked` ran: its line is there already.
  first->close_input();
  const auto lines = rest_of(*first);
  EXPECT_EQ(lines, (std::vector<std::string>{kKnocked, kReleased}));
}

TEST(SingleInstance, FourLaunchesAtOnceGiveOnePrimary) {
  const auto identifier = fresh_identifier();
  std::vector<Child> launches;
  for (int i = 0; i < 4; ++i) {
    auto launch = instance(identifier);
    ASSERT_TRUE(launch.has_value());
    launches.push_back(std::move(*launch));
  }
  // The primary may hear a knock before it says it is the primary: its lines are counted. It
  // holds the lock until the others have ended.
  std::vector<std::string> primary_lines;
  Child* primary = nullptr;
  int primaries = 0, reached = 0;
  for (auto& launch : launches) {
    const auto line = launch.read_line(30s);
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(line->rfind("alone", 0), std::string::npos) << *line;
    if (*line == kReached) {
      ++reached;
      EXPECT_EQ(launch.wait(30s), 0u);
    } else {
      ++primaries;
      primary = &launch;
      primary_lines.push_back(*line);
    }
  }
  ASSERT_NE(primary, nullptr);
  primary->close_input();
  for (auto& line : rest_of(*primary))
    primary_lines.push_back(line);
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(reached, 3);
  EXPECT_EQ(count(primary_lines, kPrimary), 1);
  EXPECT_EQ(count(primary_lines, kKnocked), 3);
  EXPECT_EQ(count(primary_lines, kReleased), 1);
}

TEST(SingleInstance, AfterThePrimaryIsKilledTheNextLaunchIsPrimary) {
  const auto identifier = fresh_identifier();
  auto first = instance(identifier);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->read_line(30s), kPrimary);
  first->kill();
  auto next = instance(identifier);
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(next->read_line(30s), kPrimary);
  // And it is reached in turn.
  auto third = instance(identifier);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->read_line(30s), kReached);
  next->close_input();
  EXPECT_EQ(rest_of(*next), (std::vector<std::string>{kKnocked, kReleased}));
}

// A holder of the lock that serves no pipe: the launch gives up after its bound and runs on
// its own, saying why.
TEST(SingleInstance, AHolderThatDoesNotAnswerLeavesTheLaunchAlone) {
  const auto identifier = fresh_identifier();
  const auto sid = win::user_sid_text();
  ASSERT_TRUE(sid.has_value()) << sid.error();
  const std::string name = "Local\\" + identifier + "-" + *sid;
  const win::UniqueHandle held(
      ::CreateMutexW(nullptr, TRUE, std::wstring(name.begin(), name.end()).c_str()));
  ASSERT_TRUE(held) << win::last_error_text();
  auto launch = instance(identifier);
  ASSERT_TRUE(launch.has_value());
  const auto line = launch->read_line(30s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->rfind("alone: ", 0), 0u) << *line;
  EXPECT_NE(line->find("does not answer"), std::string::npos) << *line;
  launch->close_input();
  EXPECT_EQ(rest_of(*launch), std::vector<std::string>{kReleased});
  ::ReleaseMutex(held.get());
}

}  // namespace
}  // namespace ostrin

int main(int argc, char** argv) {
  const auto arguments = ostrin::test::own_arguments();
  if (arguments.size() == 2 && arguments[0] == L"instance")
    return ostrin::run_instance(ostrin::win::narrow(arguments[1]));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
