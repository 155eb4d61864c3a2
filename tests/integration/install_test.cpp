// The install runner, the probe and the plan against the fake Platform and the local signed
// distribution.
#include "install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "build_config.h"
#include "facility/install_script.h"
#include "facility/runtime.h"
#include "support/dist.h"
#include "support/platform.h"
#include "support/support.h"

namespace ostrin {

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads stand in ostrin beside
// their types; in the unnamed namespace below they would not be found. A failed EXPECT_EQ then
// prints the readable diagnostic text.
void PrintTo(const InstallOutcome& outcome, std::ostream* out) {
  *out << outcome.diagnostic();
}
void PrintTo(const Plan& plan, std::ostream* out) {
  *out << plan.diagnostic();
}

namespace {

using namespace std::chrono_literals;
using test::DistServer;
using testing::ElementsAre;
using testing::IsEmpty;

// Shared ground of the install and probe tests: a signed release is published on the local server,
// run_install fetches and runs its script on rt_, and the tests read back the outcome, the log,
// the page's events and the files left behind.
class Install : public test::PlatformTest {
 protected:
  // Attached before a test body starts, so the first recorded event is the snapshot that attach
  // sends; a test that looks at rows has to drop it.
  Install() { splash_.attach(page_); }

  // The fetch limit of 60 s and the silence of 5 min are wide enough not to end a normal run; the
  // tests about limits shorten just the one they are after.
  InstallContext context(std::chrono::steady_clock::duration silence = 5min) {
    return InstallContext{
        dist_,  url(server_.base_url()), scratch_.path(), *sup_, splash_, env(), own_folder_, 60s,
        silence};
  }
  // parse_absolute_uri yields a view into `text`; the url built from it owns its characters, so
  // the result outlives the string. Text that is no absolute URI makes value() throw, which fails
  // the test.
  static boost::urls::url url(const std::string& text) {
    return boost::urls::url(boost::urls::parse_absolute_uri(text).value());
  }
  // Publishes the release anew on each call and takes both digests from the manifest just made, so
  // the script always matches its digest and the outcome depends on `tail`, the shell text that
  // ends the script.
  InstallOutcome install(const std::string& version, const std::string& tail,
                         std::chrono::steady_clock::duration silence = 5min) {
    const Manifest m =
        test::publish_release(server_, key_, version, test::install_script(version, tail));
    return rt_.block_on(run_install(InstallJob{m.version, install_script_digest(m), m.sha256_wheel},
                                    context(silence)));
  }
  // The full address, as it appears in failure messages; script_path below is the same file as the
  // server's rules name it, without scheme and host.
  std::string script_url(const std::string& dist) const {
    return server_.url(fmt::format("{}/install.{}", dist, install_script_extension()));
  }
  // Where the runner writes the script of release 1.9.3.
  std::filesystem::path script_file() const {
    return scratch_ / fmt::format("install-1.9.3.{}", install_script_extension());
  }
  static std::string script_path(const std::string& dist) {
    return fmt::format("/{}/install.{}", dist, install_script_extension());
  }

