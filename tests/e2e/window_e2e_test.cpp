// The real shell on a real display and session bus: the window as a user sees it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/shell_process.h"
#include "e2e/x_display.h"
#include "support/health_server.h"
#include "support/support.h"

namespace ostrin::test {
namespace {

using namespace std::chrono_literals;

// XDisplay's waits return as soon as they see what they look for, so a long limit costs time only
// when something is missing.
constexpr auto kShown = 60s;  // a cold WebKit on a loaded machine
// For a second launch: how long it may take to exit, and how long the first may take to log that
// it happened.
constexpr auto kEnds = 30s;

// GoogleTest builds a new fixture for each test, so each starts with its own folder and its own
// display connection, and a geometry file saved by one test is not seen by the next.
class Window : public testing::Test {
 protected:
  // Launches that share dir_ share this log, so a count over it covers both processes of a test
  // with a second launch.
  std::filesystem::path log() const { return shell_log(dir_.path()); }
  // Only names the path. A test that writes the file before the shell has ever run must create the
  // folder first.
  std::filesystem::path geometry_file() const {
    return dir_ / "data" / "com.brackenfold.ostrin" / ".window-state.json";
  }

  // Shown, with the startup page loaded and attached.
  ShownWindow wait_shown(ShellProcess& shell) {
    // A viewable window says nothing about its page, so the log is waited on as well. A caller
    // that gets a window with id 0 has no window and must stop there.
    auto shown = x_.wait_for("OSTRIN", kShown);
    EXPECT_TRUE(shown) << shell.err();
    // EXPECT_TRUE records the failure but does not leave the function, and an ASSERT cannot be
    // used where a value is returned, hence the explicit return.
    if (!shown) return ShownWindow{};
    // A missing attach line marks the test as failed, yet the window is still returned so that the
    // caller can go on and close it.
    EXPECT_TRUE(wait_for_text(log(), "splash.attach", kShown)) << read_file(log());
    return shown.value_or(ShownWindow{});
  }

  void close(ShellProcess& shell, const ShownWindow& window) {
    close_and_expect_clean_end(x_, shell, window);
  }

