// The install layout on Windows on real folders: pointer files that hold a version's folder
// name, and the updater's settings on top of them. The layouts live in a temporary folder, but
// for the two the user may not write: Wine here derives access lists from Unix permission bits
// only, so a native step (locked_layouts.sh) makes those.
#include <windows.h>

#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "facility/http.h"
#include "facility/process.h"
#include "facility/self_install.h"
#include "facility/updater.h"
#include "facility/win/system.h"
#include "minisign_signed.h"

namespace ostrin {
namespace {

namespace fs = std::filesystem;

// A root with its versions folder under the temporary folder, removed at the end.
class Layout {
 public:
  // The process id and a counter make the folder name unique, so two runs at once, or two layouts
  // in one run, do not share a folder. No pointer file exists yet: a test adds those it needs.
  Layout() {
    static std::atomic<int> made{0};
    root_ = fs::temp_directory_path() /
            fmt::format("ostrin-self-install-{}-{}", ::GetCurrentProcessId(), ++made);
    fs::create_directories(root_ / "versions");
  }
  // The overload with an error code does not throw, so a folder that cannot be removed stays
  // behind and the test's result stands.
  ~Layout() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // A copy would remove the same folder a second time, perhaps while the first object is still in
  // use.
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  const fs::path& root() const { return root_; }

  // versions\{name}\ostrin.exe
  fs::path executable(std::string_view name) const {
    return root_ / "versions" / name / "ostrin.exe";
  }
  // Makes versions\{name}\ostrin.exe and returns it.
  fs::path version(std::string_view name) const {
    const fs::path program = executable(name);
    fs::create_directories(program.parent_path());
    // Two bytes are enough, as no test here starts this program.
    write_file(program, "MZ");
    return program;
  }
  // The content is written byte for byte, with no line end added: "1.0\r\n" is a case of its own
  // below and is refused.
  void point(std::string_view pointer, std::string_view content) const {
    write_file(root_ / pointer, content);
  }
  // The content of `pointer`; none when it is missing.
  std::optional<std::string> read(std::string_view pointer) const {
    std::ifstream in(root_ / pointer, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    // An empty file puts nothing into `content` and sets its fail bit, but str() still gives the
    // empty text. An empty pointer thus reads as "" and a missing one as nullopt.
    content << in.rdbuf();
    return content.str();
  }
  bool has_version(std::string_view name) const {
    return fs::exists(root_ / "versions" / name / "ostrin.exe");
  }
  // Every file and folder under the root, a file with its content.
  std::map<std::string, std::string> snapshot() const {
    // A sorted map with names relative to the root makes two snapshots of an unchanged layout
    // equal, in whatever order the file system lists the entries.
    std::map<std::string, std::string> all;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      const std::string name = win::utf8(fs::relative(entry.path(), root_));
      all[name] = entry.is_directory() ? "(folder)" : read(name).value_or("(unreadable)");
    }
    return all;
  }

  // ASSERT_TRUE needs a function that returns void and leaves only this function: after a failed
  // write the calling test is marked as failed but goes on.
  static void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << win::utf8(path);
  }

