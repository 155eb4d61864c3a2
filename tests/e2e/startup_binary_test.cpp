// The built executable, started with a made-up environment.
#include <gtest/gtest.h>

#include <regex>

#include "build_config.h"
#include "support/support.h"

namespace ostrin {
namespace {

struct Outcome {
  int status;
  std::string err;
};

class Binary : public testing::Test {
 protected:
  Outcome run(const std::string& extra_env) {
    const std::string err_file = (dir_ / "stderr").string();
    const std::string cmd = "env -i PATH=/usr/bin:/bin HOME='" + (dir_ / "home").string() +
                            "' XDG_STATE_HOME='" + (dir_ / "state").string() + "' XDG_DATA_HOME='" +
                            (dir_ / "data").string() + "' TMPDIR='" + (dir_ / "tmp").string() +
                            "' " + extra_env + " '" + OSTRIN_EXE + "' </dev/null >/dev/null 2>'" +
                            err_file + "'";
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::read_file(err_file)};
  }
  std::filesystem::path log_folder() const {
    return dir_ / "state" / "com.brackenfold.ostrin" / "logs";
  }

  test::TempDir dir_;
};

TEST_F(Binary, WritesOneStartLine) {
  std::filesystem::create_directories(dir_ / "tmp");
  const Outcome r = run("CIRRIX_DESKTOP_CLI=/opt/cirrix/bin/cirrix");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string log = test::read_file(log_folder() / "shell.log");
  const std::regex expected(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO ostrin::shell shell\.start version=1\.9\.0 cli=/opt/cirrix/bin/cirrix from_source=true home=)" +
      (dir_ / "home" / ".cirrix").string() + " dist=" + build::kDistOrigin + "/fernwork/dist/\n");
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST_F(Binary, UncreatableLogFolderIsReportedOnceAndNothingIsWritten) {
  std::filesystem::create_directories(dir_ / "tmp");
  test::write_file(dir_ / "state", "a file where the state folder should be");
  const Outcome r = run("");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "ostrin: 日志开不了 " + log_folder().string() + "：Not a directory\n");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().filename().string().find("shell.log"), std::string::npos);
}

TEST_F(Binary, ScratchFolderBlockedByAFileStopsTheStart) {
  std::filesystem::create_directories(dir_ / "tmp");
  test::write_file(dir_ / "tmp" / "com.brackenfold.ostrin", "x");
  const Outcome r = run("");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("建不了临时文件夹"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace ostrin
