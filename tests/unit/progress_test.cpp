/*
 * Checks two pure functions groups through tables: the parser that turns a line of progress output
 * into a mark, a label and a note, and the builders of a child process's environment. Neither
 * needs a process or a file, so each row is a complete case of input and expected result.
 */
#include <gtest/gtest.h>

#include "progress.h"

#include <filesystem>

#include "platform_env.h"

namespace ostrin {
namespace {

TEST(ProgressLine, ParsesRowsAndRejectsEverythingElse) {
  // A double space separates label and note if there is one, otherwise the first single space
  // does. So "磁盘 快满了  还剩 1 GB" keeps the space in its label, while "wheel 12 MB" splits after
  // "wheel". A line that is not a row gives nullopt, not an error.
  const struct {
    std::string_view line;
    std::optional<Row> row;
  } cases[] = {
      {"  ✓ 下载平台  1.9.3", Row{"✓", "下载平台", "1.9.3"}},
      {"  ✓ 下载平台 1.9.3", Row{"✓", "下载平台", "1.9.3"}},  // single-space split
      {"  ✓ Git", Row{"✓", "Git", ""}},                       // no space
      {"  ✗ 下载  超时", Row{"✗", "下载", "超时"}},
      {"  ! 磁盘 快满了  还剩 1 GB  ", Row{"!", "磁盘 快满了", "还剩 1 GB"}},  // double space wins
      {"  … 下载   完成 ", Row{"…", "下载", "完成"}},  // note trimmed at both ends
      {"  ↓ wheel 12 MB", Row{"↓", "wheel", "12 MB"}},
      {"  ✓ 下载\t", Row{"✓", "下载", ""}},  // trailing white space removed
      {"  ✓ 下载\u3000", Row{"✓", "下载", ""}},
      {"  ✓  x", std::nullopt},   // two spaces after the mark
      {"✓ x", std::nullopt},      // no indent
      {" ✓ x", std::nullopt},     // one space of indent
      {"   ✓ x", std::nullopt},   // three spaces of indent
      {"  ✓", std::nullopt},      // nothing after the mark
      {"  ✓ ", std::nullopt},     // empty content
      {"  ✓ \t ", std::nullopt},  // empty after trimming
      {"  ✓x", std::nullopt},     // no space after the mark
      {"  * x", std::nullopt},    // not a mark
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_progress_line(c.line), c.row) << "[" << c.line << "]";
}

using Settings = std::vector<std::pair<std::string, std::string>>;

TEST(PlatformEnvChanges, RemovesSetsAndBuildsPath) {
  // The comparison is between vectors, so the order counts as well as the names. The list stays
  // the same whatever PATH is.
  const std::vector<std::string> removals = {"CIRRIX_JOB_ID", "CIRRIX_CHAT_ID", "CIRRIX_PROJECT",
                                             "PYTHONHOME",    "PYTHONPATH",     "VIRTUAL_ENV",
                                             "CONDA_PREFIX"};
  const struct {
    std::vector<std::filesystem::path> first;
    // Unset and empty are separate inputs with the same outcome: no separator is added after the
    // new folders. A trailing ":" would put an empty entry on the list, which POSIX reads as the
    // current folder.
    std::optional<std::string> inherited;
    std::string path;
  } cases[] = {
      {{}, "/usr/bin:/bin", "/usr/bin:/bin"},
      {{"/opt/cirrix/bin"}, "/usr/bin:/bin", "/opt/cirrix/bin:/usr/bin:/bin"},
      {{"/a", "/b"}, "/usr/bin", "/a:/b:/usr/bin"},
      {{"/opt/cirrix/bin"}, std::nullopt, "/opt/cirrix/bin"},
      {{"/opt/cirrix/bin"}, "", "/opt/cirrix/bin"},
      {{}, std::nullopt, ""},
      {{}, "", ""},
      {{"/a"}, "/usr/bin::/bin:", "/a:/usr/bin::/bin:"},  // the user's empty entries are kept
      {{"/odd:dir"}, "/usr/bin", "/usr/bin"},             // cannot be on a PATH list
      {{"/odd:dir", "/b"}, "/usr/bin", "/b:/usr/bin"},
  };
  for (const auto& c : cases) {
    const EnvChanges env = platform_child_env(c.first, c.inherited);
    EXPECT_EQ(env.removals, removals);
    // PATH comes last and is set even when the result is empty. A folder with ":" in its name is
    // left out alone; "/b" beside it is still added.
    const Settings expected = {{"PYTHONUTF8", "1"},
                               {"PYTHONUNBUFFERED", "1"},
                               {"NO_COLOR", "1"},
                               {"UV_NO_PROGRESS", "1"},
                               {"PATH", c.path}};
    EXPECT_EQ(env.settings, expected) << c.inherited.value_or("(unset)");
  }
}

TEST(PlatformEnvChanges, PutsADirectoryFirstOnPath) {
  // Without an entry named exactly PATH the settings come back unchanged; none is added. An empty
  // PATH becomes just the folder, with no ":" after it.
  const struct {
    Settings settings;
    std::filesystem::path dir;
    Settings result;
  } cases[] = {
      {{{"A", "1"}, {"PATH", "/usr/bin:/bin"}},
       "/opt/x",
       {{"A", "1"}, {"PATH", "/opt/x:/usr/bin:/bin"}}},
      {{{"PATH", ""}}, "/opt/x", {{"PATH", "/opt/x"}}},
      {{{"PATH", "/usr/bin"}}, "/odd:dir", {{"PATH", "/usr/bin"}}},  // cannot be joined
      {{{"Path", "/usr/bin"}}, "/opt/x", {{"Path", "/usr/bin"}}},    // only PATH exactly
      {{{"A", "1"}}, "/opt/x", {{"A", "1"}}},
  };
  for (const auto& c : cases) {
    // The one removal is there to show that changing PATH leaves the other half of the changes
    // alone.
    const EnvChanges env = put_first_on_path(EnvChanges{{"PYTHONHOME"}, c.settings}, c.dir);
    EXPECT_EQ(env.settings, c.result) << c.dir;
    EXPECT_EQ(env.removals, std::vector<std::string>{"PYTHONHOME"});
  }
}

}  // namespace
}  // namespace ostrin
