// The startup page in WebKitGTK, driven through its channel as the shell drives it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page/page_host.h"

namespace ostrin::test::page {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// What the page shows, read from its DOM. Buttons count as shown when they take up room.
constexpr std::string_view kScreen = R"JS(
const $ = (id) => document.getElementById(id);
const items = [...$("rows").children];
return {
  status: $("status").textContent,
  elapsed: $("elapsed").textContent,
  rows: items.map((li) => [...li.children].map((span) => span.textContent)),
  classes: items.map((li) => [li.tagName, ...[...li.children].map((span) => span.className)]),
  problem: $("problem").hidden ? null : $("problem-text").textContent,
  hidden: [$("retry").hidden, $("webview2").hidden, $("open-log").hidden],
  buttons: [...document.querySelectorAll("button")]
      .filter((button) => button.getClientRects().length > 0)
      .map((button) => button.textContent),
};)JS";

// Keeps the current row elements so that a later check can tell them apart from new ones.
constexpr std::string_view kKeepRows =
    "globalThis.__kept = [...document.getElementById('rows').children];";
// Which of the current row elements are the kept ones (their index there, or -1).
constexpr std::string_view kKeptIndexes =
    "return [...document.getElementById('rows').children].map((li) => __kept.indexOf(li));";

// The label identifies a row: a later row event with the same label changes that row, and one with
// another label adds a row.
ordered_json row(const std::string& mark, const std::string& label, const std::string& note) {
  return {{"mark", mark}, {"label", label}, {"note", note}};
}

// The two flags decide whether the retry and WebView2 buttons show; the log button comes with each
// problem.
ordered_json problem(const std::string& text, bool retry, bool webview2) {
  return {{"text", text}, {"retry", retry}, {"webview2", webview2}};
}

// The start time of 0 means no clock at all; send_begun overwrites it when a test wants one.
// Passing nullptr as the problem gives a JSON null, which clears the problem on the page.
ordered_json snapshot(const std::string& status, ordered_json rows, ordered_json problem) {
  return {{"kind", "snapshot"},
          {"startedAt", 0},
          {"status", status},
          {"rows", std::move(rows)},
          {"problem", std::move(problem)}};
}

// GoogleTest builds a new fixture for each test, so each one starts with a freshly loaded page
// whose call log holds just the attach.
class SplashPage : public testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so no test goes on with a page that did not
  // load.
  void SetUp() override { ASSERT_TRUE(page_.load()); }

  // Everything is read in one script run, so the fields all describe the same moment.
  json screen() { return page_.run(kScreen); }

  // Sends a snapshot whose phase began `ago_ms` before now by the page's clock.
  void send_begun(ordered_json event, long ago_ms) {
    // The start time is worked out inside the page and in milliseconds, so the time spent getting
    // the script there does not add to the age.
    page_.run(
        "const event = input.event;\n"
        "event.startedAt = Date.now() - input.ago;\n"
        "__stub.send(JSON.stringify(event));",
        {{"event", std::move(event)}, {"ago", ago_ms}});
  }

  // The elapsed text now and `ms` later, by the page's own timer.
  json elapsed_across(int ms) {
    // Both readings come from one run with the pause in between, so the delay is measured in the
    // page. The pause has to stay well below kWaitLimit.
    return page_.run(
        "const elapsed = document.getElementById('elapsed');\n"
        "const before = elapsed.textContent;\n"
        "await new Promise((resolve) => setTimeout(resolve, input));\n"
        "return [before, elapsed.textContent];",
        ms);
  }

  PageHost page_;
};

