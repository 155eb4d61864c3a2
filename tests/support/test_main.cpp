// Test main: installs the process-wide log in a private folder so that suites can read the
// lines the code under test writes.
#include <gtest/gtest.h>

#include "log.h"
#include "support/support.h"

namespace ostrin::test {

namespace {
TempDir* g_log_dir = nullptr;
}

std::filesystem::path test_log_file() {
  return g_log_dir->path() / "logs" / "shell.log";
}

}  // namespace ostrin::test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
#ifdef _WIN32
  // The log stays open until the process ends, and removing a folder that holds an open file
  // does not end under Wine: the folder stays in the user's temporary folder.
  auto& log_dir = *new ostrin::test::TempDir;
#else
  ostrin::test::TempDir log_dir;
#endif
  ostrin::test::g_log_dir = &log_dir;
  if (!ostrin::log::install(log_dir.path() / "logs")) return 2;
  return RUN_ALL_TESTS();
}
