/*
 * Runs a state file against a real temporary folder: bytes are put on disk, read back through load
 * or changed through update, and the captured log shows which warning each outcome left. What
 * cannot be read comes back as an empty ShellState with a warning, and a missing file is empty
 * without one. An update reads the current state, applies the caller's change and writes the
 * result to a temporary sibling that is renamed over the target; when that fails the caller learns
 * of it only from the log.
 */
#include <gtest/gtest.h>

#include "state.h"
#include "support/support.h"

namespace ostrin {
namespace {

using test::read_file;
using test::write_file;

// Members are built in the order declared, and file_ takes its path from dir_, so dir_ has to stay
// above it. The "data" folder is not made here, which leaves its creation to put or to the update
// under test.
class StateFileTest : public testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "data" / "shell.json"; }
  void put(const std::string& bytes) {
    std::filesystem::create_directories(path().parent_path());
    write_file(path(), bytes);
  }
  std::vector<std::string> unreadable() const { return tail_.matching("state.unreadable"); }

  test::TempDir dir_;
  test::LogTail tail_;
  StateFile file_{path()};
};

TEST_F(StateFileTest, MissingFileIsEmptyAndSilent) {
  EXPECT_EQ(file_.load(), ShellState{});
  EXPECT_TRUE(tail_.lines().empty());
}

// One bad field empties the whole state: with port 70000, above the 65535 limit, the valid
// setup_ok beside it is dropped too. The checked_at of 18446744073709551616 is 2^64, one past what
// 64 bits hold.
TEST_F(StateFileTest, UnreadableContentIsEmptyWithOneWarning) {
  const struct {
    std::string bytes;
    std::string error_part;
  } cases[] = {
      {"", "end of input"},
      {R"({"port": 70000, "setup_ok": "1.9.0 /h"})", "70000"},
      {R"({"port": 8080, "port": 8081})", "duplicate field `port`"},
      {R"({"port": "8080"})", "invalid type: a string"},
      {R"({"port": -1})", "-1"},
      {R"({"port": 80.0})", "80.0"},
      {R"({"checked_at": -5})", "-5"},
      {R"({"checked_at": 1.5})", "1.5"},
      {R"({"checked_at": 18446744073709551616})", "checked_at"},
      {R"({"setup_ok": 3})", "invalid type: a number"},
      {R"({"login_path": {"a": 1}})", "login_path"},
      {R"({"newest_manifest": ["x"]})", "newest_manifest"},
      {R"({"port": 1} x)", "parse error"},
      {R"({"port": 1}{})", "parse error"},
      {R"([1, 2])", "expected an object"},
      {R"("text")", "expected an object"},
      {"{\"setup_ok\": \"\xff\"}", "parse error"},
      {R"({"port": 1)", "parse error"},
      {"\xEF\xBB\xBF{\"port\": 1}", "byte-order mark"},
  };
  for (const auto& c : cases) {
    // A tail of its own for each case, so that the count of one below belongs to this load and not
    // to the cases before it.
    test::LogTail tail;
    put(c.bytes);
    EXPECT_EQ(file_.load(), ShellState{}) << c.bytes;
    const auto lines = tail.lines();
    ASSERT_EQ(lines.size(), 1u) << c.bytes;
    const std::string expected_start =
        "WARN ostrin::state state.unreadable path=" + path().string() + " error=";
    EXPECT_TRUE(test::without_stamp(lines[0]).starts_with(expected_start)) << lines[0];
    EXPECT_NE(lines[0].find(c.error_part), std::string::npos) << lines[0];
  }
}

TEST_F(StateFileTest, ReadsEveryFieldAndIgnoresOthers) {
  // Both numbers sit on their upper limits, 2^16-1 and 2^64-1. The explicit null reads like an
  // absent field, and the last member has a known field's name as its value, which must not be
  // taken for the field.
  put(R"( {"theme": {"dark": [1, {"x": null}]}, "port": 65535, "setup_ok": "1.9.0 /h o",
         "login_path": "/p\"q", "checked_at": 18446744073709551615, "newest_manifest": null,
         "extra": "port"} )");
  const ShellState expected{65535, "1.9.0 /h o", "/p\"q", 18446744073709551615ull, std::nullopt};
  EXPECT_EQ(file_.load(), expected);
  EXPECT_TRUE(unreadable().empty());
}

