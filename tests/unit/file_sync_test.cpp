// replace_file's system calls in their order, seen through the linker's wrappers of fsync
// and rename (this test is linked with --wrap for both).
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "facility/file.h"
#include "support/support.h"

namespace {

std::vector<std::string> g_calls;

std::string fd_path(int fd) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string("?") : std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

extern "C" {
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);
int __wrap_fsync(int fd);
int __wrap_rename(const char* from, const char* to);

int __wrap_fsync(int fd) {
  g_calls.push_back("fsync " + fd_path(fd));
  return __real_fsync(fd);
}
int __wrap_rename(const char* from, const char* to) {
  g_calls.push_back(std::string("rename ") + from + " " + to);
  return __real_rename(from, to);
}
}

namespace ostrin {
namespace {

TEST(ReplaceFile, SyncsTheNewFileBeforeTheRenameAndTheFolderAfterIt) {
  test::TempDir dir;
  const auto folder = std::filesystem::canonical(dir.path());
  const auto target = folder / "shell.json";
  const auto temporary = folder / "shell.json.tmp";
  ASSERT_TRUE(write_whole_file(target, "old"));
  g_calls.clear();
  ASSERT_TRUE(replace_file(target, temporary, "new"));
  EXPECT_THAT(g_calls, testing::ElementsAre("fsync " + temporary.string(),
                                            "rename " + temporary.string() + " " + target.string(),
                                            "fsync " + folder.string()));
  EXPECT_EQ(read_whole_file(target).value(), "new");
}

}  // namespace
}  // namespace ostrin
