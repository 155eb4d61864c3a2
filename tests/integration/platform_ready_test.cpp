// Platform readiness and setup: probe, plan, install or upgrade, probe again, setup once per
// version and home, against the fake Platform and the local signed distribution.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "build_config.h"
#include "facility/install_script.h"
#include "facility/runtime.h"
#include "startup.h"
#include "support/dist.h"
#include "support/platform.h"
#include "support/support.h"

namespace ostrin {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

using test::v;

// Runs the readiness and setup tasks to completion against a fake platform and a local release
// server, then checks the returned platform, the splash statuses, the saved setup key and the log.
// A test usually publishes a signed release, passes its manifest to ready and hands the result to
// setup. Calls within one test share the context, so statuses pile up on the recorded page and a
// finished setup stays in the state file. Tests change fields of the context to vary the home, the
// silence limit or the manifest source.
class PlatformReady : public test::PlatformTest {
 protected:
  PlatformReady() { splash_.attach(page_); }
  // With the defaults the shell is release 1.9.0 and its own update reported no problem, so a case
  // names only what it varies.
  std::expected<ReadyPlatform, Problem> ready(std::optional<Manifest> newest,
                                              std::optional<Problem> update_problem = {},
                                              std::optional<Version> own = v("1.9.0")) {
    return rt_.block_on(
        platform_readiness(context_, std::move(newest), own, update_problem, env()));
  }
  void setup(const ReadyPlatform& platform) {
    rt_.block_on(platform_setup(context_, platform, env()));
  }
  // The version both names the release and is what its script installs. The tail runs after that
  // install, so a failing tail still leaves the new version on disk.
  Manifest release(const std::string& version, const std::string& tail = "exit 0",
                   bool newest = false) {
    return test::publish_release(server_, key_, version, test::install_script(version, tail),
                                 newest);
  }

  test::TempDir data_;
  std::shared_ptr<test::RecordedPage> page_ = std::make_shared<test::RecordedPage>();
  Splash splash_{rt_};
  StateFile state_{data_ / "shell.json"};
  // Stays below the page, splash and state members: members are initialised in declaration order,
  // and this one is built from them.
  PlatformContext context_{
      *sup_,
      splash_,
      state_,
      ManifestSource{make_dist_client(build::kVersion).value(),
                     boost::urls::url(boost::urls::parse_absolute_uri(server_.base_url()).value()),
                     key_.public_key_base64()},
      platform_.cli(),
      platform_.home(),
      scratch_.path(),
      std::nullopt,
      30s,
      60s,
      5min};
};

TEST_F(PlatformReady, FirstInstallThenSetupOnce) {
  const Manifest newest = release("1.9.3", "exit 0", true);
  const auto platform = ready(newest);
  ASSERT_TRUE(platform) << platform.error().text;
  EXPECT_EQ(platform->version, v("1.9.3"));
  EXPECT_TRUE(platform->installed_now);
  EXPECT_THAT(page_->statuses(), ElementsAre("第一次打开：装平台"));

  setup(*platform);
  // The key joins version and home with a space, so a change in either makes the stored key stale.
  const std::string key = "1.9.3 " + platform_.home().string();
  EXPECT_EQ(state_.load().setup_ok, key);
  EXPECT_THAT(page_->statuses(),
              ElementsAre("第一次打开：装平台", "准备 Git、Claude Code 与 Codex"));

  // A second start: nothing to install, the setup is skipped.
  const auto again = ready(newest);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->installed_now);
  setup(*again);
  // A skipped setup shows no status, so the count stays at two.
  EXPECT_EQ(page_->statuses().size(), 2u);
  const auto runs = platform_.log();
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "run setup --no-serve --no-input"), 1);

  // A fresh install always runs the setup again, even with the same key.
  setup(ReadyPlatform{v("1.9.3"), true});
  EXPECT_EQ(page_->statuses().size(), 3u);
}

TEST_F(PlatformReady, OptionalUpgradeThatFailsKeepsTheInstalledPlatform) {
  // Exit code 75 is reported as Busy; exit code 1 becomes Failed, with the code and the script's
  // error line in its text.
  const struct {
    const char* name;
    std::string tail;
    std::string warning;
  } cases[] = {
      {"busy", "exit 75", "WARN ostrin::startup platform.upgrade_skipped outcome=Busy"},
      {"failed", test::error_line("boom") + "; exit 1",
       "WARN ostrin::startup platform.upgrade_skipped outcome=Failed(\"安装脚本退出码 1：boom\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.install("1.9.0");  // the script below installs before it fails
    const Manifest newest = release("1.9.3", c.tail, true);
    test::LogTail log;
    const auto platform = ready(newest);
    ASSERT_TRUE(platform) << platform.error().text;
    // The script has put 1.9.3 in place by the time its tail fails, yet the result carries 1.9.0,
    // the version found before the attempt.
    EXPECT_EQ(platform->version, v("1.9.0"));
    EXPECT_FALSE(platform->installed_now);
    EXPECT_THAT(test::unstamped(log.matching("platform.upgrade_skipped")), ElementsAre(c.warning));
  }
  EXPECT_EQ(page_->statuses().back(), "升级平台到 1.9.3");

  // An upgrade whose script is missing: the newest manifest is reused, the fetch fails.
  platform_.install("1.9.0");
  test::LogTail log;
  // Nothing is published under 1.9.4, so the server answers 404 for its script. A failed download
  // is skipped with a warning, just like a failed script.
  const auto platform = ready(Manifest{v("1.9.4"), v("1.0.0"), {}, {}, {}});
  ASSERT_TRUE(platform);
  EXPECT_EQ(platform->version, v("1.9.0"));
  const auto skipped = test::unstamped(log.matching("platform.upgrade_skipped"));
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0],
            "WARN ostrin::startup platform.upgrade_skipped outcome=Failed(\"取不到 " +
                server_.url(fmt::format("1.9.4/install.{}", install_script_extension())) +
                "：HTTP status 404\")");
}

