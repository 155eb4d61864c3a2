// The supervisor against real, misbehaving children. After every test the process table
// holds no process that the test started.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "facility/timeout.h"
#include "log.h"
#include "supervise.h"
#include "support/support.h"

// Runs short shell scripts as supervised children and checks how they end, which lines their
// handler receives and what the log says about them. The fixture wraps each script in a spec that
// carries a process marker, spawns it on one runtime and gathers its output in a Lines object
// shared with the supervisor's handler. A test then waits for, kills or shuts down the child. A
// LogTail is opened before the events whose log lines a test compares. Once shutdown or kill_all
// has closed the supervisor, spawns are refused until reopen, so tests that go on spawning must
// call it.
extern char** environ;

namespace ostrin {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;
using Clock = std::chrono::steady_clock;

// What a line handler received, safe for both readers at once.
class Lines {
 public:
  // The returned handler owns a share of the collector, so lines that arrive late still have
  // somewhere to go after the caller has dropped its own pointer.
  static LineHandler collect(std::shared_ptr<Lines> lines) {
    return [lines](ChildKind kind, Stream stream, const std::string& line) {
      std::lock_guard lock(lines->mutex_);
      lines->kinds_.push_back(kind);
      lines->lines_.emplace_back(stream, line);
      lines->changed_.notify_all();
    };
  }
  // Copies the matching lines out under the lock, so the caller can compare them while the handler
  // is still appending. Order within one stream is kept; an empty line counts as a line.
  std::vector<std::string> of(Stream stream) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [s, line] : lines_)
      if (s == stream) out.push_back(line);
    return out;
  }
  std::vector<ChildKind> kinds() const {
    std::lock_guard lock(mutex_);
    return kinds_;
  }
  /// The first line that starts with `prefix`, waiting up to `limit` for it.
  std::optional<std::string> wait_for(const std::string& prefix, Clock::duration limit) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // The predicate runs before the first sleep, so a line that is already in counts at once and a
    // limit of 0s is a plain check. On a timeout `found` stays empty.
    changed_.wait_for(lock, limit, [&] {
      for (const auto& [s, line] : lines_)
        if (line.starts_with(prefix)) found = line;
      return found.has_value();
    });
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ChildKind> kinds_;
  std::vector<std::pair<Stream, std::string>> lines_;
};

using test::unstamped;

// Signal 0 delivers nothing and only tests that the pid exists. A zombie still exists, so a false
// answer for a test's own process means that it was also reaped.
bool alive(int pid) {
  return ::kill(pid, 0) == 0;
}

class SupervisorTest : public testing::Test {
 protected:
  // The marker's name and value go into every spec, so leftovers can be found by marker even when
  // they have moved to another session or process group.
  ChildSpec sh(ChildKind kind, const std::string& script) {
    return ChildSpec{
        ProcessSpec{"/bin/sh", {"-c", script}, {{}, {{marker_.name, marker_.value}}}, {}}, kind};
  }
  ChildHandle spawn(ChildKind kind, const std::string& script) {
    return spawn(kind, script, lines_);
  }
  ChildHandle spawn(ChildKind kind, const std::string& script, std::shared_ptr<Lines> lines) {
    auto child = rt_.block_on(sup_->spawn(sh(kind, script), Lines::collect(std::move(lines))));
    // A gtest ASSERT cannot be used in a function that returns a value, so a failed spawn throws
    // and fails the test there.
    if (!child) throw std::runtime_error("spawn failed: " + child.error());
    return *child;
  }
  // An empty result means that the child ended without an exit code, as after a SIGKILL; it does
  // not mean a timeout.
  std::optional<int> wait(const ChildHandle& child) { return rt_.block_on(sup_->wait(child)); }
  // gtest calls this even after a failed ASSERT, so a test that stops halfway still has its
  // children ended. The marker check comes second because it would otherwise find children that
  // are still meant to run.
  void TearDown() override {
    rt_.block_on(sup_->shutdown(1s));
    EXPECT_THAT(test::wait_until_unmarked(marker_, 2s), IsEmpty());
  }

  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  test::ProcessMarker marker_;
  // Declared before `sup_`, which is created from it. Members are destroyed in reverse, so the
  // fixture lets go of the supervisor before the runtime goes.
  Runtime rt_;
  std::shared_ptr<Supervisor> sup_ = Supervisor::create(rt_, OSTRIN_JOB_HELPER);
};

