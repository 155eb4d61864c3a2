// The restart into an installed update: a real process replaced by another program, which
// gets the arguments given and the environment, in the same process.
#include "facility/restart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/dist.h"
#include "support/support.h"

namespace ostrin {
namespace {

TEST(ReplaceProcess, RunsTheProgramInPlaceWithTheArgumentsGiven) {
  test::ScopedEnv marker("OSTRIN_RESTART_TEST", "kept");
  test::TempDir dir;
  test::write_file(dir / "not-executable", "#!/bin/sh\necho never\n");
  std::filesystem::permissions(dir / "not-executable", std::filesystem::perms(0644));
  const struct {
    std::vector<std::string> argv;  // the program, then its arguments
    std::string output;             // after the probe's process id; {pid} stands for it
  } cases[] = {
      {{"/bin/sh", "ostrin", "-c", "echo \"$0|$1|$OSTRIN_RESTART_TEST|$$\"", "zero", "two words"},
       "zero|two words|kept|{pid}\n"},
      {{"/bin/echo", "echo", "", "x"}, " x\n"},
      {{"/nowhere/ostrin", "ostrin"}, "No such file or directory\n"},
      {{(dir / "not-executable").string(), "ostrin"}, "Permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    std::vector<std::string> argv = {RESTART_PROBE};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const std::string output = test::run_tool(argv);
    const auto end = output.find('\n');
    ASSERT_NE(end, std::string::npos);
    const std::string pid = output.substr(0, end);
    std::string expected = c.output;
    if (const auto at = expected.find("{pid}"); at != std::string::npos)
      expected.replace(at, 5, pid);
    EXPECT_EQ(output.substr(end + 1), expected);
  }
}

}  // namespace
}  // namespace ostrin