  // The shells are locals of the test bodies, so they are destroyed before these members: the
  // folder is still there while a shell ends.
  TempDir dir_;
  XDisplay x_;
};

TEST_F(Window, OpensOnTheStartupPageWithItsStatusShown) {
  ShellProcess shell(dir_.path());
  const ShownWindow window = wait_shown(shell);
  // Without a window the size and colour checks below would only add noise, so the test stops
  // here.
  ASSERT_NE(window.id, 0u);
  EXPECT_EQ(window.width, 1280);
  EXPECT_EQ(window.height, 820);
  EXPECT_TRUE(wait_for_text(log(),
                            "INFO ostrin::window window.page_load event=Finished "
                            "origin=ostrin://localhost\n",
                            kShown));
  // What the screen shows: the page's background, the dark word mark and the muted status
  // line, not a blank or white window.
  const auto area = static_cast<std::size_t>(window.width * window.height);
  // The tolerance of 24 per channel takes in the softened edges of the letters; 200 such pixels
  // are enough to say that the word mark is there.
  EXPECT_TRUE(x_.wait_for_colour(window, 0x1C2230, 24, 200, kShown));  // "OSTRIN"
  EXPECT_TRUE(x_.wait_for_colour(window, 0x5B6270, 24, 30, kShown));   // the status text
  // At 1280 × 820 the area is 1,049,600 pixels: more than 524,800 must be within 2 of the
  // background colour.
  EXPECT_GT(x_.count_colour(window, 0xF5F6F8, 2), area / 2);
  // Tolerance 0 counts pure white only, and fewer than 104,960 such pixels are allowed.
  EXPECT_LT(x_.count_colour(window, 0xFFFFFF, 0), area / 10);
  close(shell, window);
}

TEST_F(Window, TheDarkSchemeShowsTheDarkPageFromTheFirstFrame) {
  ShellProcess shell(dir_.path(), {"GTK_THEME=Adwaita:dark"});
  // wait_shown is not used here because it also waits for the page to attach, and the white check
  // has to look as soon as the window is viewable.
  auto window = x_.wait_for("OSTRIN", kShown);
  ASSERT_TRUE(window) << shell.err();
  const auto area = static_cast<std::size_t>(window->width * window->height);
  EXPECT_LT(x_.count_colour(*window, 0xFFFFFF, 0), area / 10);  // mapped: never white
  // From here on the loaded page is tested, so the attach line comes before the colours of the
  // text and the background.
  EXPECT_TRUE(wait_for_text(log(), "splash.attach", kShown));
  EXPECT_TRUE(x_.wait_for_colour(*window, 0xE6E8EE, 24, 200, kShown));  // "OSTRIN", light text
  EXPECT_GT(x_.count_colour(*window, 0x171A20, 2), area / 2);
  close(shell, *window);
}

// The memory is read last, after a command has come from the page and a message has gone to it, so
// a context made for either would already be counted.
TEST_F(Window, ThePagesCommandsAndMessagesStartNoJavaScriptCoreInTheShellsProcess) {
  ShellProcess shell(dir_.path());
  const ShownWindow window = wait_shown(shell);  // the page's "attach" command ran
  ASSERT_NE(window.id, 0u);
  // The shell's first message on the page's channel shows the problem (no platform can be
  // had here) with its buttons, white faces on a page that has no white before.
  EXPECT_TRUE(x_.wait_for_colour(window, 0xFFFFFF, 0, 1500, kShown)) << read_file(log());
  // WebKit's library is mapped into the shell; a JavaScriptCore context made there would
  // read some 5 MB more of it (6.4 MB without one, 12 MB with one).
  EXPECT_LT(resident_kb(shell.pid(), "libjavascriptcoregtk"), 9000u);
  close(shell, window);
}

// Kills the page's process from outside and follows the recovery through the log: first the
// warning, then a second attach from the reloaded page.
TEST_F(Window, AWebProcessThatDiesIsReplacedAndThePageShownAgain) {
  ShellProcess shell(dir_.path());
  const ShownWindow window = wait_shown(shell);
  ASSERT_NE(window.id, 0u);
  int killed = 0;
  // Looks only at the processes found by this shell's marker, and among them kills those whose
  // command line names WebKitWebProcess, so the shell itself stays up to react.
  for (int pid : marked_processes(shell.marker))
    if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("WebKitWebProcess") !=
        std::string::npos)
      killed += ::kill(pid, SIGKILL) == 0 ? 1 : 0;
  // Counts only signals that were delivered. With none, there would be no crash to recover from
  // and the waits below would run to their limit.
  ASSERT_GT(killed, 0);
  EXPECT_TRUE(wait_for_text(
      log(), "WARN ostrin::window window.web_process_ended reason=crashed reload=1\n", kShown))
      << read_file(log());
  // wait_for_text would not do here: the first page's attach line is already in the log and would
  // satisfy it at once. The loop waits for the count to reach 2 instead.
  const auto deadline = std::chrono::steady_clock::now() + kShown;
  while (count_text(log(), "splash.attach") < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  // Fails both when the wait ran out at 1 and when the page has attached more than twice by now.
  EXPECT_EQ(count_text(log(), "splash.attach"), 2u);  // the reloaded page attached again
  close(shell, window);
}

TEST_F(Window, ASecondLaunchBringsTheFirstForwardAndEnds) {
  ShellProcess first(dir_.path());
  const ShownWindow window = wait_shown(first);
  {
    // The same folder as the first launch. The inner scope ends the second shell before the first
    // one's log is examined.
    ShellProcess second(dir_.path());
    // The second launch has to end by itself with exit code 0; nothing here closes it.
    EXPECT_EQ(second.wait_exit(kEnds), 0) << second.err();
  }
  // The line is waited for, as the other process may still be about to write it when the second
  // has exited.
  EXPECT_TRUE(wait_for_text(log(), "INFO ostrin single_instance.second_launch\n", kEnds));
  EXPECT_EQ(count_text(log(), "single_instance.second_launch"), 1u);
  // Both launches write to this log, so a single start line means that the second gave way before
  // it logged a start of its own.
  EXPECT_EQ(count_text(log(), "shell.start"), 1u);
  close(first, window);
}

TEST_F(Window, WithoutASessionBusASecondLaunchStillEnds) {
  // Given to both launches, so that neither can reach the other over a session bus.
  const std::vector<std::string> no_bus = {"DBUS_SESSION_BUS_ADDRESS=disabled:"};
  ShellProcess first(dir_.path(), no_bus);
  const ShownWindow window = wait_shown(first);
  {
    ShellProcess second(dir_.path(), no_bus);
    EXPECT_EQ(second.wait_exit(kEnds), 0) << second.err();
  }
  EXPECT_TRUE(wait_for_text(log(), "INFO ostrin single_instance.second_launch\n", kEnds));
  EXPECT_EQ(count_text(log(), "shell.start"), 1u);
  close(first, window);
}

// Two runs on one folder: the first saves the default size, the second starts from an edited file
// and has to write the same values back.
TEST_F(Window, SizeAndPositionComeBackOnTheNextStart) {
  {
    ShellProcess shell(dir_.path());
    // The inner call runs first, so the close request goes out only after the page has attached.
    close(shell, wait_shown(shell));
  }
  // Read after the block has ended the shell. Text that is not JSON makes parse throw, which fails
  // the test.
  auto saved = nlohmann::json::parse(read_file(geometry_file()));
  EXPECT_EQ(saved["width"], 1280);
  EXPECT_EQ(saved["height"], 820);

  // No shell is running at this point, so nothing overwrites the file before the next start reads
  // it.
  write_file(geometry_file(), R"({"width":1000,"height":700,"x":120,"y":80,"maximized":false})");
  {
    ShellProcess shell(dir_.path());
    const ShownWindow window = wait_shown(shell);
    EXPECT_EQ(window.width, 1000);
    EXPECT_EQ(window.height, 700);
    EXPECT_EQ(window.x, 120);
    EXPECT_EQ(window.y, 80);
    close(shell, window);
  }
  // The whole object is compared, regardless of key order and spacing. A position that drifted on
  // saving, say 120 turning into 124, or an added key would fail.
  saved = nlohmann::json::parse(read_file(geometry_file()));
  EXPECT_EQ(saved, nlohmann::json::parse(
                       R"({"width":1000,"height":700,"x":120,"y":80,"maximized":false})"));
}

TEST_F(Window, ASavedSizeBelowTheMinimumIsNotTaken) {
  // No shell has run in this folder yet, so the file's parent folders are made here.
  std::filesystem::create_directories(geometry_file().parent_path());
  write_file(geometry_file(), R"({"width":300,"height":200,"x":10,"y":10,"maximized":false})");
  ShellProcess shell(dir_.path());
  const ShownWindow window = wait_shown(shell);
  // The default size is expected, so a size that is too small is dropped as a whole and not raised
  // to the minimum.
  EXPECT_EQ(window.width, 1280);
  EXPECT_EQ(window.height, 820);
  close(shell, window);
}

// The service's page in the window of the real shell, with the fake Platform, a foreign site
// on another port that records what reaches it, and a browser for web and mail addresses that
// notes what it is asked to open.
class WindowRules : public testing::Test {
 protected:
  // Must stay the same colour as the #2E7D5B in service_page, or service_shown will never find the
  // page.
  static constexpr std::uint32_t kServiceColour = 0x2E7D5B;

