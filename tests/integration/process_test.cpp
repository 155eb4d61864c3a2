// The process facility against real children under the real job helper.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "facility/process.h"
#include "facility/runtime.h"
#include "support/support.h"

extern char** environ;

namespace ostrin {
namespace {

using namespace std::chrono_literals;
using testing::IsEmpty;

struct Run {
  std::string out, err;
  std::optional<int> code;
};

Task<std::string> read_all(OutputPipe& pipe) {
  std::string all;
  std::array<char, 4096> buffer;
  for (;;) {
    auto n = co_await pipe.read_some(buffer);
    if (!n || *n == 0) co_return all;
    all.append(buffer.data(), *n);
  }
}

// Starts the job, closes its standard input, reads both streams to their end, awaits the end.
Task<std::expected<Run, std::string>> run(ProcessSpec request) {
  auto job = co_await start_job(std::move(request), OSTRIN_JOB_HELPER);
  if (!job) co_return std::unexpected(job.error());
  job->input.close();
  Run r;
  r.out = co_await read_all(job->output);
  r.err = co_await read_all(job->errors);
  auto ended = co_await job->job.ended();
  if (!ended) co_return std::unexpected(ended.error());
  r.code = *ended;
  co_return r;
}

class JobTest : public testing::Test {
 public:
  ProcessSpec sh(const std::string& script) {
    return ProcessSpec{"/bin/sh", {"-c", script}, marked(), {}};
  }
  EnvChanges marked() const { return EnvChanges{{}, {{marker_.name, marker_.value}}}; }
  // Lines of output from a started job until `line` came (or the stream ended).
  Task<std::string> read_until(OutputPipe& pipe, std::string line) {
    std::string all;
    std::array<char, 1> byte;
    while (all.find(line + "\n") == std::string::npos) {
      auto n = co_await pipe.read_some(byte);
      if (!n || *n == 0) break;
      all += byte[0];
    }
    co_return all;
  }
  void TearDown() override { EXPECT_THAT(test::wait_until_unmarked(marker_, 2s), IsEmpty()); }

