// replace_file's and sync_folder's system calls in their order, seen through the linker's
// wrappers of fsync and rename (this test is linked with --wrap for both).
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "facility/fd.h"
#include "facility/file.h"
#include "support/support.h"

namespace {

// Both wrappers append here, so syncs and renames keep their order relative to each other. Tests
// clear it just before the call they examine, to leave out what their setup did.
std::vector<std::string> g_calls;

std::string fd_path(int fd) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  // readlink adds no terminating zero, so the string is built from the length it returned.
  return n < 0 ? std::string("?") : std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

extern "C" {
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);
int __wrap_fsync(int fd);
int __wrap_rename(const char* from, const char* to);

// With --wrap the linker sends calls of fsync here and resolves __real_fsync to the library's own
// function.
int __wrap_fsync(int fd) {
  // The path is looked up at the time of the call, before a later rename can change what the
  // descriptor's link shows. A call that then fails is recorded too.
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
  // The links in /proc show resolved paths, so a temporary folder reached through a link would not
  // match without this.
  const auto folder = std::filesystem::canonical(dir.path());
  const auto target = folder / "shell.json";
  const auto temporary = folder / "shell.json.tmp";
  ASSERT_TRUE(write_whole_file(target, "old"));
  g_calls.clear();
  ASSERT_TRUE(replace_file(target, temporary, "new"));
  // The order is what protects the file: the new content reaches the disk before the name points
  // to it, and syncing the folder then makes the rename itself last.
  EXPECT_THAT(g_calls, testing::ElementsAre("fsync " + temporary.string(),
                                            "rename " + temporary.string() + " " + target.string(),
                                            "fsync " + folder.string()));
  EXPECT_EQ(read_whole_file(target).value(), "new");
}

TEST(SyncFolder, SyncsTheFolderItNamesOrFailsWithItsName) {
  test::TempDir dir;
  const auto folder = std::filesystem::canonical(dir.path());
  std::filesystem::create_directory(folder / "versions");
  // One folder and one link to it let the cases tell following a link from refusing it.
  std::filesystem::create_directory_symlink(folder / "versions", folder / "current");
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  const struct {
    const char* name;
    int at;  // -1: none, the path alone
    std::filesystem::path path;
    Links links;
    std::string synced;  // the folder fsync saw; empty: none
    std::string error;   // empty: none
  } cases[] = {
      {"a folder", -1, folder / "versions", Links::Follow, folder / "versions", ""},
      {"a link followed", -1, folder / "current", Links::Follow, folder / "versions", ""},
      {"a link refused", -1, folder / "current", Links::Refuse, "",
       (folder / "current").string() + ": Not a directory"},
      {"a missing folder", -1, folder / "gone", Links::Follow, "",
       (folder / "gone").string() + ": No such file or directory"},
      {"below an open folder", root.get(), "versions", Links::Refuse, folder / "versions", ""},
      {"the open folder itself", root.get(), "", Links::Refuse, folder, ""},
      {"a link below an open folder", root.get(), "current", Links::Refuse, "",
       "current: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_calls.clear();
    // A case with -1 goes by its path alone; the others resolve theirs from the open folder, where
    // an empty path means that folder itself.
    const auto synced =
        c.at < 0 ? sync_folder(c.path, c.links) : sync_folder_at(c.at, c.path, c.links);
    if (c.error.empty()) {
      EXPECT_TRUE(synced) << synced.error();
      // Exactly one sync is expected. For the followed link it shows "versions", because the
      // descriptor is open on the folder behind the link.
      EXPECT_THAT(g_calls, testing::ElementsAre("fsync " + c.synced));
    } else {
      ASSERT_FALSE(synced);
      // The error starts with the path as it was passed: full for a path alone, just "current"
      // below the open folder.
      EXPECT_EQ(synced.error(), c.error);
      // A refused or missing folder must fail before anything is synced.
      EXPECT_THAT(g_calls, testing::IsEmpty());
    }
  }
}

}  // namespace
}  // namespace ostrin