 private:
  fs::path root_;
};

// The pointer files of a layout by name ("current", "trial", "given-up"...), with their content.
using Pointers = std::map<std::string, std::string, std::less<>>;

// A name left out of `pointers` gets no file, while an empty content makes an empty file. The two
// are different cases for the tests.
void write_pointers(const Layout& layout, const Pointers& pointers) {
  for (const auto& [name, content] : pointers)
    layout.point(name, content);
}

// Versions 0.9, 1.0 and 1.1, and `pointers`.
void three_versions(const Layout& layout, const Pointers& pointers) {
  for (const char* name : {"0.9", "1.0", "1.1"})
    layout.version(name);
  write_pointers(layout, pointers);
}

// The result has the type of Layout::read, so a test can compare the two directly: a pointer that
// the case does not list equals a file that is not there.
std::optional<std::string> pointer(const Pointers& pointers, std::string_view name) {
  const auto found = pointers.find(name);
  if (found == pointers.end()) return std::nullopt;
  return found->second;
}

// The text that a refused layout must give, word for word. It speaks of `current` under `root`
// even where no such file exists.
std::string other_layout_text(const fs::path& executable, const fs::path& root) {
  return fmt::format(
      "{} is not ostrin.exe in a folder of versions that {} names: its files are not ours to "
      "replace",
      win::utf8(executable), win::utf8(root / "current"));
}

// A layout is accepted when `current` or `trial` holds the name of the running version's folder,
// and only a match with `trial` sets on_trial(). The last case shows that the pointer, the
// versions folder and the executable are compared without regard to case.
TEST(SelfInstallWin, FindsTheLayoutFromCurrentOrTrial) {
  struct Case {
    const char* what;
    Pointers pointers;
    const char* folder;      // the running version's folder
    const char* versions;    // how the executable's path spells "versions"
    const char* executable;  // and the executable
    bool on_trial;
  } cases[] = {
      {"current", {{"current", "1.0"}}, "1.0", "versions", "ostrin.exe", false},
      {"trial", {{"current", "1.0"}, {"trial", "1.1"}}, "1.1", "versions", "ostrin.exe", true},
      {"names in another case",
       {{"current", "1.0-RC1"}},
       "1.0-rc1",
       "VERSIONS",
       "Ostrin.EXE",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Layout layout;
    layout.version(c.folder);
    write_pointers(layout, c.pointers);
    // Built by hand and not with Layout::executable, because a case may spell the path in its own
    // way. Windows finds the same file under versions\1.0-rc1\ostrin.exe and
    // VERSIONS\1.0-rc1\Ostrin.EXE.
    const fs::path executable = layout.root() / c.versions / c.folder / c.executable;
    auto root = InstallRoot::find(executable);
    ASSERT_TRUE(root.has_value()) << root.error().text;
    EXPECT_EQ(root->root(), layout.root());
    EXPECT_EQ(root->on_trial(), c.on_trial);
  }
}

// The pointer must be exactly the folder's bare name: a path, an empty text or a trailing line end
// is not trimmed or resolved into a match. A folder such as .staging-1 is refused even though
// `current` names it.
TEST(SelfInstallWin, RefusesAnotherLayout) {
  struct Case {
    const char* what;
    Pointers pointers;
    std::vector<const char*> folders;  // made under versions\, each with its ostrin.exe
    fs::path executable;               // under the root
  } cases[] = {
      {"no versions folder", {{"current", "1.0"}}, {}, fs::path("apps") / "1.0" / "ostrin.exe"},
      {"another executable", {{"current", "1.0"}}, {"1.0"}, fs::path("versions/1.0/other.exe")},
      {"executable deeper", {{"current", "1.0"}}, {"1.0"}, fs::path("versions/1.0/bin/ostrin.exe")},
      {"no pointer", {}, {"1.0"}, fs::path("versions/1.0/ostrin.exe")},
      {"current names another version",
       {{"current", "0.9"}},
       {"0.9", "1.0"},
       fs::path("versions/1.0/ostrin.exe")},
      {"trial names another version",
       {{"current", "0.9"}, {"trial", "1.1"}},
       {"0.9", "1.0", "1.1"},
       fs::path("versions/1.0/ostrin.exe")},
      {"a path in the pointer",
       {{"current", "..\\1.0"}},
       {"1.0"},
       fs::path("versions/1.0/ostrin.exe")},
      {"an empty pointer", {{"current", ""}}, {"1.0"}, fs::path("versions/1.0/ostrin.exe")},
      {"a line end in the pointer",
       {{"current", "1.0\r\n"}},
       {"1.0"},
       fs::path("versions/1.0/ostrin.exe")},
      {"a hidden folder",
       {{"current", ".staging-1"}},
       {".staging-1"},
       fs::path("versions/.staging-1/ostrin.exe")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Layout layout;
    for (const char* folder : c.folders)
      layout.version(folder);
    write_pointers(layout, c.pointers);
    const fs::path executable = layout.root() / c.executable;
    fs::create_directories(executable.parent_path());
    // Some cases use a path that Layout::version does not make, such as apps\1.0\ostrin.exe.
    // Making the file here ensures that the refusal comes from the layout and not from a missing
    // executable.
    Layout::write_file(executable, "MZ");
    auto root = InstallRoot::find(executable);
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().kind, NoInstallRoot::Kind::OtherLayout);
    // The root in the text is always three levels above the executable, wherever that is. For
    // versions\1.0\bin\ostrin.exe the steps are bin, 1.0 and versions, so the text names
    // versions\current.
    EXPECT_EQ(root.error().text,
              other_layout_text(executable, executable.parent_path().parent_path().parent_path()));
  }
}

// Windows answers an attempt to open a folder as a file with "access denied". The result must
// still be OtherLayout and not NoAccess, which is for folders the user may not write.
TEST(SelfInstallWin, RefusesAPointerThatIsAFolder) {
  Layout layout;
  const fs::path executable = layout.version("1.0");
  fs::create_directories(layout.root() / "current");
  auto root = InstallRoot::find(executable);
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().kind, NoInstallRoot::Kind::OtherLayout);
}

// The layouts that a native step made with a read-only root or versions folder, as Wine's drive
// Z: shows them.
fs::path locked_layouts() {
  // The build gives a Unix path, so /a/b becomes Z:\a\b. The separators matter because the path
  // becomes part of an error text that is compared character by character.
  std::string path = OSTRIN_LOCKED_LAYOUTS_DIR;
  std::ranges::replace(path, '/', '\\');
  return fs::path("Z:" + path);
}

// Both the root and its versions folder must be writable, and the error names the one that is not,
// followed by the system's own text for the error.
TEST(SelfInstallWin, RefusesALayoutTheUserMayNotWrite) {
  struct Case {
    const char* layout;
    const char* locked;  // the folder under it that the user may not write
  } cases[] = {{"root-locked", ""}, {"versions-locked", "versions"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    const fs::path root = locked_layouts() / c.layout;
    // Joining an empty name would add a separator at the end of the root, and the expected text
    // would no longer match.
    const fs::path locked = *c.locked ? root / c.locked : root;
    auto found = InstallRoot::find(root / "versions" / "1.0" / "ostrin.exe");
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind, NoInstallRoot::Kind::NoAccess);
    EXPECT_EQ(found.error().text,
              fmt::format("{}: {}", win::utf8(locked), win::error_text(ERROR_ACCESS_DENIED)));
  }
}

// When `trial` names a version other than the running one, settle() moves that name to `given-up`,
// removes `trial` and deletes the version's folder. The folder stays if `previous` still names it:
// 1.1 is deleted in the first case, 0.9 is kept in the second.
TEST(SelfInstallWin, SettlesATrialOfAnotherVersion) {
  struct Case {
    const char* what;
    Pointers pointers;
    const char* running;
    std::optional<std::string> settled;
    bool trial_folder_kept;
  } cases[] = {
      {"a new version that never worked",
       {{"current", "1.0"}, {"previous", "0.9"}, {"trial", "1.1"}},
       "1.0",
       "1.1",
       false},
      {"the previous version on trial",
       {{"current", "1.0"}, {"previous", "0.9"}, {"trial", "0.9"}},
       "1.0",
       "0.9",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Layout layout;
    three_versions(layout, c.pointers);
    auto root = InstallRoot::find(layout.executable(c.running));
    ASSERT_TRUE(root.has_value()) << root.error().text;
    auto settled = root->settle();
    ASSERT_TRUE(settled.has_value()) << settled.error();
    EXPECT_EQ(*settled, c.settled);
    EXPECT_EQ(layout.read("given-up"), c.settled);
    // The object found before settle() must report the new state too, not what it saw when it was
    // made.
    EXPECT_EQ(root->given_up(), c.settled);
    EXPECT_EQ(layout.read("trial"), std::nullopt);
    EXPECT_EQ(layout.read("current"), pointer(c.pointers, "current"));
    EXPECT_EQ(layout.read("previous"), pointer(c.pointers, "previous"));
    EXPECT_EQ(layout.has_version(*c.settled), c.trial_folder_kept);
    EXPECT_TRUE(layout.has_version(c.running));
  }
}

// A version that is itself on trial must not settle its own trial: that is left to confirm() or
// give_up().
TEST(SelfInstallWin, SettlesNothingWithoutATrialOfAnotherVersion) {
  struct Case {
    const char* what;
    Pointers pointers;
    const char* running;
  } cases[] = {
      {"no trial", {{"current", "1.0"}, {"previous", "0.9"}}, "1.0"},
      {"the running version on trial", {{"current", "1.0"}, {"trial", "1.1"}}, "1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Layout layout;
    three_versions(layout, c.pointers);
    // Taken before find(), so that a file left behind by the search would show as a change too.
    const auto before = layout.snapshot();
    auto root = InstallRoot::find(layout.executable(c.running));
    ASSERT_TRUE(root.has_value()) << root.error().text;
    auto settled = root->settle();
    ASSERT_TRUE(settled.has_value()) << settled.error();
    EXPECT_EQ(*settled, std::nullopt);
    EXPECT_EQ(layout.snapshot(), before);
  }
}

// Confirming shifts the pointers by one. In the first case `current` goes from 1.0 to 1.1 and
// `previous` from 0.9 to 1.0, while `trial` and `given-up` disappear, even though `given-up` named
// a different release, 0.8. With nothing to confirm the result is false, not an error.
TEST(SelfInstallWin, ConfirmsATrialThatWasNotGivenUp) {
  struct Case {
    const char* what;
    Pointers pointers;
    const char* running;
    bool confirmed;
  } cases[] = {
      {"on trial, an older release given up",
       {{"current", "1.0"}, {"previous", "0.9"}, {"trial", "1.1"}, {"given-up", "0.8"}},
       "1.1",
       true},
      {"on trial, given up",
       {{"current", "1.0"}, {"previous", "0.9"}, {"trial", "1.1"}, {"given-up", "1.1"}},
       "1.1",
       false},
      {"given up in another case",
       {{"current", "1.0"}, {"previous", "0.9"}, {"trial", "1.1-rc"}, {"given-up", "1.1-RC"}},
       "1.1-rc",
       false},
      {"not on trial", {{"current", "1.0"}, {"previous", "0.9"}}, "1.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Layout layout;
    // Only the running version gets a folder. The other pointers name folders that do not exist,
    // which neither find() nor confirm() may mind.
    layout.version(c.running);
    write_pointers(layout, c.pointers);
    const auto before = layout.snapshot();
    auto root = InstallRoot::find(layout.executable(c.running));
    ASSERT_TRUE(root.has_value()) << root.error().text;
    auto confirmed = root->confirm();
    ASSERT_TRUE(confirmed.has_value()) << confirmed.error();
    EXPECT_EQ(*confirmed, c.confirmed);
    if (!c.confirmed) {
      EXPECT_EQ(layout.snapshot(), before);
      continue;
    }
    EXPECT_EQ(layout.read("current"), c.running);
    EXPECT_EQ(layout.read("previous"), pointer(c.pointers, "current"));
    EXPECT_EQ(layout.read("trial"), std::nullopt);
    EXPECT_EQ(layout.read("given-up"), std::nullopt);
    EXPECT_EQ(root->given_up(), std::nullopt);
    EXPECT_FALSE(root->on_trial());
  }
}

TEST(SelfInstallWin, GivesUpATrialForTheCurrentVersionWhichSettlesIt) {
  Layout layout;
  const fs::path current = layout.version("1.0");
  const fs::path trial = layout.version("1.1");
  write_pointers(layout, {{"current", "1.0"}, {"previous", "0.9"}, {"trial", "1.1"}});
  auto root = InstallRoot::find(trial);
  ASSERT_TRUE(root.has_value()) << root.error().text;
  EXPECT_EQ(root->given_up(), std::nullopt);

  // give_up() returns the executable to start instead, that of `current`, and notes the running
  // version in `given-up`.
  auto given_up = root->give_up();
  ASSERT_TRUE(given_up.has_value()) << given_up.error();
  EXPECT_EQ(*given_up, current);
  EXPECT_EQ(layout.read("given-up"), "1.1");
  EXPECT_EQ(root->given_up(), "1.1");
  // Once given up, a version can no longer become the current one, even though `trial` still names
  // it and it is still running.
  const auto confirmed = root->confirm();
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error();
  EXPECT_FALSE(*confirmed);
  // The pointer has to stay, since settle() in the next process learns from it which version to
  // clear away.
  EXPECT_EQ(layout.read("trial"), "1.1");

  // The current version, started instead, settles the trial.
  auto back = InstallRoot::find(current);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  const auto settled = back->settle();
  ASSERT_TRUE(settled.has_value()) << settled.error();
  EXPECT_EQ(*settled, "1.1");
  EXPECT_EQ(layout.read("trial"), std::nullopt);
  EXPECT_FALSE(layout.has_version("1.1"));
  // The note outlives the trial and its folder, so the updater can still tell which release
  // failed.
  EXPECT_EQ(back->given_up(), "1.1");
}

// Without a trial there is nothing to go back to: the result is empty, not an error, and no
// `given-up` file appears.
TEST(SelfInstallWin, GivesUpNothingOffTrial) {
  Layout layout;
  const fs::path executable = layout.version("1.0");
  layout.point("current", "1.0");
  auto root = InstallRoot::find(executable);
  ASSERT_TRUE(root.has_value()) << root.error().text;
  auto given_up = root->give_up();
  ASSERT_TRUE(given_up.has_value()) << given_up.error();
  EXPECT_EQ(*given_up, std::nullopt);
  EXPECT_EQ(layout.read("given-up"), std::nullopt);
}

TEST(SelfInstallWin, InstallNeedsTheInstallerAndChangesNothing) {
  Layout layout;
  const fs::path executable = layout.version("1.0");
  write_pointers(layout, {{"current", "1.0"}, {"previous", "0.9"}});
  const auto before = layout.snapshot();
  // The layout itself is accepted, so the error below comes from install() and not from the search
  // for the root.
  auto root = InstallRoot::find(executable);
  ASSERT_TRUE(root.has_value()) << root.error().text;
  const std::vector<std::string> required;
  auto installed = root->install("1.1", "MZ an installer", required);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(),
            "installing an update on Windows needs the release's installer, which this build does "
            "not make yet");
  EXPECT_EQ(layout.snapshot(), before);
}

// Standard base64 of `bytes`, by the system's encoder.
std::string base64_of(std::string_view bytes) {
  // The first call has no buffer and only sets `size`, counting the final zero. The second writes
  // the text and sets `size` without that zero, which the last resize then cuts off. Three bytes
  // give 5, then 4.
  DWORD size = 0;
  const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
  // Without the second flag the encoder would add line ends to the text.
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  ::CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, nullptr, &size);
  std::string text(size, '\0');
  // EXPECT and not ASSERT, as ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(
      ::CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, text.data(), &size));
  text.resize(size);
  return text;
}

