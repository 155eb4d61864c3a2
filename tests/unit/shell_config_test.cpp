/*
 * Checks how the shell's start settings are derived from the user's folders and the environment.
 * Both are passed in, the variables through a lookup function, so no test reads or changes the
 * real ones. A test edits the fixture's folders or variables, resolves, and compares paths, the
 * distribution address and the log line of the start. Some failures stop the start, while a bad
 * distribution address is carried inside the result as its error.
 */
#include <gtest/gtest.h>

#include <map>

#include "build_config.h"
#include "facility/conventions.h"
#include "shell.h"
#include "support/support.h"

namespace ostrin {
namespace {

// Starts each test with no variables set and with folders inside a temporary one, so paths can be
// compared exactly.
class ShellConfigTest : public testing::Test {
 protected:
  // Only the temporary folder is created. The others remain mere paths, which lets a test see
  // whether resolving creates anything in them.
  ShellConfigTest() {
    folders_.home = dir_ / "home";
    folders_.state = dir_ / "state";
    folders_.data = dir_ / "data";
    folders_.temporary = dir_ / "tmp";
    // Becomes the ending of the scratch folder's name, so users who share one temporary folder get
    // separate ones.
    folders_.user_id = 4242;
    std::filesystem::create_directories(dir_ / "tmp");
  }
  std::expected<ShellConfig, std::string> resolve() {
    return resolve_config(
        [this](std::string_view name) -> std::optional<std::string> {
          // The map compares std::string keys only, so the view is copied into a string for the
          // search.
          auto it = env_.find(std::string(name));
          // An absent name gives nullopt and an empty value gives "", so it is up to
          // resolve_config to treat the two alike.
          if (it == env_.end()) return std::nullopt;
          return it->second;
        },
        folders_);
  }
  // For tests that expect success. A failure is recorded with its text, and a default
  // configuration lets the test run on to its other checks.
  ShellConfig resolved() {
    auto config = resolve();
    EXPECT_TRUE(config.has_value()) << (config ? "" : config.error());
    return config ? *config : ShellConfig{};
  }

  test::TempDir dir_;
  UserFolders folders_;
  std::map<std::string, std::string> env_;
  test::LogTail tail_;
};

TEST_F(ShellConfigTest, DefaultsFromTheUserFolders) {
  const ShellConfig c = resolved();
  EXPECT_EQ(c.splash_url.buffer(), "ostrin://localhost/index.html");
  EXPECT_EQ(c.home, dir_ / "home" / ".cirrix");
  EXPECT_EQ(c.cli, dir_ / "home" / ".cirrix" / "bin" / ("cirrix" + std::string(kProgramSuffix)));
  EXPECT_FALSE(c.from_source);
  EXPECT_EQ(c.log_folder, dir_ / "state" / "com.brackenfold.ostrin" / "logs");
  EXPECT_EQ(c.log_file, c.log_folder / "shell.log");
  EXPECT_EQ(c.state_path, dir_ / "data" / "com.brackenfold.ostrin" / "shell.json");
  EXPECT_EQ(c.scratch, dir_ / "tmp" / "com.brackenfold.ostrin-4242");
  // The scratch folder is the one that resolving creates; the home and data folders must still be
  // missing afterwards.
  EXPECT_TRUE(std::filesystem::is_directory(c.scratch));
  EXPECT_FALSE(std::filesystem::exists(c.home));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "com.brackenfold.ostrin"));
  ASSERT_TRUE(c.dist.has_value());
  EXPECT_EQ(c.dist->buffer(), std::string(build::kDistOrigin) + "/fernwork/dist/");
  EXPECT_EQ(c.version, build::kVersion);
}

TEST_F(ShellConfigTest, EmptyVariablesCountAsUnset) {
  env_ = {{"CIRRIX_HOME", ""}, {"CIRRIX_DESKTOP_CLI", ""}, {"CIRRIX_DIST", ""}};
  const ShellConfig c = resolved();
  EXPECT_EQ(c.home, dir_ / "home" / ".cirrix");
  EXPECT_FALSE(c.from_source);
  EXPECT_TRUE(c.dist.has_value());
}

TEST_F(ShellConfigTest, HomeAndCliFromTheEnvironment) {
  env_ = {{"CIRRIX_HOME", "/d/p"}};
  ShellConfig c = resolved();
  EXPECT_EQ(c.home, "/d/p");
  EXPECT_EQ(c.cli,
            std::filesystem::path("/d/p") / "bin" / ("cirrix" + std::string(kProgramSuffix)));
  EXPECT_FALSE(c.from_source);

  // CIRRIX_HOME remains set, so this shows that the program's path is overridden alone, and that
  // naming it is what sets from_source.
  env_["CIRRIX_DESKTOP_CLI"] = "/src/venv/bin/cirrix";
  c = resolved();
  EXPECT_EQ(c.cli, "/src/venv/bin/cirrix");
  EXPECT_TRUE(c.from_source);
  const auto lines = tail_.matching("shell.start");
  // One line for each of the two resolves above; the second describes the start with the program
  // overridden.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(test::without_stamp(lines[1]),
            "INFO ostrin::shell shell.start version=" + std::string(build::kVersion) +
                " cli=/src/venv/bin/cirrix "
                "from_source=true home=/d/p dist=" +
                std::string(build::kDistOrigin) + "/fernwork/dist/");
}