  // Prepares what does not vary between tests: the fake command line tool, the browser with its
  // registration, and the foreign site's answer. What the service serves is added by launch.
  WindowRules() {
    std::filesystem::copy_file(
        std::filesystem::path(OSTRIN_TEST_SOURCE_DIR) / "fixtures" / "fake_cirrix.py", cli());
    const auto browser = dir_ / "browser";
    // Appends its first argument as one line per call, so a second opening shows up as a second
    // line. The address is an argument of printf and not its format, so a % in it is kept. The
    // log's path stands unquoted in the script and must not contain spaces.
    write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + opened().string() + "\n");
    // A file that has just been written is not executable, and the desktop entry could not start
    // it.
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir_ / "data" / "applications");
    // %u hands the browser one address per start, which the script reads as $1.
    write_file(dir_ / "data" / "applications" / "test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
                   "x-scheme-handler/mailto;\n");
    std::filesystem::create_directories(dir_ / "config");
    write_file(dir_ / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
               "x-scheme-handler/https=test-browser.desktop\n"
               "x-scheme-handler/mailto=test-browser.desktop\n");
    // Red, far from kServiceColour, so service_shown would fail if the foreign page took the
    // window's place.
    foreign_.answer({.body = "<!doctype html><body style=\"background:#C0392B\">foreign</body>"});
  }