TEST_F(SupervisorTest, LinesReachHandlerAndLogFromBothStreams) {
  const struct {
    const char* name;
    // The backslashes are doubled so that the shell's printf, not the C++ compiler, interprets the
    // escapes. \377 is a byte that can't occur in UTF-8 and comes out as U+FFFD, the bytes EF BF
    // BD. That literal is split before "b", which the hex escape would otherwise swallow.
    const char* printf_format;
    std::vector<std::string> lines;
  } cases[] = {
      {"no final line feed", "abc", {"abc"}},
      {"CRLF", "a\\r\\n", {"a"}},
      {"empty line", "x\\n\\ny\\n", {"x", "", "y"}},
      {"invalid UTF-8",
       "a\\377b\\n",
       {"a\xEF\xBF\xBD"
        "b"}},
  };
  for (const auto& c : cases) {
    auto lines = std::make_shared<Lines>();
    test::LogTail log;
    // The same text goes to both streams, so one expected list serves for stdout and stderr alike.
    const auto child = spawn(ChildKind::Install,
                             fmt::format("printf '{0}'; printf '{0}' >&2", c.printf_format), lines);
    EXPECT_EQ(rt_.block_on(sup_->wait_and_drain(child)), 0) << c.name;
    EXPECT_EQ(lines->of(Stream::Stdout), c.lines) << c.name;
    EXPECT_EQ(lines->of(Stream::Stderr), c.lines) << c.name;
    EXPECT_THAT(lines->kinds(), testing::Each(ChildKind::Install));

    std::vector<std::string> logged, expected;
    // "INFO child.install " is 19 characters long, so the cut leaves just the child's text.
    for (const auto& line : unstamped(log.lines()))
      if (line.starts_with("INFO child.install ")) logged.push_back(line.substr(19));
    // The log holds both streams in one sequence, so each line is expected twice. How the streams
    // interleave isn't fixed, hence both lists are sorted before they are compared.
    for (int stream = 0; stream < 2; ++stream)
      expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    std::ranges::sort(logged);
    std::ranges::sort(expected);
    EXPECT_EQ(logged, expected) << c.name;
  }
}

TEST_F(SupervisorTest, LineLongerThanTheCapIsCutIntoMarkedRecords) {
  // The cap counts bytes, not characters. "1234567é" has 7 + 2 = 9 bytes, one too many, and
  // cutting at 8 would split the é, so the first record ends after 7. The handler gets the bare
  // pieces; only the log marks a piece that has a continuation, so the last piece of a line
  // carries no mark.
  const std::size_t cap = 8;
  auto small = Supervisor::create(rt_, OSTRIN_JOB_HELPER, cap);
  const struct {
    const char* name;
    const char* printf_format;
    std::vector<std::string> records;
    std::vector<std::string> logged;
  } cases[] = {
      {"exactly the cap", "12345678\\n", {"12345678"}, {"12345678"}},
      {"one byte over", "123456789\\n", {"12345678", "9"}, {"12345678 …[cut]", "9"}},
      {"no line feed",
       "abcdefghijklmnopq",
       {"abcdefgh", "ijklmnop", "q"},
       {"abcdefgh …[cut]", "ijklmnop …[cut]", "q"}},
      {"cut before a UTF-8 sequence",
       "1234567\\303\\251\\n",
       {"1234567", "é"},
       {"1234567 …[cut]", "é"}},
      {"line after a cut line",
       "123456789\\nab\\n",
       {"12345678", "9", "ab"},
       {"12345678 …[cut]", "9", "ab"}},
  };
  for (const auto& c : cases) {
    auto lines = std::make_shared<Lines>();
    test::LogTail log;
    auto child = rt_.block_on(small->spawn(
        sh(ChildKind::Setup, fmt::format("printf '{}'", c.printf_format)), Lines::collect(lines)));
    ASSERT_TRUE(child) << c.name;
    EXPECT_EQ(rt_.block_on(small->wait_and_drain(*child)), 0) << c.name;
    EXPECT_EQ(lines->of(Stream::Stdout), c.records) << c.name;
    std::vector<std::string> logged;
    for (const auto& line : unstamped(log.lines()))
      if (line.starts_with("INFO child.setup ")) logged.push_back(line.substr(17));
    EXPECT_EQ(logged, c.logged) << c.name;
  }
  // TearDown only shuts down `sup_`, so this second supervisor has to be shut down here.
  rt_.block_on(small->shutdown(1s));
}