TEST(ResolveDist, TrailingSlashesSchemeAndParseErrors) {
  // An accepted address is normalized to lower case in scheme and host and ends in exactly one
  // slash, however many were given. A refused one is quoted as typed, less its trailing slashes:
  // "hTTp" stays so in the quotation but is named as http.
  const struct {
    std::string value;
    std::string result;  // the URL, or the error text
    bool ok;
  } cases[] = {
      {"https://d.example/dist", "https://d.example/dist/", true},
      {"https://d.example/dist/", "https://d.example/dist/", true},
      {"https://d.example/dist///", "https://d.example/dist/", true},
      {"https://127.0.0.1:8443/a/b//", "https://127.0.0.1:8443/a/b/", true},
      {"http://d.example/dist/", "CIRRIX_DIST 只认 https，这里是 http：http://d.example/dist",
       false},
      {"HTTPS://D.Example/dist", "https://d.example/dist/", true},  // as a browser reads it
      {"hTTp://d.example/dist", "CIRRIX_DIST 只认 https，这里是 http：hTTp://d.example/dist",
       false},
      {"ftp://x", "CIRRIX_DIST 只认 https，这里是 ftp：ftp://x", false},
  };
  for (const auto& c : cases) {
    auto dist = resolve_dist(c.value);
    ASSERT_EQ(dist.has_value(), c.ok) << c.value;
    EXPECT_EQ(c.ok ? std::string(dist->buffer()) : dist.error(), c.result);
  }
  for (std::string bad :
       {"not a url", "d.example/dist", "https://exa mple/", "\xff\xfe", "https://", "https:///x",
        "https://d.example:65536/dist", "https://d.example:99999999999999999999/dist"}) {
    auto dist = resolve_dist(bad);
    ASSERT_FALSE(dist.has_value()) << bad;
    std::string trimmed = bad;
    while (trimmed.ends_with('/'))
      trimmed.pop_back();
    // Bytes that are not UTF-8 cannot be shown as they are, so each of the two is replaced by
    // U+FFFD, three bytes in UTF-8.
    if (bad == "\xff\xfe") trimmed = "\xEF\xBF\xBD\xEF\xBF\xBD";
    EXPECT_TRUE(dist.error().starts_with("CIRRIX_DIST 不是地址：" + trimmed + "（"))
        << dist.error();
    EXPECT_TRUE(dist.error().ends_with("）")) << dist.error();
    // Longer than the same text with empty brackets, so some reason stands between them. Its
    // wording is left open.
    EXPECT_GT(dist.error().size(), ("CIRRIX_DIST 不是地址：" + trimmed + "（）").size());
  }
}

TEST_F(ShellConfigTest, BadDistDoesNotFailTheStart) {
  env_ = {{"CIRRIX_DIST", "http://d.example/dist"}};
  const ShellConfig c = resolved();
  // The configuration itself resolved; the error waits in dist, and the log line shows it in place
  // of the address.
  ASSERT_FALSE(c.dist.has_value());
  EXPECT_EQ(c.dist.error(), "CIRRIX_DIST 只认 https，这里是 http：http://d.example/dist");
  EXPECT_TRUE(tail_.lines().back().ends_with(
      "dist=CIRRIX_DIST 只认 https，这里是 http：http://d.example/dist"));
}

TEST_F(ShellConfigTest, FailuresThatStopTheStart) {
  const auto scratch = dir_ / "tmp" / "com.brackenfold.ostrin-4242";
  // A plain file now occupies the scratch folder's path, so the folder cannot be created.
  test::write_file(scratch, "a file");
  auto config = resolve();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error(), "建不了临时文件夹 " + scratch.string() + "：Not a directory");

  // The file has to go first, or the failures below could come from it and not from the folders
  // taken away.
  std::filesystem::remove(scratch);
  folders_.home.reset();
  EXPECT_FALSE(resolve().has_value());
  folders_.home = dir_ / "home";
  folders_.data.reset();
  EXPECT_FALSE(resolve().has_value());
  // The data folder is still missing here, so the message also shows that the log folder is
  // reported before it.
  folders_.state.reset();
  EXPECT_EQ(resolve().error(), "找不到日志文件夹");
}

}  // namespace
}  // namespace ostrin
