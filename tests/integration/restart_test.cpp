// The restart by exec: a real process replaced by another program, which gets the arguments
// given and the environment, in the same process; the running program run again when the
// other cannot run; and the children a replaced program left, reaped by the one that follows.
#include "facility/restart.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <filesystem>

#include "support/dist.h"
#include "support/support.h"

namespace ostrin {
namespace {

namespace fs = std::filesystem;

// The output with each line that is the probe's process id (its first line) as "{pid}".
std::string with_pid_marked(const std::string& output) {
  const std::string pid = output.substr(0, output.find('\n'));
  std::string marked;
  for (std::size_t start = 0; start < output.size();) {
    const std::size_t end = std::min(output.find('\n', start), output.size());
    const std::string line = output.substr(start, end - start);
    marked += (line == pid ? "{pid}" : line) + "\n";
    start = end + 1;
  }
  return marked;
}

// This machine's own executable format for another processor: the probe's ELF header with
// another machine.
std::string foreign_elf() {
  std::string bytes = test::read_file(RESTART_PROBE);
  Elf64_Ehdr header{};
  std::copy_n(bytes.data(), sizeof header, reinterpret_cast<char*>(&header));
  header.e_machine = header.e_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
  std::copy_n(reinterpret_cast<const char*>(&header), sizeof header, bytes.data());
  return bytes;
}

TEST(ReplaceProcess, RunsTheProgramInPlaceWithTheArgumentsGiven) {
  test::ScopedEnv marker("OSTRIN_RESTART_TEST", "kept");
  test::TempDir dir;
  test::write_file(dir / "not-executable", "#!/bin/sh\necho never\n");
  fs::permissions(dir / "not-executable", fs::perms(0644));
  const struct {
    std::vector<std::string> argv;  // the program, then its arguments
    std::string output;             // after the probe's process id; a line {pid} stands for it
  } cases[] = {
      {{"/bin/sh", "ostrin", "-c", "echo \"$0|$1|$OSTRIN_RESTART_TEST\"; echo $$", "zero",
        "two words"},
       "zero|two words|kept\n{pid}\n"},
      {{"/bin/echo", "echo", "", "x"}, " x\n"},
      {{"/nowhere/ostrin", "ostrin"}, "No such file or directory\n"},
      {{(dir / "not-executable").string(), "ostrin"}, "Permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    std::vector<std::string> argv = {RESTART_PROBE, "replace"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    EXPECT_EQ(with_pid_marked(test::run_tool(argv)), "{pid}\n" + c.output);
  }
}

TEST(ReplaceOrRerun, RunsTheRunningProgramAgainWhenTheOtherCannotRun) {
  test::TempDir dir;
  test::write_file(dir / "foreign", foreign_elf());
  test::write_file(dir / "garbage",
                   "\x7f"
                   "ELF but nothing more");
  test::write_file(dir / "not-executable", "#!/bin/sh\necho never\n");
  for (const char* name : {"foreign", "garbage"})
    fs::permissions(dir / name, fs::perms(0755));
  fs::permissions(dir / "not-executable", fs::perms(0644));
  const struct {
    std::string program;
    std::string error;
  } cases[] = {
      {(dir / "foreign").string(), "Exec format error"},
      {(dir / "garbage").string(), "Exec format error"},
      {(dir / "missing").string(), "No such file or directory"},
      {(dir / "not-executable").string(), "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // The same process runs the probe again, with the same arguments.
    EXPECT_EQ(with_pid_marked(test::run_tool({RESTART_PROBE, "rerun", c.program})),
              "{pid}\nfailed " + c.program + ": " + c.error + ", rerun\n{pid}\nrerun\n");
  }
}

TEST(ReplaceOrRerun, ReturnsWhenNeitherCanRun) {
  test::TempDir dir;
  fs::copy_file(RESTART_PROBE, dir / "probe");
  const std::string missing = (dir / "missing").string();
  EXPECT_EQ(with_pid_marked(
                test::run_tool({(dir / "probe").string(), "rerun", missing, "self-unrunnable"})),
            "{pid}\nfailed " + missing +
                ": No such file or directory, rerun\nfailed /proc/self/exe: Permission "
                "denied\nnothing ran\n");
}

TEST(InheritedChildren, AreReapedAndAChildOfTheNewProgramKeepsItsStatus) {
  // One child already a zombie, two that end only once the exec closed their pipe.
  EXPECT_EQ(test::run_tool({RESTART_PROBE, "leave", "2"}), "inherited 3\nreaped\nown 7\n");
}

TEST(InheritedChildren, NoneForAProgramStartedAfresh) {
  EXPECT_EQ(test::run_tool({RESTART_PROBE, "adopt"}), "inherited 0\nreaped\nown 7\n");
}

}  // namespace
}  // namespace ostrin