TEST_F(SupervisorTest, LineWithoutLineFeedKeepsTheLogWithinItsCap) {
  const std::size_t total = 12 * 1024 * 1024;
  // tr turns the zero bytes into x, which gives 12582912 bytes without a line feed. echo then
  // appends "after" to that same line.
  const auto child = spawn(ChildKind::Setup,
                           fmt::format("head -c {} /dev/zero | tr '\\000' x; echo after", total));
  EXPECT_EQ(rt_.block_on(sup_->wait_and_drain(child)), 0);
  const auto records = lines_->of(Stream::Stdout);
  ASSERT_GE(records.size(), 2u);
  // 12582912 bytes fill 192 records of 65536 exactly, so the extra record holds "after" and not
  // one x. That is also where the 5 bytes in the sum below come from.
  EXPECT_EQ(records.size(), total / Supervisor::kLineCap + 1);
  std::size_t bytes = 0;
  for (const auto& record : records) {
    EXPECT_LE(record.size(), Supervisor::kLineCap);
    bytes += record.size();
  }
  EXPECT_EQ(bytes, total + 5);
  // The 256 bytes on top of the cap leave room for what the log writes around a record, such as
  // its prefix and the cut mark.
  EXPECT_EQ(records.back(), "after");  // the tail of the long line, after 192 cut records
  // One record more than the rotation size at most, in each generation.
  const auto limit = ShellLog::kRotateAt + Supervisor::kLineCap + 256;
  const auto file = test::test_log_file();
  EXPECT_LE(std::filesystem::file_size(file), limit);
  EXPECT_LE(std::filesystem::file_size(std::filesystem::path(file).replace_extension("log.1")),
            limit);
}

TEST_F(SupervisorTest, StandardInputIsClosedAtOnceExceptForTheService) {
  // cat returns only at end of input, so "eof" is printed only if stdin was closed. The outer
  // optional in the comparison is the timeout and the inner one the exit code: a hanging cat gives
  // an empty outer value after 5s.
  for (const auto kind : {ChildKind::Version, ChildKind::Install, ChildKind::Setup}) {
    auto lines = std::make_shared<Lines>();
    const auto child = spawn(kind, "cat; echo eof", lines);
    EXPECT_EQ(rt_.block_on(with_timeout(sup_->wait_and_drain(child), 5s)),
              std::optional<std::optional<int>>(0))
        << kind_name(kind);
    EXPECT_THAT(lines->of(Stream::Stdout), ElementsAre("eof"));
  }
  const auto service = spawn(ChildKind::Serve, "cat; echo eof");
  // Empty here means that the 300ms ran out with cat still reading. The shutdown below closes the
  // input, cat ends, and the script can finish with 0 inside its grace.
  EXPECT_EQ(rt_.block_on(with_timeout(sup_->wait(service), 300ms)), std::nullopt);  // reading
  rt_.block_on(sup_->shutdown(5s));
  EXPECT_EQ(rt_.block_on(sup_->wait_and_drain(service)), 0);  // its last line is in
  EXPECT_THAT(lines_->of(Stream::Stdout), ElementsAre("eof"));
}

