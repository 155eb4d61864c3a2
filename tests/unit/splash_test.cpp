#include "splash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/support.h"

namespace ostrin {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

// The page's end: what it was sent; refuses while `refuse` is set.
class Recorder : public SplashChannel {
 public:
  std::expected<void, std::string> send(const std::string& json) override {
    if (refuse) return std::unexpected(std::string("the page is gone"));
    sent.push_back(json);
    return {};
  }
  std::vector<std::string> sent;
  bool refuse = false;
};

const auto kStart = std::chrono::system_clock::time_point{} + 1700000000123ms;

class SplashTest : public testing::Test {
 protected:
  std::shared_ptr<Recorder> attach() {
    auto page = std::make_shared<Recorder>();
    splash_.attach(page);
    return page;
  }
  std::chrono::system_clock::time_point now_ = kStart;
  Splash splash_{[this] { return now_; }};
};

TEST_F(SplashTest, AttachBeforeAnythingGivesAnEmptySnapshot) {
  const auto page = attach();
  EXPECT_THAT(page->sent, ElementsAre(R"({"kind":"snapshot","startedAt":0,"status":"","rows":[],)"
                                      R"("problem":null})"));
}

TEST_F(SplashTest, EventsMirrorEveryChangeInOrder) {
  const auto page = attach();
  splash_.begin("正在打开");
  now_ += 5s;
  splash_.set_status("查新版本");
  splash_.set_row({"…", "下载", ""});
  splash_.set_row({"✓", "Git", "2.43"});
  splash_.set_row({"✓", "下载", "完成 \"1.9.3\""});
  test::LogTail log;
  splash_.set_problem(Problem::with_retry("服务停了：点重试"));
  splash_.set_problem(Problem{"WebView2 太旧", false, true});
  EXPECT_THAT(
      page->sent,
      ElementsAre(
          R"({"kind":"snapshot","startedAt":0,"status":"","rows":[],"problem":null})",
          R"({"kind":"snapshot","startedAt":1700000000123,"status":"正在打开","rows":[],"problem":null})",
          R"({"kind":"status","text":"查新版本"})",
          R"({"kind":"row","row":{"mark":"…","label":"下载","note":""}})",
          R"({"kind":"row","row":{"mark":"✓","label":"Git","note":"2.43"}})",
          R"({"kind":"row","row":{"mark":"✓","label":"下载","note":"完成 \"1.9.3\""}})",
          R"({"kind":"problem","problem":{"text":"服务停了：点重试","retry":true,"webview2":false}})",
          R"({"kind":"problem","problem":{"text":"WebView2 太旧","retry":false,"webview2":true}})"));
  EXPECT_THAT(test::unstamped(log.lines()),
              ElementsAre("WARN ostrin::splash splash.problem text=服务停了：点重试 retry=true",
                          "WARN ostrin::splash splash.problem text=WebView2 太旧 retry=false"));

  // A page that loads again gets the whole screen: the row once, where it first appeared,
  // and the clock of the last begin, not of the last status.
  const auto reloaded = attach();
  EXPECT_THAT(reloaded->sent,
              ElementsAre(R"({"kind":"snapshot","startedAt":1700000000123,"status":"查新版本",)"
                          R"("rows":[{"mark":"✓","label":"下载","note":"完成 \"1.9.3\""},)"
                          R"({"mark":"✓","label":"Git","note":"2.43"}],)"
                          R"("problem":{"text":"WebView2 太旧","retry":false,"webview2":true}})"));
  const std::size_t old_page_saw = page->sent.size();
  splash_.begin("服务停了");
  EXPECT_EQ(page->sent.size(), old_page_saw);  // replaced: nothing more for the old page
  EXPECT_EQ(reloaded->sent.back(),
            R"({"kind":"snapshot","startedAt":1700000005123,"status":"服务停了","rows":[],)"
            R"("problem":null})");
}

TEST_F(SplashTest, FailedSendDetachesUntilTheNextAttach) {
  const auto page = attach();
  page->refuse = true;
  splash_.set_status("a");  // refused: the change stands, the channel goes
  page->refuse = false;
  splash_.set_row({"✓", "x", ""});  // not sent
  EXPECT_EQ(page->sent.size(), 1u);
  splash_.attach(page);
  EXPECT_EQ(page->sent.back(), R"({"kind":"snapshot","startedAt":0,"status":"a","rows":[)"
                               R"({"mark":"✓","label":"x","note":""}],"problem":null})");

  splash_.detach();
  splash_.set_status("c");
  EXPECT_EQ(page->sent.size(), 2u);
}

TEST_F(SplashTest, RetryIsOfferedOnlyByARetryProblem) {
  EXPECT_FALSE(splash_.retry_offered());
  splash_.set_problem(Problem{"WebView2 太旧", false, true});
  EXPECT_FALSE(splash_.retry_offered());
  splash_.set_problem(Problem::with_retry("没有能跑的平台：点重试"));
  EXPECT_TRUE(splash_.retry_offered());
  splash_.begin("正在打开");
  EXPECT_FALSE(splash_.retry_offered());
}

TEST(SplashClock, MillisecondsSince1970AndZeroBefore) {
  using std::chrono::system_clock;
  EXPECT_EQ(millis_since_epoch(system_clock::time_point{} + 1500ms), 1500u);
  EXPECT_EQ(millis_since_epoch(system_clock::time_point{} - 1ms), 0u);
  Splash early([] { return std::chrono::system_clock::time_point{} - 1000h; });
  auto page = std::make_shared<Recorder>();
  early.begin("x");
  early.attach(page);
  EXPECT_TRUE(page->sent.at(0).starts_with(R"({"kind":"snapshot","startedAt":0,)"));
}

}  // namespace
}  // namespace ostrin