  std::filesystem::path cli() const { return dir_ / "cirrix"; }
  std::filesystem::path platform_log() const { return dir_ / "platform.log"; }
  // Made by the browser script on its first call, so the file does not exist while nothing has
  // been opened.
  std::filesystem::path opened() const { return dir_ / "opened.log"; }
  std::filesystem::path log() const { return shell_log(dir_.path()); }
  // "http://127.0.0.1:{port}/"
  std::string foreign() const { return foreign_.page(); }

  // The service answers `pages` and `redirects`; its page is painted in kServiceColour.
  std::unique_ptr<ShellProcess> launch(const nlohmann::json& serve,
                                       std::vector<std::string> env = {}) {
    // Written before the process starts, as the fake tool gets only the path of this file through
    // its environment.
    write_file(dir_ / "config.json", nlohmann::json{{"serve", serve}}.dump());
    // These come after the caller's own variables, which is why env is taken by value and
    // extended.
    env.push_back("CIRRIX_DESKTOP_CLI=" + cli().string());
    env.push_back("FAKE_CIRRIX_CONFIG=" + (dir_ / "config.json").string());
    env.push_back("FAKE_CIRRIX_LOG=" + platform_log().string());
    return std::make_unique<ShellProcess>(dir_.path(), env);
  }

  // after_shown runs only when the fetch of /report?shown has been answered, so that request is in
  // the platform's log before the page tries to leave. Both arguments go in as they are: body as
  // HTML, after_shown as JavaScript statements.
  static std::string service_page(const std::string& body, const std::string& after_shown) {
    return "<!doctype html><style>html, body { margin: 0; height: 100%; background: #2E7D5B; }"
           "</style>" +
           body + "<script>addEventListener(\"load\", () => fetch(\"/report?shown\").then(() => {" +
           after_shown + "}));</script>";
  }

  // Most of the window shows the service's page.
  bool service_shown(const ShownWindow& window) {
    const auto area = static_cast<std::size_t>(window.width * window.height);
    return wait_until([&] { return x_.count_colour(window, kServiceColour, 4) > area / 2; },
                      kShown);
  }

  // One entry per opening, in order. The newline that ends the file does not yield an empty last
  // entry.
  std::vector<std::string> opened_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(opened()));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  TempDir dir_;
  XDisplay x_;
  HealthServer foreign_;
};

// One way for the window's page to try to leave, with what must come of it.
struct Departure {
  // Becomes the end of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  // The service's page, then what its script does once the page is shown; "{foreign}" is the
  // foreign site's address.
  const char* body;
  const char* after_shown;
  const char* redirect;  // "/away" answers 302 to this, when given
  const char* opened;    // what the browser is asked to open, none: nothing
  // Waited for in the shell's log; the newline at its end makes the scheme match in full.
  const char* logged;
};