TEST_F(SupervisorTest, ReportsExitCodesAndLogsStartAndExit) {
  test::LogTail log;
  // `$$` is the shell's own pid, so the comparison shows that pid() names the script's process and
  // not a helper in front of it.
  const auto child = spawn(ChildKind::Version, "echo $$; exit 7");
  EXPECT_EQ(rt_.block_on(sup_->wait_and_drain(child)), 7);
  EXPECT_THAT(lines_->of(Stream::Stdout), ElementsAre(std::to_string(child.pid())));
  const std::string pid = "pid=Some(" + std::to_string(child.pid()) + ")";
  // Filtering by the supervisor's own log target keeps the child's echoed pid, logged as child
  // output, out of the comparison.
  EXPECT_THAT(
      unstamped(log.matching("ostrin::supervise")),
      ElementsAre("INFO ostrin::supervise child.start kind=version " + pid + " program=/bin/sh",
                  "INFO ostrin::supervise child.exit kind=version " + pid + " code=Some(7)"));

  const auto signalled = spawn(ChildKind::Setup, "kill -KILL $$");
  EXPECT_EQ(wait(signalled), std::nullopt);
}

TEST_F(SupervisorTest, SpawnFailureIsLoggedAndReturned) {
  test::LogTail log;
  auto request = sh(ChildKind::Version, "");
  // Only the program is replaced. The single expected log line also shows that no child.start is
  // written for a program that could not be run.
  request.process.program = "/nonexistent/cirrix";
  const auto child = rt_.block_on(sup_->spawn(request, Lines::collect(lines_)));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory");
  EXPECT_THAT(unstamped(log.lines()),
              ElementsAre("WARN ostrin::supervise child.spawn_failed kind=version "
                          "program=/nonexistent/cirrix error=No such file or directory"));
}

TEST_F(SupervisorTest, KillEndsChildAndGrandchildWithoutAnExitCode) {
  test::LogTail log;
  // Would exit 0 once its grandchild ended.
  const auto child = spawn(ChildKind::Setup, "sleep 1000 & echo gc=$!; wait; exit 0");
  const auto line = lines_->wait_for("gc=", 5s);
  ASSERT_TRUE(line);
  const int grandchild = std::stoi(line->substr(3));
  EXPECT_TRUE(alive(grandchild));
  sup_->kill(child);
  // No exit code means that the shell was killed itself. Had only its sleep died, `wait` would
  // have returned and the script would have ended with 0.
  EXPECT_EQ(wait(child), std::nullopt);
  // Checked without any delay: by the time wait returns, the grandchild must be dead and reaped as
  // well.
  EXPECT_FALSE(alive(grandchild));
  EXPECT_THAT(test::marked_processes(marker_), IsEmpty());
  const std::string pid = "pid=Some(" + std::to_string(child.pid()) + ")";
  EXPECT_THAT(unstamped(log.matching("child.kill_tree")),
              ElementsAre("INFO ostrin::supervise child.kill_tree kind=setup " + pid));
  EXPECT_THAT(unstamped(log.matching("child.exit")),
              ElementsAre("INFO ostrin::supervise child.exit kind=setup " + pid + " code=None"));
}

