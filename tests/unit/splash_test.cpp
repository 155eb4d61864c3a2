#include "splash.h"

#include <algorithm>
#include <condition_variable>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/support.h"

namespace ostrin {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

// The page's end: what it was sent, and the rows a page shows that applies each message as
// the startup page does (a snapshot or a rows event replaces them; a row event changes its row
// where it stands or appends it, dropping the oldest beyond the bound). Refuses while `refuse` is
// set.
class Recorder : public SplashChannel {
 public:
  std::expected<void, std::string> send(const std::string& json) override {
    std::lock_guard lock(mutex_);
    if (refuse) return std::unexpected(std::string("the page is gone"));
    sent_.push_back(json);
    apply(nlohmann::json::parse(json));
    changed_.notify_all();
    return {};
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  /// Waits up to `limit` until the page shows `rows`; whether it does.
  bool wait_for_rows(const std::vector<Row>& rows, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return shown_ == rows; });
  }
  bool refuse = false;  // set while no message is being sent

 private:
  static Row row_of(const nlohmann::json& j) { return Row{j["mark"], j["label"], j["note"]}; }
  void apply(const nlohmann::json& event) {
    if (event["kind"] == "snapshot" || event["kind"] == "rows") {
      shown_.clear();
      for (const auto& row : event["rows"])
        shown_.push_back(row_of(row));
    } else if (event["kind"] == "row") {
      const Row row = row_of(event["row"]);
      auto same = std::ranges::find(shown_, row.label, &Row::label);
      if (same != shown_.end()) {
        *same = row;
        return;
      }
      shown_.push_back(row);
      if (shown_.size() > Splash::kMaxRows) shown_.erase(shown_.begin());
    }
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> sent_;
  std::vector<Row> shown_;
};

const auto kStart = std::chrono::system_clock::time_point{} + 1700000000123ms;
constexpr auto kLimit = 5s;

class SplashTest : public testing::Test {
 protected:
  std::shared_ptr<Recorder> attach() {
    auto page = std::make_shared<Recorder>();
    splash_.attach(page);
    return page;
  }
  std::chrono::system_clock::time_point now_ = kStart;
  Runtime rt_{1};
  Splash splash_{rt_, [this] { return now_; }};
};

TEST_F(SplashTest, AttachBeforeAnythingGivesAnEmptySnapshot) {
  const auto page = attach();
  EXPECT_THAT(page->sent(), ElementsAre(R"({"kind":"snapshot","startedAt":0,"status":"","rows":[],)"
                                        R"("problem":null})"));
}

TEST_F(SplashTest, PhasesStatusesAndProblemsAreSentAtOnceInOrder) {
  const auto page = attach();
  splash_.begin("正在打开");
  now_ += 5s;
  splash_.set_status("查新版本");
  test::LogTail log;
  splash_.set_problem(Problem::with_retry("服务停了：点重试"));
  splash_.set_problem(Problem{"WebView2 太旧", false, true});
  EXPECT_THAT(
      page->sent(),
      ElementsAre(
          R"({"kind":"snapshot","startedAt":0,"status":"","rows":[],"problem":null})",
          R"({"kind":"snapshot","startedAt":1700000000123,"status":"正在打开","rows":[],"problem":null})",
          R"({"kind":"status","text":"查新版本"})",
          R"({"kind":"problem","problem":{"text":"服务停了：点重试","retry":true,"webview2":false}})",
          R"({"kind":"problem","problem":{"text":"WebView2 太旧","retry":false,"webview2":true}})"));
  EXPECT_THAT(test::unstamped(log.lines()),
              ElementsAre("WARN ostrin::splash splash.problem text=服务停了：点重试 retry=true",
                          "WARN ostrin::splash splash.problem text=WebView2 太旧 retry=false"));

  // A page that loads again gets the whole screen: the row once, where it first appeared,
  // and the clock of the last begin, not of the last status.
  splash_.set_row({"…", "下载", ""});
  splash_.set_row({"✓", "Git", "2.43"});
  splash_.set_row({"✓", "下载", "完成 \"1.9.3\""});
  const auto reloaded = attach();
  EXPECT_THAT(reloaded->sent(),
              ElementsAre(R"({"kind":"snapshot","startedAt":1700000000123,"status":"查新版本",)"
                          R"("rows":[{"mark":"✓","label":"下载","note":"完成 \"1.9.3\""},)"
                          R"({"mark":"✓","label":"Git","note":"2.43"}],)"
                          R"("problem":{"text":"WebView2 太旧","retry":false,"webview2":true}})"));
  const std::size_t old_page_saw = page->sent().size();
  splash_.begin("服务停了");
  EXPECT_EQ(page->sent().size(), old_page_saw);  // replaced: nothing more for the old page
  EXPECT_EQ(reloaded->sent().back(),
            R"({"kind":"snapshot","startedAt":1700000005123,"status":"服务停了","rows":[],)"
            R"("problem":null})");
}