  Runtime rt_;
  test::ProcessMarker marker_;
};

TEST_F(JobTest, ChildGetsItsEnvironmentFolderAndPipesAndNothingElse) {
  test::TempDir folder;
  ::setenv("OSTRIN_T_KEEP", "kept", 1);
  ::setenv("OSTRIN_T_DROP", "dropped", 1);
  // Inheritable on purpose; recognised by its file's name, since the helper opens (and
  // closes) descriptors of its own that may briefly take the same number.
  test::write_file(folder / "leak-marker", "");
  const int leaked = ::open((folder / "leak-marker").c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);

  ProcessSpec request =
      sh("echo \"A=$A B=$B C=$C drop=${OSTRIN_T_DROP-unset} keep=$OSTRIN_T_KEEP\"; pwd; "
         "[ -p /dev/stdin ] && [ -p /dev/stdout ] && [ -p /dev/stderr ] && echo piped; "
         "for p in $$ $PPID; do ls -l /proc/$p/fd | grep -q leak-marker && echo leaked || "
         "echo clean; done; cat; echo err >&2; exit 3");
  request.env.removals = {"OSTRIN_T_DROP"};
  request.env.settings.insert(request.env.settings.end(),
                              {{"A", "1"}, {"B", "2"}, {"A", "3"}, {"B", "4"}, {"C", "5"}});
  request.folder = folder.path();
  const auto r = rt_.block_on(run(request));
  ::close(leaked);
  ::unsetenv("OSTRIN_T_KEEP");
  ::unsetenv("OSTRIN_T_DROP");

  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "A=3 B=4 C=5 drop=unset keep=kept\n" +
                        std::filesystem::canonical(folder.path()).string() +
                        "\npiped\nclean\nclean\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->code, 3);
}

TEST_F(JobTest, EndsTheWayTheProgramEnded) {
  const struct {
    const char* script;
    std::optional<int> code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 7", 7},
      {"exit 255", 255},
      {"kill -TERM $$", std::nullopt},
      {"kill -KILL $$", std::nullopt},
      {"kill -SEGV $$", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = rt_.block_on(run(sh(c.script)));
    ASSERT_TRUE(r) << c.script << ": " << r.error();
    EXPECT_EQ(r->code, c.code) << c.script;
  }
}

TEST_F(JobTest, StartFailuresCarryTheSystemsText) {
  test::TempDir dir;
  test::write_file(dir / "not-executable", "#!/bin/sh\n");
  const struct {
    ProcessSpec request;
    const char* error;
  } cases[] = {
      {{dir / "missing", {}, marked(), {}}, "No such file or directory"},
      {{dir / "not-executable", {}, marked(), {}}, "Permission denied"},
      {{"/bin/true", {}, marked(), dir / "no-such-folder"}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto r = rt_.block_on(run(c.request));
    ASSERT_FALSE(r) << c.request.program;
    EXPECT_EQ(r.error(), c.error) << c.request.program;
  }
  const auto no_helper =
      rt_.block_on([](ProcessSpec request, std::filesystem::path helper) -> Task<std::string> {
        auto job = co_await start_job(std::move(request), std::move(helper));
        co_return job ? std::string("started") : job.error();
      }(sh("exit 0"), dir / "ostrin-job"));
  EXPECT_EQ(no_helper, "No such file or directory");
}

// Grandchild in the job's group, one that left by setsid, one that double-forked away.
constexpr const char* kFamily =
    "sleep 1000 & setsid -f sleep 1000; (sleep 1000 &); (setsid sleep 1000 &); echo up; ";

TEST_F(JobTest, TerminateLeavesNoProcessOfTheJob) {
  auto r = rt_.block_on([](JobTest& t) -> Task<std::expected<std::optional<int>, std::string>> {
    auto job = co_await start_job(t.sh(std::string(kFamily) + "wait"), OSTRIN_JOB_HELPER);
    if (!job) co_return std::unexpected(job.error());
    co_await t.read_until(job->output, "up");
    // the helper, sh and four sleeps (and maybe a parent of one on its way out)
    EXPECT_GE(test::wait_until_marked(t.marker_, 6, 5s), 6u);
    if (auto done = job->job.terminate(); !done) co_return std::unexpected(done.error());
    co_return co_await job->job.ended();
  }(*this));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_THAT(test::marked_processes(marker_), IsEmpty());  // gone by the time the end is seen
}

TEST_F(JobTest, ProgramEndTakesTheRestOfTheJobDown) {
  auto r = rt_.block_on([](JobTest& t) -> Task<std::expected<std::optional<int>, std::string>> {
    auto job = co_await start_job(t.sh(std::string(kFamily) + "read x; exit 0"), OSTRIN_JOB_HELPER);
    if (!job) co_return std::unexpected(job.error());
    co_await t.read_until(job->output, "up");
    EXPECT_GE(test::wait_until_marked(t.marker_, 6, 5s), 6u);
    job->input.close();  // the program reads end of file and exits
    co_return co_await job->job.ended();
  }(*this));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 0);
  EXPECT_THAT(test::marked_processes(marker_), IsEmpty());
}

TEST_F(JobTest, SignalFromInsideTheJobIsNotATerminateRequest) {
  // The program sends SIGTERM to its group and to its parent, the helper, then exits 5.
  const auto r = rt_.block_on(run(sh("trap '' TERM; kill -TERM 0; kill -TERM $PPID; exit 5")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->code, 5);
}

TEST_F(JobTest, ProgramThatKillsItsHelperLeavesNothingBehind) {
  // The helper dies; the program and its setsid descendant come to the shell, which ends them.
  test::LogTail log;
  auto r = rt_.block_on([](JobTest& t) -> Task<std::expected<std::optional<int>, std::string>> {
    auto job = co_await start_job(
        t.sh("(setsid sleep 1000 &); (sleep 1000 &); sleep 0.2; kill -KILL $PPID; exec sleep 1000"),
        OSTRIN_JOB_HELPER);
    if (!job) co_return std::unexpected(job.error());
    co_return co_await job->job.ended();
  }(*this));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_THAT(test::marked_processes(marker_), IsEmpty());
  EXPECT_EQ(log.matching("job.leftovers_ended").size(), 1u);
}

TEST_F(JobTest, DroppedJobIsTerminatedAndReaped) {
  rt_.block_on([](JobTest& t) -> Task<> {
    auto job = co_await start_job(t.sh(std::string(kFamily) + "wait"), OSTRIN_JOB_HELPER);
    EXPECT_TRUE(job);
    if (!job) co_return;
    co_await t.read_until(job->output, "up");
  }(*this));
  EXPECT_THAT(test::marked_processes(marker_), IsEmpty());
}

// What is moved out of a started job carries it on; what is left behind holds nothing.
TEST_F(JobTest, MovedFromJobAndInputLeaveTheProgramRunning) {
  auto r = rt_.block_on([](JobTest& t) -> Task<std::expected<std::optional<int>, std::string>> {
    auto started = co_await start_job(t.sh("echo up; read x; exit 4"), OSTRIN_JOB_HELPER);
    if (!started) co_return std::unexpected(started.error());
    co_await t.read_until(started->output, "up");
    Job job(std::move(started->job));
    InputPipe input(std::move(started->input));
    EXPECT_FALSE(started->input);
    EXPECT_TRUE(input);
    started = std::unexpected(std::string("dropped"));  // the moved-from job and input with it
    EXPECT_EQ(test::marked_processes(t.marker_).size(), 2u);  // the helper and sh, still there
    input.close();                                            // sh reads end of file and exits 4
    EXPECT_FALSE(input);
    co_return co_await job.ended();
  }(*this));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 4);
}

// State and parent of process `pid` from /proc/<pid>/stat; none once it is gone.
std::optional<std::pair<char, int>> state_and_parent(const std::string& pid) {
  std::error_code ec;
  if (!std::filesystem::exists("/proc/" + pid + "/stat", ec)) return std::nullopt;
  const std::string stat = test::read_file("/proc/" + pid + "/stat");
  const auto comm_end = stat.rfind(')');  // comm may hold spaces and parentheses
  if (comm_end == std::string::npos || stat.size() < comm_end + 5) return std::nullopt;
  return std::pair(stat[comm_end + 2], std::atoi(stat.c_str() + comm_end + 4));
}

// Zombies whose parent is this process.
std::vector<std::string> own_zombies() {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = dir.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto state = state_and_parent(pid);
    if (state && state->first == 'Z' && state->second == ::getpid()) found.push_back(pid);
  }
  return found;
}

// A child of the shell outside any job (a link's opener, started by GIO) that leaves a
// short-lived process behind, the way an opener starts the browser, and exits.
TEST_F(JobTest, OrphansOfAChildOutsideTheJobsLeaveNoZombieInTheShell) {
  ASSERT_TRUE(rt_.block_on(run(sh("exit 0"))));  // the process facility is in use
  const struct {
    const char* name;
    const char* opener;  // "$1" is where the orphan writes its pid
  } cases[] = {
      {"double fork",
       "(sh -c 'echo $$ > \"$1.new\"; mv \"$1.new\" \"$1\"' orphan \"$1\" &); exit 0"},
      {"setsid",
       "setsid -f sh -c 'echo $$ > \"$1.new\"; mv \"$1.new\" \"$1\"' orphan \"$1\"; exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::string program = "/bin/sh", dash_c = "-c", script = c.opener, name = "opener",
                file = (dir / "orphan").string();
    char* argv[] = {program.data(), dash_c.data(), script.data(),
                    name.data(),    file.data(),   nullptr};
    pid_t opener = 0;
    ASSERT_EQ(::posix_spawn(&opener, program.c_str(), nullptr, nullptr, argv, environ), 0);
    ASSERT_EQ(::waitpid(opener, nullptr, 0), opener);

    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string orphan;
    while (orphan.empty() && std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (std::filesystem::exists(dir / "orphan", ec)) orphan = test::read_file(dir / "orphan");
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(orphan.empty()) << "the orphan did not write its pid";
    orphan = orphan.substr(0, orphan.find('\n'));
    // Ended: gone, or a zombie of whoever adopted it.
    auto state = state_and_parent(orphan);
    while (state && state->first != 'Z' && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      state = state_and_parent(orphan);
    }
    ASSERT_TRUE(!state || state->first == 'Z') << "the orphan " << orphan << " did not end";
    EXPECT_THAT(own_zombies(), IsEmpty());
  }
}

// The spawner thread outlives every runtime; a runtime that ends as soon as its start is in
// must find nothing of it still in use there.
TEST_F(JobTest, RuntimeMayEndRightAfterAStart) {
  for (int i = 0; i < 200; ++i) {
    Runtime rt(1);
    const auto error =
        rt.block_on([](ProcessSpec request, std::filesystem::path helper) -> Task<std::string> {
          auto job = co_await start_job(std::move(request), std::move(helper));
          co_return job ? std::string("started") : job.error();
        }(ProcessSpec{"/nonexistent", {}, {}, {}}, OSTRIN_JOB_HELPER));
    ASSERT_EQ(error, "No such file or directory");
  }
}

// Beside the executable (the build tree, a self-updated copy) wins; the installed layout's
// private folder is next; with neither, the one beside it, which names the missing file.
TEST(JobHelper, IsFoundBesideTheExecutableOrWhereTheInstalledLayoutKeepsIt) {
  struct Case {
    bool beside, installed;
    const char* found;  // relative to the executable's folder
  };
  const Case cases[] = {
      {true, true, "ostrin-job"},
      {true, false, "ostrin-job"},
      {false, true, "../libexec/ostrin/ostrin-job"},
      {false, false, "ostrin-job"},
  };
  for (const Case& c : cases) {
    test::TempDir prefix;
    const std::filesystem::path bin = prefix / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(prefix / "libexec/ostrin");
    if (c.beside) test::write_file(bin / "ostrin-job", "");
    if (c.installed) test::write_file(prefix / "libexec/ostrin/ostrin-job", "");
    EXPECT_EQ(job_helper_in(bin), bin / c.found) << c.beside << c.installed;
  }
}

TEST(JobHelper, AFolderInThePlaceOfTheHelperIsNotTaken) {
  test::TempDir prefix;
  std::filesystem::create_directories(prefix / "bin" / "ostrin-job");
  std::filesystem::create_directories(prefix / "libexec/ostrin");
  test::write_file(prefix / "libexec/ostrin/ostrin-job", "");
  EXPECT_EQ(job_helper_in(prefix / "bin"), prefix / "bin" / "../libexec/ostrin/ostrin-job");
}

}  // namespace
}  // namespace ostrin