TEST_F(SupervisorTest, KillOfAnEndedChildDoesNothing) {
  const auto child = spawn(ChildKind::Version, "exit 4");
  EXPECT_EQ(wait(child), 4);
  // Opened after the first wait, so the child's start and exit lines stay out and any line seen
  // comes from the two kills.
  test::LogTail log;
  sup_->kill(child);
  sup_->kill(child);
  EXPECT_EQ(wait(child), 4);
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(SupervisorTest, GrandchildrenLeftByANormalExitAreGoneWithIt) {
  // Leaves three sleeps behind: one in the shell's own group and two that setsid moved to sessions
  // of their own. Signalling the group would miss those two.
  const auto child = spawn(ChildKind::Install,
                           "sleep 1000 & echo gc=$!; (setsid sleep 1000 &); setsid -f sleep 1000");
  EXPECT_EQ(rt_.block_on(sup_->wait_and_drain(child)), 0);
  // No waiting is needed, because wait_and_drain has already delivered the line.
  const auto line = lines_->wait_for("gc=", 0s);
  ASSERT_TRUE(line);
  EXPECT_FALSE(alive(std::stoi(line->substr(3))));
  EXPECT_THAT(test::marked_processes(marker_), IsEmpty());
}

TEST_F(SupervisorTest, ShutdownWithoutChildrenReturnsAtOnceSilently) {
  test::LogTail log;
  const auto start = Clock::now();
  rt_.block_on(sup_->shutdown(60s));
  // Far below the 60s grace, so the bound tells an immediate return from one that sat the grace
  // out, even on a slow machine.
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(SupervisorTest, ShutdownGivesTheServiceItsGraceAndKillsTheRestAtOnce) {
  const auto service = spawn(ChildKind::Serve, "cat; sleep 1; exit 0");
  const auto setup = spawn(ChildKind::Setup, "exec sleep 1000");
  test::LogTail log;
  const auto start = Clock::now();
  rt_.block_on(sup_->shutdown(60s));
  const auto took = Clock::now() - start;
  // The lower bound proves that the service was left to finish its sleep; the upper one, that its
  // own end stopped the wait. The setup child would have slept for 1000s, so its missing exit code
  // shows that it was killed.
  EXPECT_GE(took, 900ms);  // the service's own second after its input closed
  EXPECT_LT(took, 60s);
  EXPECT_EQ(wait(setup), std::nullopt);
  EXPECT_EQ(wait(service), 0);
  EXPECT_THAT(unstamped(log.matching("shutdown")),
              ElementsAre("INFO ostrin::supervise shutdown.start children=2",
                          "INFO ostrin::supervise shutdown.done"));
  EXPECT_THAT(log.matching("WARN"), IsEmpty());
}

TEST_F(SupervisorTest, ShutdownKillsAServiceThatIgnoresItsInputAfterTheGrace) {
  // This service never reads its input, so closing it has no effect and only the end of the grace
  // can stop it. The time must therefore be at least 500ms, with 3s allowed for the kill.
  const auto service = spawn(ChildKind::Serve, "exec sleep 1000");
  test::LogTail log;
  const auto start = Clock::now();
  rt_.block_on(sup_->shutdown(500ms));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 500ms + 3s);
  EXPECT_EQ(wait(service), std::nullopt);
  EXPECT_THAT(unstamped(log.matching("shutdown")),
              ElementsAre("INFO ostrin::supervise shutdown.start children=1",
                          "WARN ostrin::supervise shutdown.grace_over",
                          "INFO ostrin::supervise shutdown.done"));
}

TEST_F(SupervisorTest, AServicesLastWordsAreLoggedBeforeTheShutdownIsDone) {
  // A burst of lines as its input closes, then its own end: the readers lag behind the end.
  const auto service =
      spawn(ChildKind::Serve, "echo up; cat >/dev/null; seq 1 3000 | sed 's/^/bye /'");
  ASSERT_TRUE(lines_->wait_for("up", 5s));
  test::LogTail log;
  rt_.block_on(sup_->shutdown(5s));
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), testing::HasSubstr("shutdown.done"));
  EXPECT_THAT(log.matching("child.serve bye"), testing::SizeIs(3000));
  // Read a second time to show that nothing was logged after shutdown.done: a reader still lagging
  // would have made the log longer.
  EXPECT_EQ(log.lines().size(), lines.size());
  EXPECT_EQ(wait(service), 0);
}

TEST_F(SupervisorTest, SpawnIsRefusedWhileClosedUntilReopen) {
  spawn(ChildKind::Serve, "exec sleep 1000");
  test::LogTail log;
  // The service ignores its input and so holds this shutdown open for up to 1s, the window in
  // which the spawn below must be refused. The jthread joins on destruction, so a failed ASSERT
  // can't leave it running.
  std::jthread shutdown([this] { rt_.block_on(sup_->shutdown(1s)); });
  const auto deadline = Clock::now() + 5s;
  // Waits for the log line because the thread may not have begun yet; a spawn made too early would
  // be accepted.
  while (log.matching("shutdown.start").empty() && Clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  const auto refused =
      rt_.block_on(sup_->spawn(sh(ChildKind::Version, "exit 0"), Lines::collect(lines_)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Supervisor::kClosedError);
  shutdown.join();
  EXPECT_THAT(log.matching("child.start"), IsEmpty());

  sup_->reopen();
  EXPECT_EQ(wait(spawn(ChildKind::Version, "exit 0")), 0);

  // kill_all closes as well, and stops every child at once.
  const auto service = spawn(ChildKind::Serve, "cat; exit 0");
  const auto probe = spawn(ChildKind::Version, "exec sleep 1000");
  sup_->kill_all();
  // With its input closed and a grace, cat would have ended and the script returned 0. No exit
  // code shows that kill_all gives the service no grace.
  EXPECT_EQ(wait(service), std::nullopt);
  EXPECT_EQ(wait(probe), std::nullopt);
  const auto closed =
      rt_.block_on(sup_->spawn(sh(ChildKind::Version, "exit 0"), Lines::collect(lines_)));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), Supervisor::kClosedError);
  sup_->reopen();
}

