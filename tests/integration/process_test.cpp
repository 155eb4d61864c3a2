// The process facility against real children under the real job helper.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "facility/process.h"
#include "facility/runtime.h"
#include "support/support.h"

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
  job->input.reset();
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
    job->input.reset();  // the program reads end of file and exits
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

}  // namespace
}  // namespace ostrin
