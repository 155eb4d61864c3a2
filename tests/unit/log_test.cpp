/*
 * Exercises the log from its filter and time stamp up to the file it writes and the process-wide
 * front end. The file tests open a private ShellLog in a temporary folder, write through it, then
 * compare bytes on disk, since size and position decide when shell.log is moved to shell.log.1.
 * The install and front-end tests rely instead on the logger that the test main has already
 * installed. Failures of the log itself go to standard error, so those tests capture that stream
 * around the calls.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <regex>

#include "log.h"
#include "support/support.h"

namespace ostrin {
namespace {
// Counts how often it is formatted.
struct Probe {
  // Points at a counter owned by the test, which must outlive each log call that is given the
  // Probe.
  int* count;
};
}  // namespace
}  // namespace ostrin

// The specialization has to stand in a namespace that encloses fmt, so ostrin is closed before it
// and reopened after. Inheriting from the int formatter also supplies the parsing of "{}".
template <>
struct fmt::formatter<ostrin::Probe> : fmt::formatter<int> {
  // The count goes up before it is printed, so the first formatting yields 1 and the text itself
  // shows how often the argument was formatted.
  auto format(ostrin::Probe probe, format_context& ctx) const {
    return fmt::formatter<int>::format(++*probe.count, ctx);
  }
};

namespace ostrin {
namespace {

using namespace std::chrono;
using test::read_file;
using test::TempDir;

// "." does not match a newline in this grammar, and regex_match needs the whole string, so callers
// must strip the final newline first.
const std::regex kLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN|INFO) \S+ .*)");

TEST(LogFilter, KeepsWhatMatters) {
  // Near misses matter here: "childish" and "child" fail while "child.serve" passes, so the dot
  // belongs to the prefix. An Error or Warn passes whatever its target, and Debug fails even for a
  // target that Info would keep.
  const struct {
    Level level;
    std::string_view target;
    bool kept;
  } cases[] = {
      {Level::Error, "anything", true},
      {Level::Warn, "hyper::client", true},
      {Level::Info, "ostrin", true},
      {Level::Info, "ostrin::startup", true},
      {Level::Info, "child.serve", true},
      {Level::Info, "child.setup", true},
      {Level::Info, "childish", false},
      {Level::Info, "child", false},
      {Level::Info, "ostri", false},
      {Level::Info, "hyper::client", false},
      {Level::Info, kUpdaterLogTarget, true},
      {Level::Info, "", false},
      {Level::Debug, "ostrin::startup", false},
      {Level::Trace, "child.serve", false},
      {Level::Debug, "anything", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShellLog::filter(c.level, c.target), c.kept)
        << level_name(c.level) << " " << c.target;
    // The front end agrees once a logger is installed (the test main installs one).
    EXPECT_EQ(log::enabled(c.level, c.target), c.kept) << c.target;
  }
}

TEST(LogStamp, WholeSecondsInUtc) {
  const sys_seconds t = sys_days{2025y / 3 / 1} + 8h + 15min + 42s;
  EXPECT_EQ(log_stamp(t), "2025-03-01T08:15:42");
  EXPECT_EQ(log_stamp(sys_days{0y / 1 / 1}), "0000-01-01T00:00:00");
  EXPECT_EQ(log_stamp(sys_days{9999y / 12 / 31} + 86399s), "9999-12-31T23:59:59");
  // A year that does not fit four digits gives an empty stamp: 9999 is the last one written and 0
  // the first, so 10000 and -1 both come back empty.
  EXPECT_EQ(log_stamp(sys_days{10000y / 1 / 1}), "");
  EXPECT_EQ(log_stamp(sys_days{year{-1} / 12 / 31}), "");
}

TEST(ShellLog, WritesByteExactLines) {
  TempDir dir;
  auto logger = ShellLog::open(dir / "a" / "b");
  ASSERT_TRUE(logger.has_value()) << logger.error();
  // Stamps carry whole seconds, so the bounds are floored too; otherwise a line written within the
  // same second could appear to be older than its lower bound.
  const auto before = floor<seconds>(system_clock::now());
  (*logger)->write(Level::Warn, "ostrin::state", "state.unreadable path=C:\\x error=bad value");
  (*logger)->write(Level::Debug, "ostrin::state", "dropped");
  (*logger)->write(Level::Info, "hyper", "dropped");
  (*logger)->write(Level::Info, "child.serve", "two\nlines");
  const auto after = floor<seconds>(system_clock::now());

  const std::string text = read_file(dir / "a" / "b" / "shell.log");
  const auto first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  const std::string first = text.substr(0, first_end);
  EXPECT_TRUE(std::regex_match(first, kLine)) << first;
  // The date, the "T" and the time take 19 characters, so index 19 is the "Z". The backslash and
  // the "=" in the message must come through unescaped.
  EXPECT_EQ(first.substr(19), "Z WARN ostrin::state state.unreadable path=C:\\x error=bad value");
  const std::string stamp = first.substr(0, 19);
  // Comparing text works as comparing times because each field has a fixed width and the largest
  // unit comes first.
  EXPECT_GE(stamp, log_stamp(before));
  EXPECT_LE(stamp, log_stamp(after));
  // Skips the newline and then 21 characters, the 19 of the stamp plus "Z ". Comparing the whole
  // rest of the file also proves that the two dropped records left nothing, and that a newline
  // inside a message is kept as it is.
  EXPECT_EQ(text.substr(first_end + 1 + 21), "INFO child.serve two\nlines\n");
}

// Each test gets its own fixture object and therefore an empty folder, so generations left by one
// test cannot affect another.
class Rotation : public testing::Test {
 protected:
  std::filesystem::path log_file() const { return dir_ / "shell.log"; }
  std::filesystem::path old_file() const { return dir_ / "shell.log.1"; }
  // Growing an empty file with resize_file gives the exact length without composing megabytes of
  // log text; the added bytes read as zeros.
  void make_log(std::uintmax_t size) {
    test::write_file(log_file(), "");
    std::filesystem::resize_file(log_file(), size);
  }
  // Leaves out the 19 characters of date and time, which vary from run to run; size checks have to
  // add them back.
  static std::string line(std::string_view message) {
    return std::string("Z INFO ostrin::test ") + std::string(message) + "\n";
  }
  static bool ends_with_line(const std::string& text, std::string_view message) {
    return text.ends_with(line(message));
  }
  TempDir dir_;
};

TEST_F(Rotation, BoundaryIsCheckedBeforeTheWrite) {
  make_log(ShellLog::kRotateAt - 1);
  test::write_file(old_file(), "older generation\n");
  auto logger = ShellLog::open(dir_.path()).value();

  logger->write(Level::Info, "ostrin::test", "first");  // 5,242,879 < limit: no rotation
  const auto grown = std::filesystem::file_size(log_file());
  // 5,242,879 bytes were there, and the line adds 19 for the stamp and 26 for the rest, giving
  // 5,242,924. The file may thus end up past the limit by the line that crosses it.
  EXPECT_EQ(grown, ShellLog::kRotateAt - 1 + 19 + line("first").size());
  EXPECT_EQ(read_file(old_file()), "older generation\n");

  logger->write(Level::Info, "ostrin::test", "second");  // over the limit now: rotate first
  // The old generation now has the size of the grown log, so the rename replaced "older
  // generation" instead of keeping it beside the new one.
  EXPECT_EQ(std::filesystem::file_size(old_file()), grown);
  const std::string fresh = read_file(log_file());
  EXPECT_TRUE(std::regex_match(fresh.substr(0, fresh.size() - 1), kLine)) << fresh;
  EXPECT_TRUE(ends_with_line(fresh, "second"));
}

TEST_F(Rotation, ExactlyFiveMebibytesRotatesOnTheFirstLine) {
  // The second pass finds the shell.log.1 of the first still in place, so it also covers replacing
  // an earlier generation.
  for (std::uintmax_t size : {ShellLog::kRotateAt, ShellLog::kRotateAt + 12345}) {
    make_log(size);
    auto logger = ShellLog::open(dir_.path()).value();
    logger->write(Level::Error, "ostrin", "after start");
    EXPECT_EQ(std::filesystem::file_size(old_file()), size);
    EXPECT_TRUE(read_file(log_file()).ends_with("Z ERROR ostrin after start\n"));
    // Only the new line is in the fresh file: 21 characters of stamp and "Z ", then the level,
    // target and message.
    EXPECT_EQ(read_file(log_file()).size(), 21 + std::string("ERROR ostrin after start\n").size());
  }
}

TEST_F(Rotation, FailedRenameLosesTheLineThenAppendsWithoutCheck) {
  make_log(ShellLog::kRotateAt);
  std::filesystem::create_directories(old_file() / "occupied");  // rename onto it fails
  auto logger = ShellLog::open(dir_.path()).value();

  testing::internal::CaptureStderr();
  logger->write(Level::Warn, "ostrin::test", "lost");
  logger->write(Level::Warn, "ostrin::test", "appended");
  logger->write(Level::Warn, "ostrin::test", "lost again");
  const std::string err = testing::internal::GetCapturedStderr();

  const std::string report = "ostrin: 写不进日志 " + log_file().string() + "：Is a directory\n";
  // Two reports for three writes: the first and third fail to rotate and lose their line. The
  // second is appended without trying to rotate, after which the check applies again.
  EXPECT_EQ(err, report + report);
  const std::string text = read_file(log_file());
  EXPECT_EQ(text.size(),
            ShellLog::kRotateAt + 21 + std::string("WARN ostrin::test appended\n").size());
  EXPECT_TRUE(text.ends_with("Z WARN ostrin::test appended\n"));
}

#ifndef _WIN32  // a limit on the size of the files a process writes: POSIX's
TEST_F(Rotation, WriteThatStopsPartWayIsNotCounted) {
  // The file may grow only to the rotation size: the line stops 30 bytes in.
  make_log(ShellLog::kRotateAt - 30);
  auto logger = ShellLog::open(dir_.path()).value();
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
  // By default SIGXFSZ ends the process when a write would pass the limit. Ignored, it lets the
  // write return an error that the logger can report.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = original;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
  // again afterwards.
  limited.rlim_cur = ShellLog::kRotateAt;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  testing::internal::CaptureStderr();
  logger->write(Level::Warn, "ostrin::test", "a line longer than the thirty bytes left");
  const std::string err = testing::internal::GetCapturedStderr();
  ::setrlimit(RLIMIT_FSIZE, &original);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(err.starts_with("ostrin: 写不进日志 " + log_file().string() + "：wrote 30 of "))
      << err;
  // On disk the file has reached the rotation size, while the logger's own count must still stand
  // 30 bytes lower.
  EXPECT_EQ(std::filesystem::file_size(log_file()), ShellLog::kRotateAt);

  // Counted as written, the 30 bytes would make the next line rotate the file.
  logger->write(Level::Warn, "ostrin::test", "next");
  EXPECT_FALSE(std::filesystem::exists(old_file()));
  EXPECT_TRUE(read_file(log_file()).ends_with("Z WARN ostrin::test next\n"));
}
#endif

TEST(LogInstall, FailuresAreReportedOnStandardError) {
  TempDir dir;
  test::write_file(dir / "file", "x");
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // the user's permissions.
  const auto folder = dir / "file" / "logs";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(log::install(folder));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ostrin: 日志开不了 " + folder.string() + "：Not a directory\n");

  // The test main installed the process-wide logger already.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(log::install(dir / "logs"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ostrin: 日志开不了 " + (dir / "logs").string() + "：已经装过日志了\n");
  EXPECT_EQ(log::max_level(), Level::Info);
}

TEST(LogFrontEnd, FormatsOnlyKeptRecords) {
  test::LogTail tail;
  int formatted = 0;
  // Rejected by its target, and the next call by its level; neither may reach the formatter, so an
  // unwanted record costs no formatting.
  log::info("hyper::client", "rejected {}", Probe{&formatted});
  log::at(Level::Debug, "ostrin::test", "debug {}", Probe{&formatted});
  EXPECT_EQ(formatted, 0);
  log::info("ostrin::test", "front.end value={} text={}", Probe{&formatted}, "abc");
  EXPECT_EQ(formatted, 1);
  const auto lines = tail.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(test::without_stamp(lines[0]), "INFO ostrin::test front.end value=1 text=abc");
}

}  // namespace
}  // namespace ostrin