TEST_F(SupervisorTest, SilentChildIsKilled) {
  const auto child = spawn(ChildKind::Setup, "echo hi; exec sleep 1000");
  test::LogTail log;
  const auto start = Clock::now();
  const auto outcome = rt_.block_on(sup_->wait_with_silence_limit(child, 1s));
  // The outcome holds either the child's end or Silent, so this also rules out that the child
  // ended by itself.
  EXPECT_EQ(outcome, (std::variant<ChildEnd, Silent>(Silent{})));
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_THAT(unstamped(log.matching("child.silent")),
              ElementsAre("WARN ostrin::supervise child.silent kind=setup pid=Some(" +
                          std::to_string(child.pid()) + ") secs=1"));
  EXPECT_THAT(test::marked_processes(marker_), IsEmpty());
}

TEST_F(SupervisorTest, ChildThatKeepsWritingIsNeverKilledForSilence) {
  // Three times the limit, a line every quarter of it.
  const auto child = spawn(ChildKind::Install,
                           "i=0; while [ $i -lt 12 ]; do echo $i; sleep 0.25; i=$((i+1)); done");
  test::LogTail log;
  const auto outcome = rt_.block_on(sup_->wait_with_silence_limit(child, 1s));
  EXPECT_EQ(outcome, (std::variant<ChildEnd, Silent>(ChildEnd{0})));
  // The test drains nothing itself, so all 12 lines must be in when the call returns.
  EXPECT_EQ(lines_->of(Stream::Stdout).size(), 12u);
  EXPECT_THAT(log.matching("child.silent"), IsEmpty());
}

// Children that turn on their own job: each must still end, and leave nothing behind.
TEST_F(SupervisorTest, HostileChildrenLeaveNothingBehind) {
  // How a case is brought to its end: by the script's own doing, by kill, or by a shutdown with a
  // short grace.
  enum class End { Own, Kill, Shutdown };
  const struct {
    const char* name;
    ChildKind kind;
    // `kill` with pid 0 signals the script's whole group, while $PPID is the process above the
    // shell. The sleeps started through setsid are outside the group, so they survive a group kill
    // and must be found another way. Each script prints "up" to show that it is running.
    const char* script;
    End end;
  } cases[] = {
      {"stops its group, killed", ChildKind::Setup, "sleep 1000 & echo up; kill -STOP 0",
       End::Kill},
      {"stops its group, shut down", ChildKind::Serve, "sleep 1000 & echo up; kill -STOP 0",
       End::Shutdown},
      {"kills its group", ChildKind::Setup,
       "(setsid sleep 1000 &); sleep 1000 & echo up; sleep 0.2; kill -KILL 0", End::Own},
      {"kills its group at shutdown", ChildKind::Serve,
       "(setsid sleep 1000 &); sleep 1000 & echo up; cat; kill -KILL 0", End::Shutdown},
      {"kills its parent", ChildKind::Setup,
       "(setsid sleep 1000 &); sleep 1000 & echo up; sleep 0.2; kill -KILL $PPID; exec sleep 1000",
       End::Own},
      {"stops its parent, killed", ChildKind::Setup,
       "(setsid sleep 1000 &); echo up; kill -STOP $PPID; exec sleep 1000", End::Kill},
      {"stops its parent at once, killed", ChildKind::Setup,
       "kill -STOP $PPID; (setsid sleep 1000 &); echo up; exec sleep 1000", End::Kill},
      {"keeps stopping its parent, killed", ChildKind::Setup,
       "(setsid sleep 1000 &); echo up; while :; do kill -STOP $PPID; sleep 0.01; done", End::Kill},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = std::make_shared<Lines>();
    const auto child = spawn(c.kind, c.script, lines);
    ASSERT_TRUE(lines->wait_for("up", 10s));
    // Longer than the 0.2s that some scripts sleep before they strike, so the kill or shutdown
    // meets a job that is already disturbed.
    std::this_thread::sleep_for(300ms);  // let the child turn on its job
    if (c.end == End::Kill) sup_->kill(child);
    if (c.end == End::Shutdown) {
      rt_.block_on(sup_->shutdown(500ms));
      // The shutdown closed the supervisor, and the next case has to spawn again.
      sup_->reopen();
    }
    const auto ended = rt_.block_on(with_timeout(sup_->wait(child), 20s));
    // Only the timeout is checked. The exit code is left open, since the cases end in different
    // ways.
    ASSERT_TRUE(ended) << "the child was not seen to end";
    EXPECT_THAT(test::wait_until_unmarked(marker_, 2s), IsEmpty());
  }
}