TEST_F(PlatformReady, RequiredInstallEndsWithAProblem) {
  platform_.install("1.8.9");  // below the minimum
  // The error line loses its mark and extra spaces: "  ✗ 下载  超时" is shown as "下载 超时". In the last
  // case the script exits 0 but leaves 1.8.0, so a successful exit alone does not make the
  // platform ready.
  const struct {
    const char* name;
    std::string version;  // what the script installs
    std::string tail;
    std::string problem;
  } cases[] = {
      {"busy", "1.9.3", "exit 75",
       "平台在后台还开着（网页版服务或实验）：关掉网页版服务的窗口，或等实验跑完再点重试"},
      {"failed", "1.9.3", "echo '  ✗ 下载  超时'; exit 1", "平台没装上：下载 超时"},
      {"still unusable", "1.8.0", "exit 0", "装完还是跑不起来：点重试，或打开日志看看"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Published directly, not through release(), because the script may install a version other
    // than the 1.9.3 it is published under.
    const Manifest newest = test::publish_release(server_, key_, "1.9.3",
                                                  test::install_script(c.version, c.tail), true);
    const auto platform = ready(newest);
    ASSERT_FALSE(platform);
    EXPECT_EQ(platform.error(), Problem::with_retry(c.problem));
    // The first two scripts leave 1.9.3 behind; without this reset the next round would start from
    // a usable platform.
    platform_.install("1.8.9");
  }

  // The same with a release that installs: upgraded from below the minimum.
  const Manifest good = release("1.9.3", "exit 0", true);
  const auto upgraded = ready(good);
  ASSERT_TRUE(upgraded) << upgraded.error().text;
  EXPECT_EQ(upgraded->version, v("1.9.3"));
  EXPECT_TRUE(upgraded->installed_now);
  EXPECT_EQ(page_->statuses().back(), "升级平台到 1.9.3");
  // Back below the minimum, so the calls that follow cannot fall back on the installed platform.
  platform_.install("1.8.9");

  const auto no_target = ready(std::nullopt);
  EXPECT_EQ(no_target.error(), Problem::with_retry("取不到平台的最新版本：连上网再点重试"));
  // After a required update of the shell that did not happen: that update's problem.
  const Problem update_problem{"装不上新版", false, false};
  // The given problem comes back unchanged in place of the general text about the newest version.
  EXPECT_EQ(ready(std::nullopt, update_problem).error(), update_problem);

  // A pre-release shell installs its own release, whose manifest is not there.
  const auto own = ready(std::nullopt, {}, v("2.0.0a1"));
  ASSERT_FALSE(own);
  // The address keeps the short spelling 2.0.0a1 while the message shows 2.0.0-alpha.1. Only the
  // start is compared, which leaves the fetch's own reason open.
  EXPECT_TRUE(own.error().text.starts_with("取不到 2.0.0-alpha.1 的签名清单：取不到 " +
                                           server_.url("2.0.0a1/platform.json")))
      << own.error().text;

  // A manifest in hand is not enough, since the script is fetched from under this base; its error
  // text becomes the problem shown.
  context_.manifests.base = std::unexpected(std::string("CIRRIX_DIST 只认 https，这里是 http：x"));
  EXPECT_EQ(ready(Manifest{v("1.9.3"), v("1.0.0"), {}, {}, {}}).error(),
            Problem::with_retry("CIRRIX_DIST 只认 https，这里是 http：x"));
}

TEST_F(PlatformReady, SetupThatFailsOrGoesSilentIsNotRecorded) {
  platform_.install("1.9.3");
  context_.silence_limit = 1s;
  const struct {
    const char* name;
    nlohmann::json setup;
  } cases[] = {
      {"exit 1", {{"code", 1}}},
      {"silent", {{"silent", 1000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.configure({{"setup", c.setup}});
    test::LogTail log;
    // Not freshly installed, so the setup runs only because no key is stored. The second case
    // therefore also relies on the first having recorded nothing.
    setup(ReadyPlatform{v("1.9.3"), false});
    EXPECT_EQ(state_.load().setup_ok, std::nullopt);
    EXPECT_EQ(log.matching("WARN ostrin::startup setup.incomplete version=1.9.3").size(), 1u);
  }
  // Another home: another key, so the setup runs again.
  context_.silence_limit = 5min;  // a loaded machine may take a while to start the fake
  platform_.configure(nlohmann::json::object());
  setup(ReadyPlatform{v("1.9.3"), false});
  ASSERT_TRUE(state_.load().setup_ok);
  // The key for the first home is already stored, so only the changed home can cause the next run.
  context_.home = "/elsewhere";
  test::LogTail log;
  setup(ReadyPlatform{v("1.9.3"), false});
  // The state holds a single key, and the new home's replaces the earlier one.
  EXPECT_EQ(state_.load().setup_ok, "1.9.3 /elsewhere");
}

}  // namespace
}  // namespace ostrin
