// The built executable when someone else has planted its scratch folder first: it refuses to
// start, says why on standard error and in shell.log, and writes nothing through the folder.
#include <gtest/gtest.h>

#include <functional>

#include "e2e/shell_process.h"
#include "support/support.h"

namespace ostrin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lists what is below `folder` at any depth, so a file written into a subfolder counts too. Links
// met on the way are listed but not followed.
std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    found.push_back(entry.path());
  return found;
}

TEST(ScratchBinary, APlantedScratchFolderStopsTheStartAndIsNotWrittenThrough) {
  const struct {
    const char* name;
    // `elsewhere` is the target of the planted link; a case that plants a real folder ignores it.
    std::function<void(const fs::path& at, const fs::path& elsewhere)> plant;
    const char* error;  // after the folder's path
  } cases[] = {
      {"a link to another folder",
       [](const fs::path& at, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, at);
       },
       " 是个链接，不用它"},
      {"a folder open to all",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         // Set after creation because the umask cuts the mode of a new folder: with 022 it would
         // be 755, not the 777 the message names.
         fs::permissions(at, fs::perms::all);
       },
       " 别的用户也能进（权限 777），不用它"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root, elsewhere;
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    const fs::path scratch = root / "run" / "com.brackenfold.ostrin";
    // Planted before the shell is launched, so the shell finds the path already taken.
    c.plant(scratch, elsewhere.path());

    ShellProcess shell(root.path());
    const auto code = shell.wait_exit(60s);
    // Stops here when there is no exit code, since `*code` below needs one.
    ASSERT_TRUE(code) << "the shell still runs";
    EXPECT_EQ(*code, 1);
    const std::string error = "临时文件夹 " + scratch.string() + c.error;
    // Compared whole: any further output on standard error fails the test.
    EXPECT_EQ(shell.err(), "ostrin: " + error + "\n");
    EXPECT_EQ(
        count_text(shell_log(root.path()), "ERROR ostrin shell.setup_failed error=" + error + "\n"),
        1u);
    EXPECT_EQ(count_text(shell_log(root.path()), "shell.start"), 0u);
    EXPECT_TRUE(entries(elsewhere.path()).empty());
    // Through a link this would list `elsewhere` again, which is checked above.
    if (!fs::is_symlink(scratch)) {
      EXPECT_TRUE(entries(scratch).empty());
    }
  }
}

}  // namespace
}  // namespace ostrin::test