// Covers the untouched page first, then gives it a problem that shows all three buttons and clicks
// them one by one.
TEST_F(SplashPage, AttachesOnLoadAndEachButtonCallsItsCommand) {
  // One call on load: attach, handing over the one channel, whose handler is set.
  EXPECT_EQ(page_.run("return __stub.describe();"),
            json::parse(R"([{"command": "attach", "args": {"onEvent": {"channel": 0}}}])"));
  EXPECT_EQ(page_.run("return __stub.channels.map((c) => typeof c.onmessage);"),
            json::parse(R"(["function"])"));

  const json initial = screen();
  EXPECT_EQ(initial["status"], "正在打开");
  // Only the start of the text is compared, since the clock is already running and its seconds
  // depend on how long the load took.
  EXPECT_TRUE(initial["elapsed"].get<std::string>().starts_with("已用 0:")) << initial;
  EXPECT_EQ(initial["rows"], json::array());
  EXPECT_EQ(initial["problem"], nullptr);
  EXPECT_EQ(initial["buttons"], json::array());
  // The stylesheet was taken (it is served as text/css).
  EXPECT_EQ(page_.run("return getComputedStyle(document.querySelector('main.splash')).display;"),
            "flex");

  // Both flags are set because otherwise the retry or WebView2 button would be missing from the
  // screen.
  page_.send(snapshot("正在打开", ordered_json::array(), problem("出了点问题", true, true)));
  ASSERT_EQ(screen()["buttons"], json::parse(R"(["重试", "下载 WebView2", "打开日志"])"));

  struct Case {
    const char* button;
    const char* command;
  };
  const Case cases[] = {
      {"retry", "retry"}, {"open-log", "open_log"}, {"webview2", "open_webview2_download"}};
  // Starts at 1 for the attach already recorded; the three clicks take it to 2, 3 and 4.
  std::size_t calls = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    page_.run("document.getElementById(input).click();", c.button);
    ++calls;
    // Compared for equality, so a click that made two calls at once would overshoot the count and
    // time out.
    ASSERT_TRUE(page_.wait_until("__stub.calls.length === " + std::to_string(calls)));
    const json last = page_.run("return __stub.describe().at(-1);");
    EXPECT_EQ(last["command"], std::string(c.command));
    // No arguments: nothing named, no path, no address.
    EXPECT_TRUE(last["args"].is_null() || last["args"].empty()) << last;
  }
  // Every command resolved: the problem on screen is still the shell's.
  EXPECT_EQ(screen()["problem"], "出了点问题");
}