// A watcher that cannot read the end (here: the system reaped the helper itself, because
// SIGCHLD is ignored) still ends the child for every waiter.
TEST_F(SupervisorTest, UnreadableEndStillEndsTheChild) {
  // Restores the default on every way out of the test, a failed ASSERT included, so later tests
  // can read exit codes again.
  struct IgnoreChildren {
    IgnoreChildren() { ::signal(SIGCHLD, SIG_IGN); }
    ~IgnoreChildren() { ::signal(SIGCHLD, SIG_DFL); }
  } ignore;
  test::LogTail log;
  // It lives a moment: with SIGCHLD ignored its job helper is reaped as soon as it ends, and
  // a helper gone before the spawn holds it fails the spawn instead.
  const auto child = spawn(ChildKind::Version, "sleep 1; exit 3");
  const auto ended = rt_.block_on(with_timeout(sup_->wait(child), 20s));
  ASSERT_TRUE(ended) << "the child was not seen to end";
  // The script exits with 3, but the system has discarded that status, so waiters get an end
  // without a code.
  EXPECT_EQ(*ended, std::nullopt);
  EXPECT_EQ(log.matching("child.wait_failed").size(), 1u);
  const auto start = Clock::now();
  rt_.block_on(sup_->shutdown(60s));
  // The child must no longer count as running, or this shutdown could wait for an end that nobody
  // can report.
  EXPECT_LT(Clock::now() - start, 30s);
}

// The shell itself killed with SIGKILL: its children, their group and the processes that
// left it are gone within a second.
TEST_F(SupervisorTest, KilledShellLeavesNoChildBehind) {
  int out[2];
  // Both ends close on exec. The dup2 below gives the victim a copy as its stdout without that
  // flag, so it inherits just this one descriptor.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Local copies, because argv needs writable char pointers. The marker goes over as arguments
  // since the victim builds its own children.
  std::string name = marker_.name, value = marker_.value, helper = OSTRIN_JOB_HELPER;
  char program[] = SUPERVISE_VICTIM;
  char* argv[] = {program, name.data(), value.data(), helper.data(), nullptr};
  pid_t shell = 0;
  ASSERT_EQ(::posix_spawn(&shell, program, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  std::string said;
  pollfd ready{out[0], POLLIN, 0};
  // Reads until a line feed arrives, since "ready\n" may come in pieces. It gives up after 10s
  // without data or at end of file, which can only come because the test closed its own write end
  // above.
  while (said.find('\n') == std::string::npos && ::poll(&ready, 1, 10000) == 1) {
    char buffer[64];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  EXPECT_EQ(said, "ready\n");
  // Per child: its helper, the shell (or the sleep it became) and the grandchild.
  EXPECT_GE(test::wait_until_marked(marker_, 6, 5s), 6u);

  // SIGKILL can't be caught, so no cleanup code in the victim runs; the children must be ended by
  // something outside it.
  ASSERT_EQ(::kill(shell, SIGKILL), 0);
  ASSERT_EQ(::waitpid(shell, nullptr, 0), shell);
  EXPECT_THAT(test::wait_until_unmarked(marker_, 1s), IsEmpty());
}

}  // namespace
}  // namespace ostrin