// GoogleTest finds this by its name and argument type. Without it, a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const Departure& departure, std::ostream* out) {
  *out << departure.name;
}

class WindowDepartures : public WindowRules, public testing::WithParamInterface<Departure> {};

std::string with_foreign(std::string text, const std::string& foreign) {
  for (auto at = text.find("{foreign}"); at != std::string::npos; at = text.find("{foreign}"))
    text.replace(at, 9, foreign);
  return text;
}

TEST_P(WindowDepartures, TheWindowsPageStaysAndAForeignAddressOpensOnceInTheBrowser) {
  const Departure& c = GetParam();
  // The cases hold only the marker, since the foreign site's port is not known until the fixture
  // is up.
  nlohmann::json serve = {{"pages",
                           {{"/", service_page(with_foreign(c.body, foreign()),
                                               with_foreign(c.after_shown, foreign()))}}}};
  if (c.redirect != nullptr) serve["redirects"] = {{"/away", with_foreign(c.redirect, foreign())}};
  auto shell = launch(serve);
  auto window = x_.wait_for("OSTRIN", kShown);
  ASSERT_TRUE(window) << shell->err();
  // Proves that the service's page was up before it tried to leave; otherwise a window that never
  // got that far could look like one that stayed.
  ASSERT_TRUE(wait_for_text(platform_log(), "GET /report?shown\n", kShown))
      << read_file(platform_log());
  ASSERT_TRUE(wait_for_text(log(), c.logged, kShown)) << read_file(log());
  if (c.opened != nullptr) {
    const std::string address = with_foreign(c.opened, foreign());
    // The browser is a separate process, so its line may come later than the shell's log line.
    ASSERT_TRUE(wait_until([&] { return !opened_lines().empty(); }, kShown)) << read_file(log());
    EXPECT_EQ(opened_lines(), std::vector<std::string>{address});
  }
  EXPECT_TRUE(service_shown(*window)) << read_file(log());
  // The newline after the slash keeps "GET /report?shown" and "GET /away" out of the count.
  EXPECT_EQ(count_text(platform_log(), "GET /\n"), 1u);  // not loaded again
  // The counts below are taken after the shell has ended, so a late request or a second opening is
  // caught as well.
  close_and_expect_clean_end(x_, *shell, *window);
  // Nothing of the window reached the foreign site; one opening, once.
  EXPECT_EQ(foreign_.requests(), std::vector<std::string>{});
  EXPECT_EQ(count_text(log(), "nav.external"), c.opened != nullptr ? 1u : 0u) << read_file(log());
  EXPECT_EQ(opened_lines().size(), c.opened != nullptr ? 1u : 0u);
}

// The form case sends its field as a query, hence "form?q=3". about_blank is the one case with
// nothing to open: it is refused with a warning, and the page still has to stay.
INSTANTIATE_TEST_SUITE_P(
    Departures, WindowDepartures,
    testing::Values(
        Departure{"script", "", "location.href = \"{foreign}script?once=1\";", nullptr,
                  "{foreign}script?once=1", "INFO ostrin::window nav.external scheme=http\n"},
        Departure{"server_redirect", "", "location.href = \"/away\";", "{foreign}login?once=2",
                  "{foreign}login?once=2", "INFO ostrin::window nav.external scheme=http\n"},
        Departure{"meta_refresh", "<meta http-equiv=\"refresh\" content=\"0; url={foreign}meta\">",
                  "", nullptr, "{foreign}meta", "INFO ostrin::window nav.external scheme=http\n"},
        Departure{"form", "<form action=\"{foreign}form\"><input name=\"q\" value=\"3\"></form>",
                  "document.forms[0].submit();", nullptr, "{foreign}form?q=3",
                  "INFO ostrin::window nav.external scheme=http\n"},
        Departure{"mail", "", "location.href = \"mailto:team@example.com\";", nullptr,
                  "mailto:team@example.com", "INFO ostrin::window nav.external scheme=mailto\n"},
        Departure{"about_blank", "", "location.href = \"about:blank\";", nullptr, nullptr,
                  "WARN ostrin::window nav.denied scheme=about\n"}),
    [](const testing::TestParamInfo<Departure>& info) { return std::string(info.param.name); });