// Sends three rows with different marks and a problem without the WebView2 flag, then checks the
// whole screen and that time stands still.
TEST_F(SplashPage, SnapshotWithAProblemListsItsRowsAndStopsTheClock) {
  send_begun(snapshot("正在安装",
                      {row("✓", "cirrix", "1.9.0"), row("↓", "组件", "12 MB"),
                       row("✗", "服务", "退出码 1")},
                      problem("安装没有完成", true, false)),
             75'500);
  const json shown = screen();
  EXPECT_EQ(shown["status"], "正在安装");
  EXPECT_EQ(shown["rows"], json::parse(R"([["✓", "cirrix", "1.9.0"], ["↓", "组件", "12 MB"],
                                           ["✗", "服务", "退出码 1"]])"));
  // Each entry is the row's tag followed by the classes of its three spans; the mark's class
  // follows from the mark's character.
  EXPECT_EQ(shown["classes"], json::parse(R"([["LI", "mark m-ok", "label", "note"],
                                              ["LI", "mark m-busy", "label", "note"],
                                              ["LI", "mark m-bad", "label", "note"]])"));
  EXPECT_EQ(shown["problem"], "安装没有完成");
  EXPECT_EQ(shown["buttons"], json::parse(R"(["重试", "打开日志"])"));
  // The pause is longer than a second, so a clock still running would show a different second
  // reading. The start lies 75.5 s back, which is 75 whole seconds or 1:15.
  const json elapsed = elapsed_across(1'500);
  EXPECT_EQ(elapsed[0], "已用 1:15");
  EXPECT_EQ(elapsed[1], "已用 1:15");
}

// Seconds are cut off and not rounded: 5'500 ms shows 0:05. Minutes run past the hour, so
// 3'659'500 ms is 3659 s, or 60 minutes and 59 seconds. A start in the future shows 0:00.
TEST_F(SplashPage, ClockShowsWholeMinutesAndTwoDigitSeconds) {
  // Each snapshot carries a problem, which stops the clock: its text holds still to be read.
  struct Case {
    // Negative for a phase that begins after now.
    long ago_ms;
    const char* text;
  };
  const Case cases[] = {{75'500, "已用 1:15"},     {5'500, "已用 0:05"},   {600'500, "已用 10:00"},
                        {3'659'500, "已用 60:59"}, {-30'000, "已用 0:00"}, {59'400, "已用 0:59"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The extra half second leaves room for the event to be handled before the whole-second value
    // would change.
    send_begun(snapshot("服务停了", ordered_json::array(), problem("服务停了", true, false)),
               c.ago_ms);
    EXPECT_EQ(screen()["elapsed"], std::string(c.text));
  }
}

// A start time of 0 and a missing one must both leave the elapsed text empty, with or without a
// problem.
TEST_F(SplashPage, NoClockWithoutAStartTime) {
  ordered_json missing = snapshot("正在打开", ordered_json::array(), nullptr);
  // The key itself is removed, which the page sees as undefined and not as 0.
  missing.erase("startedAt");
  struct Case {
    const char* name;
    ordered_json event;
  };
  const Case cases[] = {
      {"startedAt 0", snapshot("正在打开", ordered_json::array(), nullptr)},
      {"startedAt 0 with a problem",
       snapshot("服务停了", ordered_json::array(), problem("服务停了", true, false))},
      {"no startedAt", missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A clock that ran before is taken away, and none starts.
    send_begun(snapshot("正在打开", ordered_json::array(), nullptr), 5'500);
    // The clock starts at 0:05; leaving the last digit open allows up to four more seconds to pass
    // before this reading.
    ASSERT_TRUE(screen()["elapsed"].get<std::string>().starts_with("已用 0:0"));
    page_.send(c.event);
    EXPECT_EQ(screen()["elapsed"], "");
    // Waiting longer than one second would expose a timer left over from the earlier snapshot, as
    // it would write its text again.
    EXPECT_EQ(elapsed_across(1'100), json::parse(R"(["", ""])"));
  }
}

// Follows one clock through a snapshot, a status event that must not restart it and a problem
// event that must stop it.
TEST_F(SplashPage, ClockRunsUntilAProblemEventWhichKeepsRowsAndStatus) {
  send_begun(
      snapshot("正在打开", {row("…", "cirrix", "正在检查"), row("↓", "组件", "3 MB")}, nullptr),
      75'500);
  // A status change leaves the clock running from the phase's start (75 s ago, not now).
  page_.send({{"kind", "status"}, {"text", "正在启动服务"}});
  EXPECT_EQ(screen()["status"], "正在启动服务");
  // Any span of 1.5 s crosses a change of second, so two equal readings would mean that the clock
  // stands still.
  const json running = elapsed_across(1'500);
  EXPECT_NE(running[0], running[1]);
  for (const json& text : running)
    EXPECT_TRUE(text.get<std::string>().starts_with("已用 1:")) << running;

  // The elements are remembered right before the problem event, so the check below is about that
  // event alone.
  page_.run(kKeepRows);
  page_.send({{"kind", "problem"}, {"problem", problem("服务没有启动", true, false)}});
  const json stopped = screen();
  // This is the text of the status event, not of the snapshot before it.
  EXPECT_EQ(stopped["status"], "正在启动服务");
  EXPECT_EQ(stopped["rows"],
            json::parse(R"([["…", "cirrix", "正在检查"], ["↓", "组件", "3 MB"]])"));
  // The indexes 0 and 1 mean the very same elements are still in place; rows rebuilt with equal
  // text would give -1.
  EXPECT_EQ(page_.run(kKeptIndexes), json::parse("[0, 1]"));
  EXPECT_EQ(stopped["problem"], "服务没有启动");
  // Compared with each other and not with a fixed time, because how long the clock ran before the
  // problem varies.
  const json frozen = elapsed_across(1'500);
  EXPECT_EQ(frozen[0], frozen[1]);
}

// Rows are matched by label, and the kept elements show whether a row was changed in place or
// built anew.
TEST_F(SplashPage, RowEventChangesAKnownRowWhereItStands) {
  page_.send(snapshot("正在安装",
                      {row("✓", "cirrix", "1.9.0"), row("↓", "组件", "3 MB"), row("…", "服务", "")},
                      nullptr));
  page_.run(kKeepRows);

  // Carries the label of the second row with another mark and note, so only that row may change.
  page_.send({{"kind", "row"}, {"row", row("✓", "组件", "完成")}});
  json shown = screen();
  EXPECT_EQ(shown["rows"],
            json::parse(R"([["✓", "cirrix", "1.9.0"], ["✓", "组件", "完成"], ["…", "服务", ""]])"));
  // The old m-busy class has to go when the mark changes, not just gain m-ok beside it.
  EXPECT_EQ(shown["classes"][1], json::parse(R"(["LI", "mark m-ok", "label", "note"])"));
  EXPECT_EQ(page_.run(kKeptIndexes), json::parse("[0, 1, 2]"));

  // A new label is added at the end; an unknown kind changes nothing.
  page_.send({{"kind", "row"}, {"row", row("!", "设置", "需要登录")}});
  // The event carries a usable row and text, so a page that ignored the kind would alter the first
  // row or the status.
  page_.send({{"kind", "bogus"}, {"row", row("✗", "cirrix", "")}, {"text", "x"}});
  shown = screen();
  EXPECT_EQ(shown["rows"], json::parse(R"([["✓", "cirrix", "1.9.0"], ["✓", "组件", "完成"],
                                           ["…", "服务", ""], ["!", "设置", "需要登录"]])"));
  // The three old rows keep their elements, and -1 marks the added one.
  EXPECT_EQ(page_.run(kKeptIndexes), json::parse("[0, 1, 2, -1]"));
  EXPECT_EQ(shown["status"], "正在安装");

  // A snapshot starts the list afresh: a label it does not list is new again.
  page_.send(snapshot("正在更新桌面 App", {row("…", "桌面 App", "")}, nullptr));
  // This label was in the list before the snapshot. If the page still remembered its old element,
  // the change would go to a row no longer shown and the list would stay at one entry.
  page_.send({{"kind", "row"}, {"row", row("✓", "组件", "")}});
  shown = screen();
  EXPECT_EQ(shown["rows"], json::parse(R"([["…", "桌面 App", ""], ["✓", "组件", ""]])"));
  // Neither row reuses an element from before the snapshot.
  EXPECT_EQ(page_.run(kKeptIndexes), json::parse("[-1, -1]"));
}

// Both old and new lists differ in label and length, so merging instead of replacing would show.
TEST_F(SplashPage, RowsEventReplacesTheRowsAndKeepsStatusAndProblem) {
  page_.send(snapshot("正在启动", {row("✓", "cirrix", "1.9.0")}, problem("服务停了", true, false)));
  page_.send({{"kind", "rows"}, {"rows", {row("…", "组件", "3 MB"), row("✓", "服务", "")}}});
  const json shown = screen();
  EXPECT_EQ(shown["rows"], json::parse(R"([["…", "组件", "3 MB"], ["✓", "服务", ""]])"));
  EXPECT_EQ(shown["status"], "正在启动");
  EXPECT_EQ(shown["problem"], "服务停了");
}

// Fills the list to its limit with r0 to r199, then tells apart updates, which drop nothing, and
// additions, which push out the first row.
TEST_F(SplashPage, ShowsAtMostTwoHundredRowsTheOldestDropped) {
  ordered_json rows = ordered_json::array();
  for (int i = 0; i < 200; ++i)
    rows.push_back(row("✓", "r" + std::to_string(i), ""));
  page_.send(snapshot("正在启动", rows, nullptr));
  // If this counted as an addition, r0 would already fall out here and the next event would drop
  // r1 as well.
  page_.send({{"kind", "row"}, {"row", row("✓", "r5", "again")}});  // known: where it stands
  page_.send({{"kind", "row"}, {"row", row("…", "new", "")}});      // r0 goes
  const json shown = screen();
  ASSERT_EQ(shown["rows"].size(), 200u);
  EXPECT_EQ(shown["rows"][0], json::parse(R"(["✓", "r1", ""])"));
  // With r0 gone every row moves up by one, so r5 stands at index 4 and still has its updated
  // note.
  EXPECT_EQ(shown["rows"][4], json::parse(R"(["✓", "r5", "again"])"));
  EXPECT_EQ(shown["rows"][199], json::parse(R"(["…", "new", ""])"));
  // The dropped label is new again.
  page_.send({{"kind", "row"}, {"row", row("✓", "r0", "back")}});
  // Adding r0 again puts it at the end and pushes out r1, which leaves r2 in front.
  EXPECT_EQ(screen()["rows"][199], json::parse(R"(["✓", "r0", "back"])"));
  EXPECT_EQ(screen()["rows"][0], json::parse(R"(["✓", "r2", ""])"));
}

// Checks text, class and accessible name for each mark, all on one and the same row.
TEST_F(SplashPage, EachMarkGetsItsColourClassAndASpokenName) {
  struct Case {
    const char* mark;
    const char* classes;
    // For an unknown mark this is the mark itself, and for an empty mark it is empty.
    const char* name;  // what a screen reader says
  };
  // Anything outside the five marks is only a mark, names of object members included.
  const Case cases[] = {{"✓", "mark m-ok", "完成"},
                        {"✗", "mark m-bad", "失败"},
                        {"!", "mark m-wait", "注意"},
                        {"…", "mark m-busy", "进行中"},
                        {"↓", "mark m-busy", "下载中"},
                        {"?", "mark", "?"},
                        {"", "mark", ""},
                        {"...", "mark", "..."},
                        {"toString", "mark", "toString"},
                        {"__proto__", "mark", "__proto__"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mark);
    // The label stays the same throughout, so each case rewrites the row left by the one before,
    // and a class that lingered would show up.
    page_.send({{"kind", "row"}, {"row", row(c.mark, "组件", "")}});
    const json shown = screen();
    ASSERT_EQ(shown["rows"].size(), 1u);
    EXPECT_EQ(shown["rows"][0][0], std::string(c.mark));
    // Index 0 holds the tag name, so the mark's class is at 1. An exact match also rules out extra
    // classes: a lookup that found the inherited toString would not give plain "mark".
    EXPECT_EQ(shown["classes"][0][1], std::string(c.classes));
    EXPECT_EQ(page_.run("const mark = document.querySelector('#rows .mark');\n"
                        "return [mark.getAttribute('role'), mark.getAttribute('aria-label')];"),
              json::array({"img", c.name}));
  }
}

// Goes through all four combinations of the two flags; the log button is there in each.
TEST_F(SplashPage, ProblemShowsTheButtonsThatFit) {
  struct Case {
    bool retry;
    bool webview2;
    std::vector<std::string> buttons;
  };
  const Case cases[] = {{true, false, {"重试", "打开日志"}},
                        {false, true, {"下载 WebView2", "打开日志"}},
                        {false, false, {"打开日志"}},
                        {true, true, {"重试", "下载 WebView2", "打开日志"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "retry " << c.retry << ", webview2 " << c.webview2);
    // Nothing is cleared between cases, so each problem must also hide a button that the previous
    // one showed, as the step from the first case to the second does.
    page_.send({{"kind", "problem"}, {"problem", problem("需要 WebView2", c.retry, c.webview2)}});
    const json shown = screen();
    EXPECT_EQ(shown["problem"], "需要 WebView2");
    // The page reports hidden and the case says shown, hence the negation. The last value belongs
    // to the log button.
    EXPECT_EQ(shown["hidden"], json::array({!c.retry, !c.webview2, false}));
    EXPECT_EQ(shown["buttons"], json(c.buttons));
  }
  // A snapshot without a problem takes the section away.
  page_.send(snapshot("正在打开", ordered_json::array(), nullptr));
  const json cleared = screen();
  EXPECT_EQ(cleared["problem"], nullptr);
  EXPECT_EQ(cleared["buttons"], json::array());
}

// Each list holds role, aria-live and aria-relevant in that order, and null stands for an
// attribute that is absent.
TEST_F(SplashPage, ChangesAreAnnouncedPolitelyAndAProblemAsAnAlert) {
  EXPECT_EQ(page_.run(R"JS(
const $ = (id) => document.getElementById(id);
const live = (id) => [$(id).getAttribute("role"), $(id).getAttribute("aria-live"),
                      $(id).getAttribute("aria-relevant")];
return [document.documentElement.lang, live("status"), live("rows"), live("problem-text")];)JS"),
            json::parse(R"(["zh-CN", ["status", "polite", null],
                            [null, "polite", "additions text"], ["alert", null, null]])"));
}

// Focus has to land on the first visible button, and Tab must pass over the hidden ones. The last
// case leaves focus on the log button, which the Return key at the end relies on.
TEST_F(SplashPage, AProblemPutsTheKeyboardOnItsFirstButtonAndTabWalksTheRest) {
  struct Case {
    bool retry;
    bool webview2;
    // Element ids, not button texts.
    std::vector<std::string> order;  // focus on showing, then after each Tab
  };
  const Case cases[] = {{true, true, {"retry", "webview2", "open-log"}},
                        {false, true, {"webview2", "open-log"}},
                        {true, false, {"retry", "open-log"}},
                        {false, false, {"open-log"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "retry " << c.retry << ", webview2 " << c.webview2);
    // Clears the previous problem, so the next one appears anew and has to move the focus itself.
    page_.send(snapshot("正在打开", ordered_json::array(), nullptr));
    page_.send({{"kind", "problem"}, {"problem", problem("服务停了", c.retry, c.webview2)}});
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      // The first entry is checked without a key press, since the page alone puts the focus there.
      if (i > 0) page_.press_key(GDK_KEY_Tab);
      // Key events reach the page asynchronously, so the focus is polled for. Each step must have
      // arrived before the next Tab is sent.
      ASSERT_TRUE(page_.wait_until("document.activeElement.id === '" + c.order[i] + "'"));
    }
    // The ring shows where the keyboard is.
    EXPECT_EQ(page_.run("return getComputedStyle(document.activeElement).outlineStyle;"), "solid");
  }
  // The key activates the button it is on.
  page_.press_key(GDK_KEY_Return);
  // Return was sent to the log button, whose command is recorded only once the page has handled
  // the key.
  EXPECT_TRUE(page_.wait_until("__stub.calls.some((call) => call.command === 'open_log')"));
}

// Doubles the text size, fills the page with long texts and looks for anything that overflows,
// leaves the page or overlaps.
TEST_F(SplashPage, TextAtTwiceItsSizeIsNotClipped) {
  // Reused unchanged for the height before zooming; the wait below spells the same measurement out
  // as an expression.
  const std::string_view status_height =
      "return document.getElementById('status').getBoundingClientRect().height;";
  const double before = page_.run(status_height).get<double>();
  page_.zoom_text(2.0);
  // Long words without spaces, long notes and all three buttons together put the most strain on
  // the layout.
  page_.send(snapshot(
      "正在下载并安装平台组件，请稍候",
      {row("✓", "一个名字很长很长的平台组件", "1.9.3"), row("✓", "cirrixruntimecomponents", "ok"),
       row("↓", "下载", "已下 120 MB / 共 380 MB，还要一会儿，请不要关掉窗口")},
      problem("服务一起来就退了（退出码 1）", true, true)));
  // The new size reaches the page some time after the call, and measuring too early would test the
  // old layout. A factor of 1.8 instead of 2 leaves room for rounding.
  ASSERT_TRUE(
      page_.wait_until("document.getElementById('status').getBoundingClientRect()"
                       ".height > " +
                       std::to_string(before * 1.8)));
  // Collects one message for each problem found, so a failure names the element. The margins of 1
  // and 0.5 pixels absorb rounding, and inline elements are left out of the overflow check because
  // their clientWidth is 0.
  const json clipped = page_.run(R"JS(
const width = document.documentElement.clientWidth;
const out = [];
if (document.documentElement.scrollWidth > width) out.push("page scrolls sideways");
for (const element of document.querySelectorAll("#rows span, #status, #problem-text, button")) {
  const box = element.getBoundingClientRect();
  if (element.scrollWidth > element.clientWidth + 1 && getComputedStyle(element).display !== "inline")
    out.push(`${element.textContent} overflows its box`);
  if (box.right > width + 0.5) out.push(`${element.textContent} runs off the page`);
}
for (const item of document.querySelectorAll("#rows li")) {
  const [, label, note] = [...item.children].map((span) => span.getBoundingClientRect());
  if (label.right > note.left + 0.5) out.push(`${item.textContent}: label over note`);
}
return out;)JS");
  EXPECT_EQ(clipped, json::array());
}

// Sends markup through every text field, first as a snapshot and then as single events, and
// expects it back letter for letter.
TEST_F(SplashPage, TextsArriveAsText) {
  const std::string bold = "<b>x</b>";
  // If this were parsed as HTML, its failing image would run the handler and leave a retry call in
  // the stub's log.
  const std::string image = "<img src=\"x\" onerror=\"ostrin.invoke('retry')\">";
  page_.send(snapshot(bold, {row(bold, image, bold)}, problem(image, true, false)));
  json shown = screen();
  EXPECT_EQ(shown["status"], bold);
  EXPECT_EQ(shown["rows"], json::array({json::array({bold, image, bold})}));
  EXPECT_EQ(shown["problem"], image);

  // The same through each increment, handed over as an object this time.
  page_.send({{"kind", "status"}, {"text", image}}, true);
  // The label here differs from the first row's, so this adds a second row and the first stays as
  // it was.
  page_.send({{"kind", "row"}, {"row", row(image, bold, image)}}, true);
  page_.send({{"kind", "problem"}, {"problem", problem(bold, false, true)}}, true);
  shown = screen();
  EXPECT_EQ(shown["status"], image);
  EXPECT_EQ(shown["rows"],
            json::array({json::array({bold, image, bold}), json::array({image, bold, image})}));
  EXPECT_EQ(shown["problem"], bold);

  // Equal text is not enough: no element may have been created from it either.
  EXPECT_EQ(page_.run("return document.querySelectorAll('main b, main img').length;"), 0);
  EXPECT_EQ(page_.run("return __stub.calls.length;"), 1);  // the attach, nothing run
}

// `query`'s answer on a page loaded while the GTK setting `name` holds `value` (then restored),
// with one row shown.
json seen_with_setting(const char* name, GValue value, std::string_view query) {
  // These settings are shared by the whole process, so the old value has to be put back for the
  // tests that follow.
  GObject* settings = G_OBJECT(gtk_settings_get_default());
  GValue before = G_VALUE_INIT;
  // Reading a property needs a GValue already initialised to a suitable type, here the type of the
  // value to be set.
  g_value_init(&before, G_VALUE_TYPE(&value));
  g_object_get_property(settings, name, &before);
  g_object_set_property(settings, name, &value);
  // Stays null if the page does not load, which equals none of the answers the tests expect.
  json seen;
  {
    // The block ends the page's life before the setting is restored, so it sees only the changed
    // value.
    PageHost page;
    // A plain if, because the fatal assertions of GoogleTest cannot be used in a function that
    // returns a value.
    if (page.load()) {
      page.send({{"kind", "row"}, {"row", row("…", "组件", "")}});
      seen = page.run(query);
    }
  }
  g_object_set_property(settings, name, &before);
  g_value_unset(&before);
  // The parameter is a shallow copy, so this also frees the string held by the caller's GValue;
  // the caller must neither use nor unset it afterwards.
  g_value_unset(&value);
  return seen;
}

// Takes both answers under the default settings first, then again on pages loaded with one setting
// changed, so each expectation has its counterpart.
TEST(SplashPageDesktop, ReducedMotionAndMoreContrastFollowTheDesktop) {
  // Needs a row on the page, since the animation belongs to the list items; without one the query
  // would throw.
  const std::string_view motion =
      "return getComputedStyle(document.querySelector('#rows li')).animationName;";
  // Whether the status line is as strong as the body text.
  const std::string_view contrast =
      "return getComputedStyle(document.getElementById('status')).color ===\n"
      "    getComputedStyle(document.body).color;";
  GValue animations = G_VALUE_INIT;
  g_value_init(&animations, G_TYPE_BOOLEAN);
  g_value_set_boolean(&animations, FALSE);
  GValue theme = G_VALUE_INIT;
  g_value_init(&theme, G_TYPE_STRING);
  g_value_set_string(&theme, "HighContrast");

  PageHost page;
  ASSERT_TRUE(page.load());
  page.send({{"kind", "row"}, {"row", row("…", "组件", "")}});
  // The row's animation has a name while animations are on, and the computed value is "none" once
  // they are off.
  EXPECT_EQ(page.run(motion), "rise");
  EXPECT_EQ(page.run(contrast), false);
  EXPECT_EQ(seen_with_setting("gtk-enable-animations", animations, motion), "none");
  EXPECT_EQ(seen_with_setting("gtk-theme-name", theme, contrast), true);
}

// Lets the stub refuse one command per case, each on a page of its own, because the rejected set
// is fixed when the host is built.
TEST(SplashPageBroken, ARejectedCommandShowsTheBrokenProblemWithOnlyTheLog) {
  struct Case {
    const char* rejected;
    // Null for attach, which the page calls by itself on loading.
    const char* button;  // clicked on a problem that offers everything; none: only the load
  };
  const Case cases[] = {
      {"attach", nullptr}, {"retry", "retry"}, {"open_webview2_download", "webview2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rejected);
    PageHost page(StubOptions{.rejected = {c.rejected}});
    // Loading succeeds even when attach is refused: the stub records the call before it returns
    // the rejected promise, and the record is what load() waits for.
    ASSERT_TRUE(page.load());
    if (c.button != nullptr) {
      // Offers both buttons, so the check below can tell that the new problem hides them again.
      page.send(snapshot("正在打开", {row("✗", "cirrix", "")}, problem("出了点问题", true, true)));
      page.run("document.getElementById(input).click();", c.button);
    }
    // The rejection is handled in a later turn of the page's event loop, so the text is waited for
    // and not read at once.
    ASSERT_TRUE(
        page.wait_until("document.getElementById('problem-text').textContent === "
                        "'桌面 App 出错了：退出再打开试试'"));
    const json shown = page.run(kScreen);
    EXPECT_EQ(shown["problem"], "桌面 App 出错了：退出再打开试试");
    EXPECT_EQ(shown["hidden"], json::parse("[true, true, false]"));
    EXPECT_EQ(shown["buttons"], json::parse(R"(["打开日志"])"));
    // The row from the snapshot stays on screen beside the new problem; in the attach case no
    // snapshot was sent, so there is none.
    EXPECT_EQ(shown["rows"].size(), c.button != nullptr ? 1u : 0u);
    const json calls = page.run("return __stub.describe().map((call) => call.command);");
    // The refused command is also the last one, so the page neither retried with another command
    // nor called anything after it.
    EXPECT_EQ(calls.back(), std::string(c.rejected));
  }
}

// Provokes two violations from inside the page and collects the events the browser raises for
// them. The pause at the end of the script gives those events time to arrive.
TEST(SplashPagePolicy, WhatThePolicyForbidsIsBlocked) {
  PageHost page;
  ASSERT_TRUE(page.load());
  // A load from the network and an inline script: each is blocked and reported as such.
  const json violations = page.run(R"js(
const seen = [];
document.addEventListener("securitypolicyviolation", (e) => seen.push(e.effectiveDirective));
const image = new Image();
const loaded = new Promise((resolve) => { image.onload = () => resolve("loaded");
                                          image.onerror = () => resolve("blocked"); });
image.src = "http://127.0.0.1:2/pixel.png";
const inline = document.createElement("script");
inline.textContent = "window.__inline = true;";
document.body.appendChild(inline);
const outcome = await loaded;
await new Promise((resolve) => setTimeout(resolve, 100));
return { image: outcome, inline: window.__inline === true, seen };)js");
  // An unreachable image would also end in onerror, so this alone does not prove that the policy
  // was at work; the list of violations below does.
  EXPECT_EQ(violations["image"], "blocked") << violations;
  EXPECT_EQ(violations["inline"], false) << violations;
  // The exact list means these two violations in this order and no others.
  EXPECT_EQ(violations["seen"], json::parse(R"(["img-src", "script-src-elem"])")) << violations;
}

}  // namespace
}  // namespace ostrin::test::page

// GoogleTest takes its own flags out of argv before GTK looks at it. The context lives on this
// stack frame, so it outlasts every PageHost the tests create.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const ostrin::test::page::PageContext context(&argc, &argv);
  // Without a display the program fails with status 1 and does not pass with no tests run.
  if (!context.ready()) return 1;
  return RUN_ALL_TESTS();
}