TEST_F(StateFileTest, UpdateKeepsOtherFieldsAndWritesTheExactLayout) {
  put(R"({"port": 8080, "setup_ok": "1.9.0 /home/a/.cirrix", "login_path": "/login",
          "theme": "dark"})");
  // Only known fields are carried over: "theme" is gone from the text below, while a field without
  // a value is written as null.
  file_.update([](ShellState& s) { s.checked_at = 1700000000; });
  EXPECT_EQ(read_file(path()),
            "{\n"
            "  \"port\": 8080,\n"
            "  \"setup_ok\": \"1.9.0 /home/a/.cirrix\",\n"
            "  \"login_path\": \"/login\",\n"
            "  \"checked_at\": 1700000000,\n"
            "  \"newest_manifest\": null\n"
            "}");
  for (int i = 0; i < 3; ++i)
    file_.update([i](ShellState& s) { s.port = 9000 + i; });
  const ShellState now = file_.load();
  EXPECT_EQ(now.login_path, "/login");
  EXPECT_EQ(now.setup_ok, "1.9.0 /home/a/.cirrix");
  EXPECT_EQ(now.port, 9002);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "shell.json.tmp"));
}

TEST_F(StateFileTest, FirstUpdateCreatesTheFolderAndReplacesABadFile) {
  file_.update([](ShellState& s) { s.newest_manifest = "1.9.4 https://d.example/dist/"; });
  EXPECT_EQ(read_file(path()),
            "{\n  \"port\": null,\n  \"setup_ok\": null,\n  \"login_path\": null,\n"
            "  \"checked_at\": null,\n  \"newest_manifest\": \"1.9.4 https://d.example/dist/\"\n}");

  // The unreadable file counts as empty when update reads it, so the setup_ok in it is lost and
  // only the new port remains.
  put(R"({"port": 70000, "setup_ok": "kept?"})");
  file_.update([](ShellState& s) { s.port = 1234; });
  EXPECT_EQ(file_.load(),
            (ShellState{1234, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(StateFileTest, StringsRoundTripWithEscapes) {
  const std::string odd = "C:\\Users\\张三\t\"q\"\n\x01";
  file_.update([&](ShellState& s) { s.login_path = odd; });
  EXPECT_EQ(file_.load().login_path, odd);
  EXPECT_EQ(parse_state(serialize_state(file_.load())).value(), file_.load());
}

TEST_F(StateFileTest, FailedRenameKeepsTheOldFileAndLeavesTheTemporary) {
  // A non-empty folder where shell.json should be: the rename over it fails.
  std::filesystem::create_directories(path() / "held");
  write_file(path() / "held" / "content", "old");
  file_.update([](ShellState& s) { s.port = 4242; });

  const auto warnings = tail_.matching("state.unwritable");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(
      test::without_stamp(warnings[0])
          .starts_with("WARN ostrin::state state.unwritable path=" + path().string() + " error="));
  EXPECT_EQ(read_file(path() / "held" / "content"), "old");
  // The temporary is complete before the rename is tried, so it parses and holds the new port.
  EXPECT_EQ(parse_state(read_file(dir_ / "data" / "shell.json.tmp")).value().port, 4242);
}

TEST_F(StateFileTest, UncreatableFolderIsUnwritable) {
  // A plain file takes the folder's name, so the folder cannot be created and the write never gets
  // as far as a rename.
  write_file(dir_ / "data", "a file, not a folder");
  file_.update([](ShellState& s) { s.port = 1; });
  EXPECT_EQ(tail_.matching("state.unwritable").size(), 1u);
  EXPECT_EQ(read_file(dir_ / "data"), "a file, not a folder");
  // Reading through a file in the path is an error other than "missing".
  EXPECT_EQ(file_.load(), ShellState{});
  EXPECT_EQ(unreadable().size(), 2u);  // the update's own read, then the load
}

}  // namespace
}  // namespace ostrin