TEST_F(SplashTest, RowsReachThePageMergedEndingOnTheirLatestValues) {
  const auto page = attach();
  splash_.set_row({"…", "下载", ""});
  splash_.set_row({"✓", "Git", "2.43"});
  splash_.set_row({"✓", "下载", "完成 \"1.9.3\""});
  EXPECT_TRUE(page->wait_for_rows({{"✓", "下载", "完成 \"1.9.3\""}, {"✓", "Git", "2.43"}}, kLimit));
  EXPECT_LE(page->sent().size(), 4u);  // the attach's snapshot, then at most one per change
}

TEST_F(SplashTest, RowReplacedManyTimesReachesThePageAsFewSendsEndingOnTheLastValue) {
  const auto page = attach();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100'000; ++i)
    splash_.set_row({"↓", "组件", std::to_string(i)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(page->wait_for_rows({{"↓", "组件", "99999"}}, kLimit));
  // The attach's snapshot, one send per interval while the rows changed, and the last one.
  const auto sends = page->sent().size();
  EXPECT_LE(sends, static_cast<std::size_t>(took / Splash::kRowInterval) + 3) << sends;
  EXPECT_LT(sends, 1'000u);
}

TEST_F(SplashTest, RowsAreBoundedTheOldestDroppedTheRestInTheirOrder) {
  const auto page = attach();
  const auto row = [](const std::string& label, const std::string& note = "") {
    return Row{"✓", label, note};
  };
  for (int i = 0; i < 250; ++i)
    splash_.set_row(row("r" + std::to_string(i)));
  splash_.set_row(row("r100", "again"));  // kept where it stands
  splash_.set_row(row("r0", "back"));     // dropped before: new at the end, r50 dropped
  std::vector<Row> expected;
  for (int i = 51; i < 250; ++i)
    expected.push_back(row("r" + std::to_string(i), i == 100 ? "again" : ""));
  expected.push_back(row("r0", "back"));
  ASSERT_EQ(expected.size(), Splash::kMaxRows);
  EXPECT_EQ(splash_.rows(), expected);
  EXPECT_TRUE(page->wait_for_rows(expected, kLimit));

  // A row the page still shows first, dropped and taken back by the model at the end.
  splash_.set_row(row("x"));            // r51 dropped
  splash_.set_row(row("r51", "back"));  // new at the end
  for (int i = 0; i < 198; ++i)
    splash_.set_row(row("n" + std::to_string(i)));
  splash_.set_row(row("last"));  // x dropped
  expected = {row("r51", "back")};
  for (int i = 0; i < 198; ++i)
    expected.push_back(row("n" + std::to_string(i)));
  expected.push_back(row("last"));
  EXPECT_EQ(splash_.rows(), expected);
  EXPECT_TRUE(page->wait_for_rows(expected, kLimit));
  EXPECT_TRUE(page->sent().back().starts_with(
      R"({"kind":"rows","rows":[{"mark":"✓","label":"r51","note":"back"},)"))
      << page->sent().back().substr(0, 200);
}

TEST_F(SplashTest, FailedSendDetachesUntilTheNextAttach) {
  const auto page = attach();
  page->refuse = true;
  splash_.set_status("a");  // refused: the change stands, the channel goes
  page->refuse = false;
  splash_.set_row({"✓", "x", ""});  // no channel: nothing is sent
  EXPECT_EQ(page->sent().size(), 1u);
  splash_.attach(page);
  EXPECT_EQ(page->sent().back(), R"({"kind":"snapshot","startedAt":0,"status":"a","rows":[)"
                                 R"({"mark":"✓","label":"x","note":""}],"problem":null})");

  splash_.detach();
  splash_.set_status("c");
  EXPECT_EQ(page->sent().size(), 2u);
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
  Runtime rt(1);
  Splash early(rt, [] { return std::chrono::system_clock::time_point{} - 1000h; });
  auto page = std::make_shared<Recorder>();
  early.begin("x");
  early.attach(page);
  EXPECT_TRUE(page->sent().at(0).starts_with(R"({"kind":"snapshot","startedAt":0,)"));
}

}  // namespace
}  // namespace ostrin
