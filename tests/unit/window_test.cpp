#include "window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "support/fake_host.h"
#include "support/platform.h"
#include "support/support.h"

namespace ostrin {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

const char* kSplash = "ostrin://localhost/index.html";
const char* kService = "http://127.0.0.1:8123/";
constexpr auto Load = NavigationVerdict::Load;
constexpr auto FrameOnly = NavigationVerdict::FrameOnly;
constexpr auto Ignore = NavigationVerdict::Ignore;

boost::urls::url url(const char* text) {
  return boost::urls::url(boost::urls::parse_uri(text).value());
}

class NavigationTest : public testing::Test {
 protected:
  // The window is up and about to load its first page.
  NavigationTest() { EXPECT_EQ(nav_.first_page(), kSplash); }

  test::FakeHost host_;
  Runtime rt_{1};
  Splash splash_{rt_};
  Navigation nav_{host_, splash_, url(kSplash)};
};

TEST(NavigationFirstPage, AServiceShownBeforeTheWindowLoadsIsItsFirstPageWithoutTheSplash) {
  test::FakeHost host;
  Runtime rt{1};
  Splash splash{rt};
  Navigation nav{host, splash, url(kSplash)};
  test::LogTail log;
  nav.show_service(url(kService));
  EXPECT_THAT(host.navigations(), IsEmpty()) << "the window loads no page yet";
  EXPECT_EQ(nav.first_page(), kService);
  EXPECT_EQ(nav.decide(kService, false), Load);
  EXPECT_THAT(test::unstamped(log.lines()),
              ElementsAre("INFO ostrin::window nav.allow scheme=http host=127.0.0.1"));
  // From then on the window follows what the shell shows.
  nav.show_splash();
  EXPECT_THAT(host.navigations(), ElementsAre(kSplash));
}

TEST_F(NavigationTest, ASplashLoadOvertakenByTheServiceIsDroppedWithoutAWarning) {
  test::LogTail log;
  nav_.show_service(url(kService));  // before the view decided on the splash it asked for
  EXPECT_EQ(nav_.decide(kSplash, false), Ignore);
  EXPECT_EQ(nav_.decide(kService, false), Load);
  // Only that one load: the splash is refused as ever afterwards.
  EXPECT_EQ(nav_.decide(kSplash, false), Ignore);
  EXPECT_THAT(test::unstamped(log.lines()),
              ElementsAre("INFO ostrin::window nav.skipped scheme=ostrin",
                          "INFO ostrin::window nav.allow scheme=http host=127.0.0.1",
                          "WARN ostrin::window nav.denied scheme=ostrin"));
  EXPECT_THAT(host_.navigations(), ElementsAre(kService));
}

TEST_F(NavigationTest, SplashIsAdmittedOncePerShowSplash) {
  test::LogTail log;
  EXPECT_EQ(nav_.decide(kSplash, false), Load);  // the first load
  EXPECT_EQ(nav_.decide(kSplash, false), Ignore);
  EXPECT_EQ(nav_.decide("ostrin://localhost/other.html", true), Ignore);
  EXPECT_THAT(test::unstamped(log.lines()),
              ElementsAre("INFO ostrin::window nav.allow scheme=ostrin host=localhost",
                          "WARN ostrin::window nav.denied scheme=ostrin",
                          "WARN ostrin::window nav.denied scheme=ostrin"));
  nav_.show_splash();
  EXPECT_THAT(host_.navigations(), ElementsAre(kSplash));
  EXPECT_EQ(nav_.decide(kSplash, false), Load);
  EXPECT_EQ(nav_.decide(kSplash, false), Ignore);
}

TEST_F(NavigationTest, StaysOnTheServiceAndHandsLinksTheUserFollowedToTheSystem) {
  nav_.decide(kSplash, false);
  auto page = std::make_shared<test::RecordedPage>();
  splash_.attach(page);
  nav_.show_service(url(kService));
  EXPECT_THAT(host_.navigations(), ElementsAre(kService));
  splash_.set_status("after");  // the channel was detached
  EXPECT_EQ(page->events().size(), 1u);

  // With the user's gesture, and without: a script, a redirect or a frame of the page.
  enum Result { Allow, External, Frame, Denied };
  const char* const allowed = "INFO ostrin::window nav.allow scheme=http host=127.0.0.1";
  const struct {
    const char* url;
    Result clicked, scripted;
    const char* clicked_log;
    const char* scripted_log;  // none: nothing logged
  } cases[] = {
      {"http://127.0.0.1:8123/chat/1?x=2#y", Allow, Allow, allowed, allowed},
      {"HTTP://127.0.0.1:8123/", Allow, Allow, allowed, allowed},
      {"http://127.0.0.1:8124/", External, Frame, "INFO ostrin::window nav.external scheme=http",
       nullptr},
      {"http://localhost:8123/", External, Frame, "INFO ostrin::window nav.external scheme=http",
       nullptr},
      {"http://127.0.0.1:8123@example.com/", External, Frame,
       "INFO ostrin::window nav.external scheme=http", nullptr},
      {"https://127.0.0.1:8123/", External, Frame, "INFO ostrin::window nav.external scheme=https",
       nullptr},
      {"HTTPS://Example.COM/docs", External, Frame, "INFO ostrin::window nav.external scheme=https",
       nullptr},
      {"mailto:team@example.com", External, Denied,
       "INFO ostrin::window nav.external scheme=mailto",
       "WARN ostrin::window nav.denied scheme=mailto"},
      {"about:blank", Frame, Frame, nullptr, nullptr},
      {"about:srcdoc", Frame, Frame, nullptr, nullptr},
      {"data:text/html,<b>x</b>", Frame, Frame, nullptr, nullptr},
      {"blob:http://127.0.0.1:8123/5b1e", Frame, Frame, nullptr, nullptr},
      {"blob:http://127.0.0.1:8124/5b1e", Denied, Denied,
       "WARN ostrin::window nav.denied scheme=blob", "WARN ostrin::window nav.denied scheme=blob"},
      {"about:config", Denied, Denied, "WARN ostrin::window nav.denied scheme=about",
       "WARN ostrin::window nav.denied scheme=about"},
      {"file:///etc/passwd", Denied, Denied, "WARN ostrin::window nav.denied scheme=file",
       "WARN ostrin::window nav.denied scheme=file"},
      {"javascript:alert(1)", Denied, Denied, "WARN ostrin::window nav.denied scheme=javascript",
       "WARN ostrin::window nav.denied scheme=javascript"},
      {"ostrin://localhost/index.html", Denied, Denied,
       "WARN ostrin::window nav.denied scheme=ostrin",
       "WARN ostrin::window nav.denied scheme=ostrin"},
      {"not a url", Denied, Denied, "WARN ostrin::window nav.denied scheme=-",
       "WARN ostrin::window nav.denied scheme=-"},
  };
  const auto verdict = [](Result result) {
    return result == Allow ? Load : result == Frame ? FrameOnly : Ignore;
  };
  for (const auto& c : cases) {
    for (const bool gesture : {true, false}) {
      const Result result = gesture ? c.clicked : c.scripted;
      const char* expected_log = gesture ? c.clicked_log : c.scripted_log;
      test::LogTail log;
      const std::size_t opened = host_.opened().size();
      EXPECT_EQ(nav_.decide(c.url, gesture), verdict(result)) << c.url << " gesture=" << gesture;
      EXPECT_EQ(host_.opened().size(), opened + (result == External ? 1 : 0)) << c.url;
      if (expected_log == nullptr)
        EXPECT_THAT(log.lines(), IsEmpty()) << c.url;
      else
        EXPECT_THAT(test::unstamped(log.lines()), ElementsAre(expected_log)) << c.url;
    }
  }

  // Back on the splash page, the old service's origin is external too.
  nav_.show_splash();
  EXPECT_EQ(nav_.decide(kSplash, false), Load);
  EXPECT_EQ(nav_.decide("http://127.0.0.1:8123/", true), Ignore);
  EXPECT_EQ(host_.opened().back(), "http://127.0.0.1:8123/");
}

TEST_F(NavigationTest, TheWindowsOwnPageShowsOnlyTheShownOrigins) {
  nav_.show_service(url(kService));
  test::LogTail log;
  const struct {
    const char* url;
    bool shown;
  } cases[] = {
      {"http://127.0.0.1:8123/chat", true},
      {"ostrin://localhost/index.html", true},
      {"http://127.0.0.1:8124/", false},
      {"https://example.com/", false},
      {"data:text/html,<b>x</b>", false},
      {"blob:http://127.0.0.1:8123/5b1e", false},
      {"about:blank", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nav_.may_show(c.url), c.shown) << c.url;
  EXPECT_THAT(test::unstamped(log.lines()),
              ElementsAre("WARN ostrin::window nav.denied scheme=http",
                          "WARN ostrin::window nav.denied scheme=https",
                          "WARN ostrin::window nav.denied scheme=data",
                          "WARN ostrin::window nav.denied scheme=blob",
                          "WARN ostrin::window nav.denied scheme=about"));
}

TEST_F(NavigationTest, NoSecondWindowEver) {
  nav_.show_service(url(kService));
  {
    test::LogTail log;  // without the user's click: a script's window.open
    nav_.decide_new_window("https://example.com/", false);
    EXPECT_THAT(host_.opened(), IsEmpty());
    EXPECT_THAT(test::unstamped(log.lines()),
                ElementsAre("WARN ostrin::window nav.denied scheme=https"));
  }
  const struct {
    const char* url;
    bool opened;
    const char* log;
  } cases[] = {
      {"http://127.0.0.1:8123/report", true, "INFO ostrin::window nav.external scheme=http"},
      {"https://example.com/", true, "INFO ostrin::window nav.external scheme=https"},
      {"mailto:a@example.com", true, "INFO ostrin::window nav.external scheme=mailto"},
      {"ostrin://localhost/index.html", false, "WARN ostrin::window nav.denied scheme=ostrin"},
      {"file:///tmp/x", false, "WARN ostrin::window nav.denied scheme=file"},
      {"about:blank", false, "WARN ostrin::window nav.denied scheme=about"},
  };
  for (const auto& c : cases) {
    test::LogTail log;
    const std::size_t opened = host_.opened().size();
    nav_.decide_new_window(c.url, true);
    EXPECT_EQ(host_.opened().size(), opened + (c.opened ? 1 : 0)) << c.url;
    EXPECT_THAT(test::unstamped(log.lines()), ElementsAre(c.log)) << c.url;
  }
}

TEST_F(NavigationTest, FailuresAreLoggedAndAMissingWindowIsLeftAlone) {
  test::LogTail log;
  host_.open_error = "no handler for mailto";
  EXPECT_EQ(nav_.decide("mailto:a@example.com", true), Ignore);
  host_.navigate_error = "the view is gone";
  nav_.show_splash();
  host_.window = false;
  nav_.show_service(url(kService));
  nav_.page_loaded(PageLoad::Finished, kSplash);
  nav_.page_loaded(PageLoad::Started, "about:blank");
  EXPECT_THAT(
      test::unstamped(log.lines()),
      ElementsAre("INFO ostrin::window nav.external scheme=mailto",
                  "WARN ostrin::window nav.open_failed scheme=mailto error=no handler for mailto",
                  "WARN ostrin::window window.navigate_failed error=the view is gone",
                  "INFO ostrin::window window.page_load event=Finished origin=ostrin://localhost",
                  "INFO ostrin::window window.page_load event=Started origin=about://-"));
  EXPECT_THAT(host_.navigations(), IsEmpty());
}

TEST_F(NavigationTest, ADeadWebEngineReloadsWhatTheWindowShouldShowAFewTimes) {
  test::LogTail log;
  nav_.decide(kSplash, false);  // the first load used the admission
  nav_.web_process_ended("crashed");
  EXPECT_THAT(host_.navigations(), ElementsAre(kSplash));
  EXPECT_EQ(nav_.decide(kSplash, false), Load);  // re-admitted for the reload

  nav_.show_service(url(kService));
  for (unsigned i = 0; i < Navigation::kReloads + 1; ++i)
    nav_.web_process_ended("exceeded_memory_limit");
  EXPECT_THAT(host_.navigations(), ElementsAre(kSplash, kService, kService, kService, kService));
  EXPECT_EQ(nav_.decide(kSplash, false), Ignore);  // the service's reloads admit no startup page
  EXPECT_THAT(test::unstamped(log.matching("web_process_ended")),
              ElementsAre("WARN ostrin::window window.web_process_ended reason=crashed reload=1",
                          "WARN ostrin::window window.web_process_ended "
                          "reason=exceeded_memory_limit reload=1",
                          "WARN ostrin::window window.web_process_ended "
                          "reason=exceeded_memory_limit reload=2",
                          "WARN ostrin::window window.web_process_ended "
                          "reason=exceeded_memory_limit reload=3",
                          "WARN ostrin::window window.web_process_ended "
                          "reason=exceeded_memory_limit reload=given_up"));

  nav_.show_splash();  // a page the shell shows starts the count again
  nav_.decide(kSplash, false);
  nav_.web_process_ended("crashed");
  EXPECT_EQ(host_.navigations().back(), kSplash);
  EXPECT_EQ(host_.navigations().size(), 6u + 1u);
}

TEST(Origin, OfAUrl) {
  const struct {
    const char* url;
    std::optional<Origin> origin;
  } cases[] = {
      {"http://127.0.0.1:8123/x", Origin{"http", "127.0.0.1", 8123}},
      {"HTTP://EXAMPLE.com/", Origin{"http", "example.com", 80}},
      {"https://example.com:443/", Origin{"https", "example.com", 443}},
      {"https://example.com/", Origin{"https", "example.com", 443}},
      {"ostrin://localhost/index.html", Origin{"ostrin", "localhost", 0}},
      {"http://u:p@h.example:81/", Origin{"http", "h.example", 81}},
      {"http://h.example:99999/", std::nullopt},
      {"mailto:a@b.c", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"data:,x", std::nullopt},
      {"/relative", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

TEST(DownloadName, FirstFreeNameInTheFolder) {
  test::TempDir folder;
  for (const char* taken : {"report.pdf", "report (1).pdf", "data", "download", ".profile"})
    test::write_file(folder / taken, "");
  const struct {
    std::optional<std::filesystem::path> proposed;
    const char* chosen;
  } cases[] = {
      {"/tmp/x/report.pdf", "report (2).pdf"},
      {"data", "data (1)"},
      {"/tmp/x/..", "download (1)"},
      {std::nullopt, "download (1)"},
      {"/tmp/x/", "download (1)"},
      {"/tmp/x/report.tar.gz", "report.tar.gz"},
      {".profile", ".profile (1)"},
      {"bad\xff.bin", "download (1)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(free_download_path(folder.path(), c.proposed), folder / c.chosen)
        << c.proposed.value_or("(none)");
  test::write_file(folder / "report.tar.gz", "");
  EXPECT_EQ(free_download_path(folder.path(), "report.tar.gz"), folder / "report.tar (1).gz");
}

TEST(DownloadHandler, SavesInDownloadsAndRevealsWhatFinished) {
  test::TempDir folder;
  test::FakeHost host;
  bool has_folder = true;
  Downloads downloads(host, [&]() -> std::optional<std::filesystem::path> {
    if (!has_folder) return std::nullopt;
    return folder.path();
  });
  test::LogTail log;
  EXPECT_EQ(downloads.requested("http://127.0.0.1:8123/a.pdf", "/proposed/a.pdf"),
            folder / "a.pdf");
  downloads.finished("http://127.0.0.1:8123/a.pdf", "/engine/says/a.pdf", true);
  EXPECT_THAT(host.revealed(), ElementsAre(folder / "a.pdf"));

  downloads.requested("http://127.0.0.1:8123/b", "b");
  downloads.finished("http://127.0.0.1:8123/b", std::nullopt, false);
  host.reveal_error = "no file manager";
  downloads.finished("http://127.0.0.1:8123/c", "/engine/c", true);  // not recorded
  host.run_posted();                                                 // the answers come later
  has_folder = false;
  EXPECT_EQ(downloads.requested("http://127.0.0.1:8123/d", "d"), std::nullopt);
  EXPECT_THAT(test::unstamped(log.lines()),
              ElementsAre("INFO ostrin::window download.start file=a.pdf",
                          "INFO ostrin::window download.start file=b",
                          "WARN ostrin::window download.finished success=false",
                          "WARN ostrin::window download.reveal_failed error=no file manager",
                          "WARN ostrin::window download.no_folder"));
  EXPECT_THAT(host.revealed(), ElementsAre(folder / "a.pdf"));
}

}  // namespace
}  // namespace ostrin