TEST_F(WindowRules, AForeignFrameLoadsInThePageAndOpensNothing) {
  // The frame loads, is sent elsewhere on its site, and a script asks for a window without
  // the user's click.
  auto shell = launch({{"pages",
                        {{"/", service_page("<iframe src=\"" + foreign() + "framed\"></iframe>",
                                            "const frame = document.querySelector(\"iframe\");"
                                            "frame.onload = () => fetch(\"/report?framed-again\");"
                                            "frames[0].location = \"" +
                                                foreign() +
                                                "framed-again\";"
                                                "window.open(\"" +
                                                foreign() + "popup\");")}}}});
  auto window = x_.wait_for("OSTRIN", kShown);
  ASSERT_TRUE(window) << shell->err();
  // after_shown runs after the page's load event, which waits for the frame's first load. The
  // handler set there therefore reports the second address, not the first.
  ASSERT_TRUE(wait_for_text(platform_log(), "GET /report?framed-again\n", kShown))
      << read_file(platform_log());
  EXPECT_TRUE(service_shown(*window));
  close_and_expect_clean_end(x_, *shell, *window);
  // Read after the end, so the missing popup is not just one that had yet to arrive.
  const auto reached = foreign_.requests();
  EXPECT_THAT(reached, testing::Contains("GET /framed HTTP/1.1"));
  EXPECT_THAT(reached, testing::Contains("GET /framed-again HTTP/1.1"));
  EXPECT_THAT(reached, testing::Not(testing::Contains("GET /popup HTTP/1.1")));
  EXPECT_EQ(count_text(log(), "nav.external"), 0u) << read_file(log());
  EXPECT_EQ(count_text(log(), "nav.denied"), 0u) << read_file(log());
  EXPECT_FALSE(std::filesystem::exists(opened()));
}

TEST_F(WindowRules, WithoutItsRulesTheWindowsPageIsStillRefusedAtItsResponse) {
  // No cache folder to compile the rules into: the window's page leaves only at its response,
  // after its request went out, and the window keeps the service all the same.
  write_file(dir_ / "not-a-folder", "");
  // The cache home is an ordinary file, so no folder can be made beneath it.
  auto shell = launch(
      {{"pages", {{"/", service_page("", "location.href = \"" + foreign() + "script?once=4\";")}}}},
      {"XDG_CACHE_HOME=" + (dir_ / "not-a-folder").string()});
  auto window = x_.wait_for("OSTRIN", kShown);
  ASSERT_TRUE(window) << shell->err();
  EXPECT_TRUE(wait_for_text(log(), "WARN ostrin::window window.rules_failed error=", kShown))
      << read_file(log());
  ASSERT_TRUE(wait_for_text(log(), "INFO ostrin::window nav.external scheme=http\n", kShown))
      << read_file(log());
  ASSERT_TRUE(wait_until([&] { return !opened_lines().empty(); }, kShown));
  EXPECT_EQ(opened_lines(), std::vector<std::string>{foreign() + "script?once=4"});
  EXPECT_TRUE(service_shown(*window)) << read_file(log());
  close_and_expect_clean_end(x_, *shell, *window);
  // The test browser only notes addresses, so this single request came from the window itself.
  // With the rules in place, WindowDepartures expects none.
  EXPECT_EQ(foreign_.requests(), std::vector<std::string>{"GET /script?once=4 HTTP/1.1"});
  EXPECT_EQ(count_text(log(), "nav.external"), 1u) << read_file(log());
}

}  // namespace
}  // namespace ostrin::test