TEST(SelfInstallWin, UpdaterSettingsNameThisSystem) {
  EXPECT_EQ(updater::current_target(), "windows-x86_64");
  const updater::Settings settings = updater::builtin_settings();
  EXPECT_EQ(settings.target, "windows-x86_64");
  EXPECT_EQ(settings.executable.filename(), "self_install_win_test.exe");
  EXPECT_TRUE(fs::is_regular_file(settings.executable)) << win::utf8(settings.executable);
  // own_executable() may fail, and a failed result equals no path, so this also checks that it
  // succeeded.
  EXPECT_EQ(settings.executable, own_executable());
  EXPECT_TRUE(settings.package_files.empty());
}

TEST(SelfInstallWin, UpdaterIsMadeOnlyOnItsOwnLayout) {
  auto client = HttpClient::make(HttpSettings{});
  ASSERT_TRUE(client.has_value()) << client.error();
  Layout layout;
  const fs::path executable = layout.version("1.0");
  layout.point("current", "1.0");
  updater::Settings settings;
  settings.feed_url = "https://localhost/latest.json";
  settings.public_key = base64_of(kPublicKey);
  settings.target = std::string(updater::current_target());
  settings.executable = executable;
  auto made = updater::Updater::make(*client, settings);
  ASSERT_TRUE(made.has_value()) << made.error().text;
  EXPECT_EQ(made->given_up(), std::nullopt);

  // The test's own executable, in the build folder.
  settings.executable = own_executable().value();
  // Only the executable differs from the settings accepted above, so the refusal can come from
  // nothing else.
  auto other = updater::Updater::make(*client, settings);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, updater::CheckFailure::Kind::NotOurs);
  // The updater passes on the text of InstallRoot::find unchanged, under a kind of its own,
  // NotOurs.
  EXPECT_EQ(other.error().text,
            other_layout_text(settings.executable,
                              settings.executable.parent_path().parent_path().parent_path()));
}

}  // namespace
}  // namespace ostrin
