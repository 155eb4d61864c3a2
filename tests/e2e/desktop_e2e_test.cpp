// The shell as a desktop sees it: the window's class and icon, which its desktop entry names,
// from the build tree and from an installed prefix, whose shell runs its children under the
// installed job helper.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>

#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "e2e/shell_process.h"
#include "e2e/x_display.h"
#include "support/support.h"

extern char** environ;

namespace ostrin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kShown = 60s;
constexpr const char* kId = "com.brackenfold.ostrin";
constexpr std::array<int, 4> kIconSizes = {32, 48, 128, 256};
// The startup page's mark in its light colours, outer to inner.
constexpr std::array<std::uint32_t, 3> kMarkColours = {0x2F4BC9, 0x6949DF, 0x328EF2};

// Its exit code; -1 when it could not start or did not exit.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A PNG's size from its header.
std::pair<int, int> png_size(const fs::path& file) {
  const std::string bytes = read_file(file);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  const auto number = [&](std::size_t at) {
    int n = 0;
    for (std::size_t i = at; i < at + 4; ++i)
      n = n * 256 + static_cast<unsigned char>(bytes[i]);
    return n;
  };
  return {number(16), number(20)};
}

// The mark: each of its colours opaque somewhere, the corners clear.
bool shows_mark(const WindowIcon& icon) {
  if (icon.width <= 0 || icon.argb.size() != static_cast<std::size_t>(icon.width * icon.height))
    return false;
  if ((icon.argb.front() >> 24) != 0 || (icon.argb.back() >> 24) != 0) return false;
  for (std::uint32_t colour : kMarkColours) {
    const auto near = [&](std::uint32_t pixel) {
      if ((pixel >> 24) != 0xFF) return false;
      for (int shift : {16, 8, 0})
        if (std::abs(static_cast<int>((pixel >> shift) & 0xFF) -
                     static_cast<int>((colour >> shift) & 0xFF)) > 6)
          return false;
      return true;
    };
    if (std::none_of(icon.argb.begin(), icon.argb.end(), near)) return false;
  }
  return true;
}

class Desktop : public testing::Test {
 protected:
  std::filesystem::path log() const { return shell_log(dir_.path()); }

  ShownWindow wait_window(ShellProcess& shell) {
    auto shown = x_.wait_for("OSTRIN", kShown);
    EXPECT_TRUE(shown) << shell.err();
    return shown.value_or(ShownWindow{});
  }

  // Its class is the entry's StartupWMClass; its icons show the mark at every size.
  void expect_known_to_the_desktop(const ShownWindow& window) {
    EXPECT_EQ(x_.wm_class(window.id), std::make_pair(std::string(kId), std::string(kId)));
    std::set<int> drawn;
    for (const WindowIcon& icon : x_.icons(window.id))
      if (icon.width == icon.height && shows_mark(icon)) drawn.insert(icon.width);
    for (int size : kIconSizes)
      EXPECT_TRUE(drawn.contains(size)) << "no " << size << " icon showing the mark";
  }

  void close(ShellProcess& shell, const ShownWindow& window) {
    close_and_expect_clean_end(x_, shell, window);
  }

  TempDir dir_;
  XDisplay x_;
};

TEST_F(Desktop, TheWindowHasTheEntrysClassAndTheMarkAsItsIcon) {
  ShellProcess shell(dir_.path());
  const ShownWindow window = wait_window(shell);
  ASSERT_NE(window.id, 0u);
  expect_known_to_the_desktop(window);
  // No icon theme knows the shell in the build tree: the SVG is drawn.
  EXPECT_TRUE(wait_for_text(log(), "INFO ostrin::window window.icon source=drawn\n", kShown))
      << read_file(log());
  close(shell, window);
}

TEST_F(Desktop, TheInstalledLayoutHoldsTheShellItsHelperEntryMetadataAndIcons) {
  const fs::path prefix = dir_ / "prefix";
  ASSERT_EQ(run({OSTRIN_CMAKE, "--install", OSTRIN_BINARY_DIR, "--prefix", prefix.string()}), 0);
  const fs::path share = prefix / "share";
  for (const fs::path& file : {prefix / "bin" / "ostrin", prefix / "libexec/ostrin/ostrin-job"})
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_exec, fs::perms::owner_exec)
        << file;
  EXPECT_FALSE(fs::exists(prefix / "bin" / "ostrin-job"));  // a helper, not a command
  const fs::path entry = share / "applications" / (std::string(kId) + ".desktop");
  const fs::path metainfo = share / "metainfo" / (std::string(kId) + ".metainfo.xml");
  EXPECT_EQ(run({"desktop-file-validate", entry.string()}), 0);
  EXPECT_EQ(run({"appstreamcli", "validate", "--no-net", metainfo.string()}), 0);
  EXPECT_NE(read_file(metainfo).find("<release version=\"" OSTRIN_VERSION "\""),
            std::string::npos);  // notes for the version being installed
  const std::string entry_text = read_file(entry);
  for (const char* line : {"Exec=ostrin\n", "Icon=com.brackenfold.ostrin\n",
                           "StartupWMClass=com.brackenfold.ostrin\n"})
    EXPECT_NE(entry_text.find(line), std::string::npos) << line;
  const fs::path icons = share / "icons" / "hicolor";
  EXPECT_TRUE(fs::is_regular_file(icons / "scalable/apps" / (std::string(kId) + ".svg")));
  for (int size : kIconSizes) {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    EXPECT_EQ(png_size(icons / folder / "apps" / (std::string(kId) + ".png")),
              std::make_pair(size, size));
  }
}

TEST_F(Desktop, AnInstalledShellRunsItsChildrenUnderTheInstalledJobHelper) {
  const fs::path prefix = dir_ / "prefix";
  ASSERT_EQ(run({OSTRIN_CMAKE, "--install", OSTRIN_BINARY_DIR, "--prefix", prefix.string()}), 0);
  fs::copy_file(fs::path(OSTRIN_TEST_SOURCE_DIR) / "fixtures" / "fake_cirrix.py", dir_ / "cirrix");
  write_file(dir_ / "config.json", "{}");
  const fs::path platform_log = dir_ / "platform.log";
  ShellProcess shell(dir_.path(),
                     {"CIRRIX_DESKTOP_CLI=" + (dir_ / "cirrix").string(),
                      "FAKE_CIRRIX_CONFIG=" + (dir_ / "config.json").string(),
                      "FAKE_CIRRIX_LOG=" + platform_log.string(),
                      "XDG_DATA_DIRS=" + (prefix / "share").string() + ":/usr/share"},
                     {(prefix / "bin" / "ostrin").string()});
  const ShownWindow window = wait_window(shell);
  ASSERT_NE(window.id, 0u);
  // The service runs, and under the installed helper.
  ASSERT_TRUE(wait_for_text(platform_log, "GET /\n", kShown)) << read_file(log());
  const fs::path helper = fs::canonical(prefix / "libexec/ostrin/ostrin-job");
  std::size_t under_helper = 0;
  for (int pid : marked_processes(shell.marker)) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == helper) ++under_helper;
  }
  EXPECT_GE(under_helper, 1u);
  // The icon theme finds the installed icons under the entry's Icon name.
  EXPECT_TRUE(wait_for_text(log(), "INFO ostrin::window window.icon source=theme\n", kShown))
      << read_file(log());
  expect_known_to_the_desktop(window);
  close(shell, window);
}

}  // namespace
}  // namespace ostrin::test