  // Looked for as the first entry of the script's PATH; no test puts anything in it.
  std::filesystem::path own_folder_ = "/opt/ostrin-own";
  // The base class, which provides server_, is built before this client. The order matters: the
  // manifest fixture notes that the server is what makes the certificate trusted.
  HttpClient dist_ = make_dist_client(build::kVersion).value();
  std::shared_ptr<test::RecordedPage> page_ = std::make_shared<test::RecordedPage>();
  // Declared last, so it is destroyed before page_ and before the runtime of the base class that
  // it was given.
  Splash splash_{rt_};
};

// Exit code 0 is done and 75 is busy, whatever was printed; other codes fail. For those the text
// comes from a line marked ✗ if there is one, else from the exit code joined with the last error
// line that is not blank.
TEST_F(Install, OutcomeFollowsTheExitCodeAndWhatTheScriptSaid) {
  // 900 bytes in all. The expected text keeps 200 characters, which are 600 bytes; a cut at 200
  // bytes would keep 66 characters and split the next one.
  std::string chars;  // 300 characters of three bytes each
  for (int i = 0; i < 300; ++i)
    chars += "字";
  std::string first_200;
  for (int i = 0; i < 200; ++i)
    first_200 += "字";
  // In "failure line wins" the mark goes and the two spaces inside become one: "  ✗ 下载  超时" gives
  // "下载 超时". The last case expects code 1 although its echo succeeds, so a script has to say exit
  // 0 to count as done.
  const struct {
    const char* name;
    std::string tail;
    InstallOutcome outcome;
  } cases[] = {
      {"done", "exit 0", {}},
      {"busy", "exit 75", {InstallOutcome::Kind::Busy, {}}},
      {"failure line wins over later lines",
       "echo '  ✗ 下载  超时'; echo '  ✓ 别的'; " + test::error_line("later") + "; exit 1",
       InstallOutcome::failed("下载 超时")},
      {"failure line does not fail a script that exits 0", "echo '  ✗ 下载  超时'; exit 0", {}},
      {"last error line", test::error_line("boom") + "; exit 1",
       InstallOutcome::failed("安装脚本退出码 1：boom")},
      {"blank and stdout lines never become the error line",
       test::error_line("boom") + "; " + test::error_line("   ") + "; echo 'on stdout'; exit 2",
       InstallOutcome::failed("安装脚本退出码 2：boom")},
      {"long error line cut to 200 characters", test::error_line(chars) + "; exit 1",
       InstallOutcome::failed("安装脚本退出码 1：" + first_200)},
      {"no error line", "exit 4", InstallOutcome::failed("安装脚本退出码 4")},
      {"no exit statement", "echo 'the end'", InstallOutcome::failed("安装脚本退出码 1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(install("1.9.3", c.tail), c.outcome);
  }
}

// Besides the outcome this checks the side effects of a good run: the program is in place, the
// script file is gone, the page saw the row finish, and the log holds a start and an exit line in
// that order.
TEST_F(Install, DoneInstallsRunsRowsAndDeletesTheScript) {
  // A LogTail holds what is logged from its creation on, so it has to exist before the install
  // starts.
  test::LogTail log;
  EXPECT_EQ(install("1.9.3", "exit 0"), InstallOutcome{});
  EXPECT_TRUE(std::filesystem::is_regular_file(platform_.cli()));
  EXPECT_FALSE(std::filesystem::exists(script_file()));
  // The rows arrive merged: the last value surely, the first one unless it was replaced first.
  const std::string busy = R"({"kind":"row","row":{"mark":"…","label":"下载平台","note":""}})";
  const std::string done = R"({"kind":"row","row":{"mark":"✓","label":"下载平台","note":"1.9.3"}})";
  // The page may get its events after run_install has returned, so the test waits for the final
  // row before it copies the list.
  EXPECT_TRUE(page_->wait_for_last(done, 5s));
  auto events = page_->events();
  ASSERT_FALSE(events.empty());
  events.erase(events.begin());  // the snapshot of attach
  // Both lists are right: if the row turns to ✓ before the … state was sent, the page sees one
  // event instead of two.
  EXPECT_THAT(events, testing::AnyOf(ElementsAre(done), ElementsAre(busy, done)));
  EXPECT_THAT(test::unstamped(log.matching("ostrin::install")),
              ElementsAre("INFO ostrin::install install.start version=1.9.3",
                          "INFO ostrin::install install.exit version=1.9.3 code=Some(0)"));
}

TEST_F(Install, ScriptSeesItsVariablesAndTheShellsFolderFirstOnPath) {
  const auto seen = platform_.home() / "seen";
  // The published script is this one echo, without the usual test script around it. It installs
  // nothing, and exit 0 is still enough for a done outcome.
  const Manifest m = test::publish_release(
      server_, key_, "1.9.3",
      "echo \"$CIRRIX_INSTALL_SCRIPT|$CIRRIX_NO_SETUP|$CIRRIX_WHEEL_SHA256|$PATH|$PYTHONUTF8\" > " +
          seen.string() + "; exit 0");
  EXPECT_EQ(rt_.block_on(run_install(
                InstallJob{m.version, install_script_digest(m), m.sha256_wheel}, context())),
            InstallOutcome{});
  // The script must see the shell's folder put in front of the PATH of this process: with
  // PATH=/usr/bin:/bin it reads /opt/ostrin-own:/usr/bin:/bin. The rest of PATH has to stay, or
  // the script would not find the system's tools.
  const std::string path = std::getenv("PATH");
  EXPECT_EQ(test::read_file(seen), (script_file()).string() + "|1|" + m.sha256_wheel + "|" +
                                       own_folder_.string() + ":" + path + "|1\n");
}

// Whatever an earlier run or another user left at the script's name is neither written
// through nor run: the script is a new file, read by its user alone.
TEST_F(Install, WhatLiesAtTheScriptsNameIsReplacedNotFollowed) {
  // A folder of its own, so that the link's target and the script's output lie outside the scratch
  // folder the runner works in.
  test::TempDir elsewhere;
  const auto script = script_file();
  const auto victim = elsewhere / "victim";
  const auto seen = elsewhere / "seen";
  // The first link would let a write through it overwrite the user's text, the second would let it
  // create a file. The stale script would put "stale" into `seen` if it ran in place of the new
  // one.
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"a link to a file of the user",
       [&] {
         test::write_file(victim, "the user's own\n");
         std::filesystem::create_symlink(victim, script);
       }},
      {"a link to nothing yet", [&] { std::filesystem::create_symlink(victim, script); }},
      {"a stale script", [&] { test::write_file(script, "echo stale > " + seen.string()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves the victim behind; the second needs it absent, so that its link points
    // at nothing. Removing a missing file is no error.
    std::filesystem::remove(victim);
    // create_symlink throws if the name is taken, so these cases also rely on the run before
    // having deleted the script, which the last check of the loop confirms.
    c.plant();
    // An absent victim reads as "", so one comparison covers the three cases: the user's text must
    // stay, and where there was no file none with content may appear.
    const std::string victim_before =
        std::filesystem::exists(victim) ? test::read_file(victim) : "";
    // The script reports the mode of its own file while it runs. stat does not follow links, so a
    // name that was still a link would report the link's mode and not 600.
    EXPECT_EQ(
        install("1.9.3", "stat -c %a \"$CIRRIX_INSTALL_SCRIPT\" > " + seen.string() + "; exit 0"),
        InstallOutcome{});
    EXPECT_EQ(test::read_file(seen), "600\n");
    EXPECT_EQ(std::filesystem::exists(victim) ? test::read_file(victim) : "", victim_before);
    // symlink_status looks at the name itself. A plain exists() follows links and would answer
    // false for a link to nothing, hiding one that was left behind.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(script)));
  }
}

// The tail waits far longer than the silence limit of 1 s, so the runner has to end it. The limit
// is cut down to keep the test short; the expected message speaks of one minute all the same.
TEST_F(Install, SilentScriptIsKilled) {
  test::LogTail log;
  EXPECT_EQ(install("1.9.3", test::long_wait(), 1s),
            InstallOutcome::failed("1 分钟没有动静，可能是网络卡住了"));
  EXPECT_EQ(log.matching("child.silent kind=install").size(), 1u);
  // Killed processes need a moment to disappear, so the check allows up to 5 s until nothing
  // carries this test's marker.
  EXPECT_THAT(test::wait_until_unmarked(marker_, 5s), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(script_file()));
}

// Three ways to fail before the script starts, in turn: a digest that differs, a release that is
// not on the server, and an answer slower than the fetch limit.
TEST_F(Install, ScriptThatCannotBeTrustedOrFetchedIsNeverRun) {
  const Manifest m =
      test::publish_release(server_, key_, "1.9.3", test::install_script("1.9.3", "exit 0"));
  std::string off = install_script_digest(m);
  // Changes one digit and keeps the value 64 hex digits long, so the failure is a mismatch and not
  // a malformed digest. The choice always makes a difference: 'a' becomes 'b', and anything else
  // becomes 'a'.
  off[10] = off[10] == 'a' ? 'b' : 'a';
  test::LogTail log;
  const std::string url = script_url("1.9.3");
  EXPECT_EQ(rt_.block_on(run_install(InstallJob{m.version, off, m.sha256_wheel}, context())),
            InstallOutcome::failed(url + " 的 sha256 与签名清单对不上，没跑"));
  EXPECT_FALSE(std::filesystem::exists(script_file()));
  EXPECT_FALSE(std::filesystem::exists(platform_.cli()));
  // The whole log is compared, not just matching lines: the absence of install.start shows that
  // the script was not run.
  EXPECT_THAT(test::unstamped(log.lines()),
              ElementsAre("WARN ostrin::install install.fetch_failed reason=" + url +
                          " 的 sha256 与签名清单对不上，没跑"));

  // 1.9.9 was never published. The digests in this job do not matter, since the fetch fails before
  // there is anything to compare.
  const auto missing = Version::parse("1.9.9").value();
  EXPECT_EQ(rt_.block_on(run_install(InstallJob{missing, off, off}, context())),
            InstallOutcome::failed("取不到 " + script_url("1.9.9") + "：HTTP status 404"));

  // The script digest is right again here, so the delay of 10 s against a limit of 1 s is the one
  // thing that can fail.
  server_.set_rule(script_path("1.9.3"), DistServer::Rule::delayed(10s));
  auto slow = context();
  slow.fetch_limit = 1s;
  EXPECT_EQ(rt_.block_on(run_install(InstallJob{m.version, install_script_digest(m), off}, slow)),
            InstallOutcome::failed("1 秒内没取到 " + url));
}

// A script whose download was cut short is an interrupted download, never a digest mismatch,
// and never run.
class InstallCut : public Install {
 protected:
  // A way to cut the body, with the amount of data the error message must report for it.
  struct CutCase {
    DistServer::Cut cut;
    const char* received;  // "{half}", "{whole}": the script's sizes
  };
  // Publishes one release and serves its script cut in one way after another; each rule replaces
  // the one before on the same path. The job carries the right digest, so hashing a partial body
  // would give the mismatch message instead of the expected one.
  void expect_interrupted(std::initializer_list<CutCase> cases) {
    const std::string script = test::install_script("1.9.3", "exit 0");
    const Manifest m = test::publish_release(server_, key_, "1.9.3", script);
    const std::string url = script_url("1.9.3");
    for (const auto& c : cases) {
      // The template is known at run time only, hence fmt::runtime. Half is an integer division,
      // so a script of 401 bytes gives "200 of 401 bytes".
      const std::string received =
          fmt::format(fmt::runtime(c.received), fmt::arg("half", script.size() / 2),
                      fmt::arg("whole", script.size()));
      SCOPED_TRACE(received);
      server_.set_rule(script_path("1.9.3"), DistServer::Rule::cut_short(c.cut));
      EXPECT_EQ(rt_.block_on(run_install(
                    InstallJob{m.version, install_script_digest(m), m.sha256_wheel}, context())),
                InstallOutcome::failed("取不到 " + url + "：the transfer was interrupted after " +
                                       received));
      EXPECT_FALSE(std::filesystem::exists(script_file()));
      EXPECT_FALSE(std::filesystem::exists(platform_.cli()));
    }
  }
};

// The length was announced, so the message can say how much of it came, even when that is nothing.
TEST_F(InstallCut, ScriptCutShortOfItsLengthIsAnInterruptedDownload) {
  expect_interrupted({
      {DistServer::Cut::ShortOfLength, "{half} of {whole} bytes"},
      {DistServer::Cut::NoBody, "0 of {whole} bytes"},
  });
}

// Chunked bodies announce no total, so the message has no "of". With NoLastChunk every byte
// arrives and the digest would match; the missing end of the transfer alone has to refuse it.
TEST_F(InstallCut, ScriptInChunksCutShortIsAnInterruptedDownload) {
  expect_interrupted({
      {DistServer::Cut::AtChunkBoundary, "{half} bytes"},
      {DistServer::Cut::NoLastChunk, "{whole} bytes"},
      {DistServer::Cut::InsideChunk, "{half} bytes"},
  });
}

// The first line that begins with "cirrix " decides. Lines before it are skipped, as "starting"
// is, but an unreadable version on it ends the search: "cirrix banana" gives nothing although a
// good line follows. Case counts.
TEST(VersionAnswer, FirstCirrixLineOnly) {
  const struct {
    std::vector<std::string> lines;
    std::optional<std::string> version;
  } cases[] = {
      {{"cirrix 1.9.3"}, "1.9.3"},
      {{"starting", "cirrix 1.9.3rc1", "cirrix 2.0.0"}, "1.9.3-rc.1"},
      {{"cirrix banana", "cirrix 1.9.3"}, std::nullopt},
      {{"cirrix"}, std::nullopt},
      {{"cirrix "}, std::nullopt},
      {{"Cirrix 1.9.3"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto version = version_answer(c.lines);
    // Compared in display form, where 1.9.3rc1 is spelled 1.9.3-rc.1.
    EXPECT_EQ(version ? std::optional(version->display()) : std::nullopt, c.version);
  }
}

TEST(InstallOutcome, DiagnosticForms) {
  EXPECT_EQ(InstallOutcome{}.diagnostic(), "Done");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((InstallOutcome{InstallOutcome::Kind::Busy, {}}.diagnostic()), "Busy");
  EXPECT_EQ(InstallOutcome::failed("下载 超时").diagnostic(), "Failed(\"下载 超时\")");
}

// Runs the probe against the fake command line with the runtime, folders and environment of the
// install tests.
class Probe : public Install {
 protected:
  std::optional<Version> probe(std::chrono::steady_clock::duration limit = 30s) {
    return rt_.block_on(probe_platform(*sup_, platform_.cli(), scratch_.path(), env(), limit));
  }
};

// A version is returned only when the answer parses and the exit code is 0. The log line reports
// both apart: with code 1 the probe gives nothing, yet version.read still shows 1.9.3. A line on
// stderr is not an answer.
TEST_F(Probe, BelievesOnlyAWellFormedAnswerAndExitZero) {
  platform_.install("1.9.0");
  const struct {
    nlohmann::json version;
    std::optional<std::string> expected;
    const char* read;  // the version in "version.read"
  } cases[] = {
      {{{"line", "cirrix 1.9.3"}}, "1.9.3", "code=Some(0) version=1.9.3"},
      {{{"line", "cirrix 1.9.3"}, {"code", 1}}, std::nullopt, "code=Some(1) version=1.9.3"},
      {{{"line", "cirrix banana\ncirrix 1.9.3"}}, std::nullopt, "code=Some(0) version=-"},
      {{{"line", "Cirrix 1.9.3"}}, std::nullopt, "code=Some(0) version=-"},
      {{{"line", "cirrix-1.9.3"}}, std::nullopt, "code=Some(0) version=-"},
      {{{"line", "cirrix 1.9.3"}, {"stderr", true}}, std::nullopt, "code=Some(0) version=-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.dump());
    platform_.configure({{"version", c.version}});
    // New for each case, so the list holds this probe's one line and none from earlier cases.
    test::LogTail log;
    const auto version = probe();
    EXPECT_EQ(version ? std::optional(version->display()) : std::nullopt, c.expected);
    EXPECT_THAT(test::unstamped(log.matching("version.read")),
                ElementsAre(std::string("INFO ostrin::install version.read ") + c.read));
  }
}

TEST_F(Probe, MissingOrHangingCommandLineIsAbsent) {
  test::LogTail log;
  // The path exists but is no program, which has to count as missing; the log holds that one line
  // and no attempt to read a version.
  std::filesystem::create_directories(platform_.cli());  // a folder where the program should be
  EXPECT_EQ(probe(), std::nullopt);
  EXPECT_THAT(test::unstamped(log.lines()),
              ElementsAre("INFO ostrin::install version.missing cli=" + platform_.cli().string()));
  // The folder has to go before the fake program can take its place.
  std::filesystem::remove(platform_.cli());

  platform_.install("1.9.0");
  // Delays the answer beyond the 1 s given to the probe below, so it must time out, report absent
  // and leave no process behind.
  platform_.configure({{"version", {{"delay", 1000}}}});
  EXPECT_EQ(probe(1s), std::nullopt);
  EXPECT_EQ(log.matching("WARN ostrin::install version.timeout cli=").size(), 1u);
  EXPECT_THAT(test::wait_until_unmarked(marker_, 5s), IsEmpty());
}

using test::v;

// The digests stay empty because the plan rule is tested on versions alone; the platform's minimum
// is passed to decide_plan separately.
Manifest newest(const char* version) {
  return Manifest{v(version), v("1.0.0"), {}, {}, {}};
}

// Below the minimum of 1.9.0, or with nothing installed, an install is required: of the shell's
// own version if that is a pre-release, else of the newest. From the minimum up the installed
// platform is ready, and a newer release is offered as not required. Without a newest manifest a
// release shell has no target.
TEST(PlanRule, FromTheProbeTheMinimumTheNewestAndTheOwnVersion) {
  const Plan ready{}, none{Plan::Kind::NoTarget, {}, false};
  const auto install = [](const char* version, bool required) {
    return Plan{Plan::Kind::Install, v(version), required};
  };
  const struct {
    std::optional<Version> installed;
    std::optional<Manifest> newest;
    std::optional<Version> own;
    Plan plan;
  } cases[] = {
      {v("1.8.9"), newest("1.9.3"), v("1.9.0"), install("1.9.3", true)},
      {v("1.8.9"), newest("1.9.3"), v("1.9.1-rc.2"), install("1.9.1rc2", true)},
      {std::nullopt, newest("1.9.3"), v("2.0.0a1"), install("2.0.0a1", true)},
      {v("1.9.3"), newest("1.9.3"), v("1.9.0"), ready},
      {v("1.9.3"), newest("1.9.4"), v("1.9.0"), install("1.9.4", false)},
      {v("1.9.3"), std::nullopt, v("1.9.0"), ready},
      {v("1.9.1rc1"), std::nullopt, v("1.9.0"), ready},  // only the release is compared
      {v("1.9.0.dev0"), std::nullopt, v("1.9.0"), ready},
      {std::nullopt, std::nullopt, v("1.9.0"), none},
      {std::nullopt, std::nullopt, std::nullopt, none},
  };
  for (const auto& c : cases) {
    test::LogTail log;
    const Plan plan = decide_plan(c.installed, v("1.9.0"), c.newest, c.own);
    EXPECT_EQ(plan, c.plan) << plan.diagnostic();
    // Each decision logs exactly one line. Its expected text is built with the same diagnostic()
    // calls, so the literal form is pinned separately after the loop.
    EXPECT_THAT(test::unstamped(log.lines()),
                ElementsAre(fmt::format("INFO ostrin::startup platform.plan installed={} plan={}",
                                        diagnostic(c.installed), c.plan.diagnostic())));
  }
  EXPECT_EQ(install("1.9.3", true).diagnostic(),
            "Install { version: Version { release: [1, 9, 3], stage: Final, number: 0 }, "
            "required: true }");
  // With no usable version the caller gets a problem that offers a retry; a version that is there
  // passes through unchanged.
  EXPECT_EQ(use_version(std::nullopt).error(), Problem::with_retry("没有能跑的平台：点重试"));
  EXPECT_EQ(use_version(v("1.9.3")).value(), v("1.9.3"));
}

}  // namespace
}  // namespace ostrin
