// The scratch folder against real folders: where it goes, and what someone else may have put
// in its place before the shell came.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "shell.h"
#include "support/support.h"

namespace ostrin {
namespace {

namespace fs = std::filesystem;
using testing::IsEmpty;

// Gives each case a runtime folder and a temporary folder of its own, so that a case can take
// either away and see where the scratch folder goes instead. The members are public because
// `expect_refused`, a free function, works on the fixture from outside.
class Scratch : public testing::Test {
 public:
  Scratch() {
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "tmp");
    folders_.runtime = dir_ / "run";
    folders_.temporary = dir_ / "tmp";
    // Shows up in the name of the fallback folder as the suffix `-4242`; it need not be the id of
    // the user who runs the tests.
    folders_.user_id = 4242;
  }
  fs::path folder() const { return dir_ / "run" / "com.brackenfold.ostrin"; }
  // Uses lstat, so a link gives its own mode and not that of its target. A path that is not there
  // gives 0.
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      found.push_back(entry.path());
    return found;
  }

  test::TempDir dir_;
  UserFolders folders_;
};

TEST_F(Scratch, TheRuntimeFolderWhereThereIsOneElseTheTemporaryFolderWithTheUserId) {
  EXPECT_EQ(scratch_folder(folders_), folder());
  // The folders go one by one: with `runtime` gone the temporary folder is next, and with both
  // gone there is an error and no made-up path.
  folders_.runtime.reset();
  EXPECT_EQ(scratch_folder(folders_), dir_ / "tmp" / "com.brackenfold.ostrin-4242");
  folders_.temporary.reset();
  EXPECT_EQ(scratch_folder(folders_), std::unexpected(std::string("找不到临时文件夹")));
}

TEST_F(Scratch, MadeForTheUserAloneAndKeptWhenItIsTheirsAlready) {
  // Neither `missing` nor `parent` exists, so the call has to make the whole chain of folders.
  const auto parent = dir_ / "run" / "missing" / "parent";
  folders_.runtime = parent;
  // The umask belongs to the whole process, so it is put back before the assertion below, which
  // may leave the test early.
  const mode_t umask = ::umask(0);  // the folder's mode does not come from the umask
  const auto made = scratch_folder(folders_);
  ::umask(umask);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(mode_of(*made), 0700u);
  test::write_file(*made / "kept", "");
  // The second call finds the folder there; the file put inside shows that it was taken over and
  // not made anew.
  EXPECT_EQ(scratch_folder(folders_), *made);
  EXPECT_TRUE(fs::exists(*made / "kept"));
}

using Plant = std::function<void(const fs::path&)>;

// Plants something at the scratch folder's place: the scratch folder is refused with
// `error_pattern` ("{}" is the folder's path), and what was planted stays as it was.
void expect_refused(Scratch& t, const Plant& plant, const std::string& error_pattern) {
  // The cases share one fixture, so what the case before planted goes first. remove_all takes away
  // a link itself, not the folder it points to.
  fs::remove_all(t.folder());
  plant(t.folder());
  // Taken before the call: a folder planted with 0755 has to be 0755 afterwards too, not tightened
  // to 0700 and then used.
  const auto mode = Scratch::mode_of(t.folder());
  const auto scratch = scratch_folder(t.folders_);
  const std::string error = fmt::format(fmt::runtime(error_pattern), t.folder().string());
  EXPECT_EQ(scratch, std::unexpected(error));
  EXPECT_EQ(Scratch::mode_of(t.folder()), mode);
}

TEST_F(Scratch, APlantedFolderIsRefusedAndNothingIsWrittenThroughIt) {
  test::TempDir elsewhere;  // a folder of the user a link may point to
  const struct {
    const char* name;
    Plant plant;
    const char* error;
  } cases[] = {
      {"a link to a folder of the user",
       [&](const fs::path& at) { fs::create_directory_symlink(elsewhere.path(), at); },
       "临时文件夹 {} 是个链接，不用它"},
      {"a link to nothing", [&](const fs::path& at) { fs::create_symlink(dir_ / "nowhere", at); },
       "临时文件夹 {} 是个链接，不用它"},
      {"open to all",
       [](const fs::path& at) {
         // The mode is set in a second step because create_directory is subject to the umask:
         // under 022 the folder would get 0755 and the expected 777 would not appear.
         fs::create_directory(at);
         fs::permissions(at, fs::perms::all);
       },
       "临时文件夹 {} 别的用户也能进（权限 777），不用它"},
      {"readable by others",
       [](const fs::path& at) {
         fs::create_directory(at);
         fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
       },
       "临时文件夹 {} 别的用户也能进（权限 755），不用它"},
      {"a file", [](const fs::path& at) { test::write_file(at, "a file"); },
       "建不了临时文件夹 {}：Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(*this, c.plant, c.error);
    // A link that was followed would show here, as something in the linked folder or as `nowhere`
    // created through the dangling link.
    EXPECT_THAT(entries(elsewhere.path()), IsEmpty());
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  }
}

TEST_F(Scratch, AnotherUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  expect_refused(
      *this,
      [](const fs::path& at) {
        // The mode is the 0700 that a good scratch folder has, so the owner is the one thing left
        // to refuse.
        ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
        ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
      },
      "临时文件夹 {} 属于别的用户（uid 65534），不用它");
}

TEST_F(Scratch, ARefusedFolderStopsTheStart) {
  fs::create_directory_symlink(dir_ / "tmp", folder());
  folders_.home = dir_ / "home";
  folders_.state = dir_ / "state";
  folders_.data = dir_ / "data";
  // The lookup finds no variable at all, so the paths come from `folders_`, and the scratch
  // folder's error comes back word for word.
  const auto config = resolve_config(
      [](std::string_view) -> std::optional<std::string> { return std::nullopt; }, folders_);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), "临时文件夹 " + folder().string() + " 是个链接，不用它");
}

}  // namespace
}  // namespace ostrin
