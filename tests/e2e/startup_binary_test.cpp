// The built executable, started with a made-up environment: what it logs and reports as it
// comes up.
#include <gtest/gtest.h>

#include <regex>

#include "build_config.h"
#include "e2e/shell_process.h"
#include "e2e/x_display.h"
#include "support/support.h"

namespace ostrin::test {
namespace {

using namespace std::chrono_literals;

class Binary : public testing::Test {
 protected:
  std::filesystem::path log_folder() const {
    return dir_ / "state" / "com.brackenfold.ostrin" / "logs";
  }
  // A failed ASSERT leaves only this function, so the test goes on. Waiting for the exit means
  // that the shell has written all it will when a test reads err() and the log next.
  void close(ShellProcess& shell) {
    auto window = x_.wait_for("OSTRIN", 60s);
    ASSERT_TRUE(window) << shell.err();
    x_.request_close(window->id);
    EXPECT_EQ(shell.wait_exit(30s), 0) << shell.err();
  }

  // The folder outlives the shells, which are locals of the test bodies and end before the
  // fixture's members do.
  TempDir dir_;
  XDisplay x_;
};

TEST_F(Binary, TheFirstLineIsTheStartLine) {
  ShellProcess shell(dir_.path(), {"CIRRIX_DESKTOP_CLI=/opt/cirrix/bin/cirrix"});
  close(shell);
  EXPECT_EQ(shell.err(), "");
  const std::string log = read_file(log_folder() / "shell.log");
  const std::regex expected(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO ostrin::shell shell\.start version=1\.9\.0 cli=/opt/cirrix/bin/cirrix from_source=true home=)" +
      (dir_ / "home" / ".cirrix").string() + " dist=" + build::kDistOrigin + "/fernwork/dist/\n");
  // Keeps the newline that the pattern ends with. With no newline in the log, npos + 1 wraps to 0,
  // `first` is empty and the match fails.
  const std::string first = log.substr(0, log.find('\n') + 1);
  EXPECT_TRUE(std::regex_match(first, expected)) << log;
}

TEST_F(Binary, AnUncreatableLogFolderIsReportedOnceAndNothingIsWritten) {
  // Must come before the shell starts: ShellProcess ignores that it cannot make the folder, and
  // the log path then runs through a file, hence "Not a directory".
  write_file(dir_ / "state", "a file where the state folder should be");
  ShellProcess shell(dir_.path());
  close(shell);
  // Compares the whole output, so a second report would fail it too.
  EXPECT_EQ(shell.err(), "ostrin: 日志开不了 " + log_folder().string() + "：Not a directory\n");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().filename().string().find("shell.log"), std::string::npos);
}

TEST_F(Binary, AScratchFolderBlockedByAFileStopsTheStart) {
  std::filesystem::create_directories(dir_ / "run");
  write_file(dir_ / "run" / "com.brackenfold.ostrin", "x");
  ShellProcess shell(dir_.path());
  const auto code = shell.wait_exit(60s);
  ASSERT_TRUE(code);
  // A death by signal gives -1 and passes here; the message below tells a reported failure from a
  // crash.
  EXPECT_NE(*code, 0);
  EXPECT_NE(shell.err().find("建不了临时文件夹"), std::string::npos) << shell.err();
  // The process has ended by now, so a short wait is enough.
  EXPECT_FALSE(x_.wait_for("OSTRIN", 1s));
}

TEST_F(Binary, AFailedSetupIsLoggedOnceTheLogIsThere) {
  // The scratch folder cannot be made, wherever it is looked for.
  for (const char* folder : {"tmp", "run"}) {
    std::filesystem::create_directories(dir_ / folder);
    write_file(dir_ / folder / "com.brackenfold.ostrin", "x");
  }
  ShellProcess shell(dir_.path());
  const auto code = shell.wait_exit(60s);
  ASSERT_TRUE(code);
  // Exactly 1, which rules out the -1 of a signal.
  EXPECT_EQ(*code, 1);
  const std::string log = read_file(log_folder() / "shell.log");
  EXPECT_NE(log.find("ERROR ostrin shell.setup_failed error="), std::string::npos) << log;
  EXPECT_NE(shell.err().find("ostrin: "), std::string::npos) << shell.err();
}

TEST_F(Binary, WithoutABusOrASocketEachLaunchSaysSoAndStillOpens) {
  // No session bus, and a folder where the instance's socket should be: the first instance
  // cannot listen, and a second one that nobody answers runs on its own.
  std::filesystem::create_directories(dir_ / "run" / "com.brackenfold.ostrin.sock");
  const std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=disabled:"};
  ShellProcess first(dir_.path(), env);
  ASSERT_TRUE(x_.wait_for("OSTRIN", 60s)) << first.err();
  const auto log = log_folder() / "shell.log";
  EXPECT_TRUE(wait_for_text(log, "WARN ostrin single_instance.unavailable error=", 60s))
      << read_file(log);
  // Started only after the first has logged its failure; being under the same root, it uses the
  // same log.
  ShellProcess second(dir_.path(), env);
  EXPECT_TRUE(wait_until([&] { return x_.all_titled("OSTRIN").size() == 2; }, 60s)) << second.err();
  EXPECT_NE(read_file(log).find("does not answer"), std::string::npos) << read_file(log);
  // Both windows are asked to close before either exit is awaited, as nothing here tells which
  // window belongs to which shell.
  for (const auto& window : x_.all_titled("OSTRIN"))
    x_.request_close(window.id);
  EXPECT_EQ(first.wait_exit(30s), 0);
  EXPECT_EQ(second.wait_exit(30s), 0);
}

}  // namespace
}  // namespace ostrin::test
