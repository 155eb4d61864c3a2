#include "window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "support/fake_host.h"
#include "support/recorded_page.h"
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
constexpr auto kWindow = NavigationTarget::Window;
constexpr auto kFrame = NavigationTarget::Frame;
constexpr auto kEither = NavigationTarget::Unknown;   // WebKit cannot tell
constexpr auto kClicked = NavigationTarget::Clicked;  // either, on the user's click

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
  EXPECT_EQ(nav.decide(kService, kEither), Load);
  EXPECT_THAT(test::unstamped(log.lines()),
              ElementsAre("INFO ostrin::window nav.allow scheme=http host=127.0.0.1"));
  // From then on the window follows what the shell shows.
  nav.show_splash();
  EXPECT_THAT(host.navigations(), ElementsAre(kSplash));
}

TEST_F(NavigationTest, ASplashLoadOvertakenByTheServiceIsDroppedWithoutAWarning) {
  test::LogTail log;
  nav_.show_service(url(kService));  // before the view decided on the splash it asked for
  EXPECT_EQ(nav_.decide(kSplash, kEither), Ignore);
  EXPECT_EQ(nav_.decide(kService, kEither), Load);
  // Only that one load: the splash is refused as ever afterwards.
  EXPECT_EQ(nav_.decide(kSplash, kEither), Ignore);
  EXPECT_THAT(test::unstamped(log.lines()),
              ElementsAre("INFO ostrin::window nav.skipped scheme=ostrin",
                          "INFO ostrin::window nav.allow scheme=http host=127.0.0.1",
                          "WARN ostrin::window nav.denied scheme=ostrin"));
  EXPECT_THAT(host_.navigations(), ElementsAre(kService));
}

TEST_F(NavigationTest, SplashIsAdmittedOncePerShowSplash) {
  test::LogTail log;
  EXPECT_EQ(nav_.decide(kSplash, kEither), Load);  // the first load
  EXPECT_EQ(nav_.decide(kSplash, kEither), Ignore);
  EXPECT_EQ(nav_.decide("ostrin://localhost/other.html", kEither), Ignore);
  EXPECT_THAT(test::unstamped(log.lines()),
              ElementsAre("INFO ostrin::window nav.allow scheme=ostrin host=localhost",
                          "WARN ostrin::window nav.denied scheme=ostrin",
                          "WARN ostrin::window nav.denied scheme=ostrin"));
  nav_.show_splash();
  EXPECT_THAT(host_.navigations(), ElementsAre(kSplash));
  EXPECT_EQ(nav_.decide(kSplash, kEither), Load);
  EXPECT_EQ(nav_.decide(kSplash, kEither), Ignore);
}

TEST_F(NavigationTest, TheWindowsPageStaysOnTheServiceAndItsFramesOpenNothingOutside) {
  nav_.decide(kSplash, kEither);
  auto page = std::make_shared<test::RecordedPage>();
  splash_.attach(page);
  nav_.show_service(url(kService));
  EXPECT_THAT(host_.navigations(), ElementsAre(kService));
  splash_.set_status("after");  // the channel was detached
  EXPECT_EQ(page->events().size(), 1u);

  // The window's own page (a click, a script, a form, a meta refresh or a server redirect
  // alike), a frame in it, either of them when WebKit cannot tell, and either on the
  // user's own click: a web or mail link then opens outside before anything loads.
  enum Result { Allow, External, Frame, Denied };
  const struct {
    const char* url;
    const char* scheme;  // as logged
    Result window, frame, either, clicked;
  } cases[] = {
      {"http://127.0.0.1:8123/chat/1?x=2#y", "http", Allow, Allow, Allow, Allow},
      {"HTTP://127.0.0.1:8123/", "http", Allow, Allow, Allow, Allow},
      {"http://127.0.0.1:8124/", "http", External, Frame, Frame, External},
      {"http://localhost:8123/", "http", External, Frame, Frame, External},
      {"http://127.0.0.1:8123@example.com/", "http", External, Frame, Frame, External},
      {"https://127.0.0.1:8123/", "https", External, Frame, Frame, External},
      {"HTTPS://Example.COM/docs", "https", External, Frame, Frame, External},
      {"mailto:team@example.com", "mailto", External, Denied, Frame, External},
      {"about:blank", "about", Denied, Frame, Frame, Frame},
      {"about:srcdoc", "about", Denied, Frame, Frame, Frame},
      {"data:text/html,<b>x</b>", "data", Denied, Frame, Frame, Frame},
      {"blob:http://127.0.0.1:8123/5b1e", "blob", Denied, Frame, Frame, Frame},
      {"blob:http://127.0.0.1:8124/5b1e", "blob", Denied, Denied, Denied, Denied},
      {"about:config", "about", Denied, Denied, Denied, Denied},
      {"file:///etc/passwd", "file", Denied, Denied, Denied, Denied},
      {"javascript:alert(1)", "javascript", Denied, Denied, Denied, Denied},
      {"ostrin://localhost/index.html", "ostrin", Denied, Denied, Denied, Denied},
      {"not a url", "-", Denied, Denied, Denied, Denied},
  };
  const auto verdict = [](Result result) {
    return result == Allow ? Load : result == Frame ? FrameOnly : Ignore;
  };
  const auto logged = [](Result result, const std::string& scheme) -> std::vector<std::string> {
    switch (result) {
      case Allow:
        return {"INFO ostrin::window nav.allow scheme=http host=127.0.0.1"};
      case External:
        return {"INFO ostrin::window nav.external scheme=" + scheme};
      case Frame:
        return {};  // a frame loads it, or the window refuses it later
      case Denied:
        return {"WARN ostrin::window nav.denied scheme=" + scheme};
    }
    return {};
  };
  for (const auto& c : cases) {
    for (const auto& [target, result] :
         {std::pair{kWindow, c.window}, std::pair{kFrame, c.frame}, std::pair{kEither, c.either},
          std::pair{kClicked, c.clicked}}) {
      test::LogTail log;
      const std::size_t opened = host_.opened().size();
      EXPECT_EQ(nav_.decide(c.url, target), verdict(result))
          << c.url << " target=" << static_cast<int>(target);
      EXPECT_EQ(host_.opened().size(), opened + (result == External ? 1 : 0)) << c.url;
      if (result == External) {
        EXPECT_EQ(host_.opened().back(), c.url);
      }
      EXPECT_EQ(test::unstamped(log.lines()), logged(result, c.scheme))
          << c.url << " target=" << static_cast<int>(target);
    }
  }

  // Back on the splash page, the old service's origin is external too.
  nav_.show_splash();
  EXPECT_EQ(nav_.decide(kSplash, kEither), Load);
  EXPECT_EQ(nav_.decide("http://127.0.0.1:8123/", kWindow), Ignore);
  EXPECT_EQ(host_.opened().back(), "http://127.0.0.1:8123/");
}

TEST_F(NavigationTest, TheWindowsOwnPageShowsOnlyTheShownOrigins) {
  // What the window's page is about to become: a response, a load WebKit stopped before
  // its request left, a failed load, or a page without a response.
  nav_.show_service(url(kService));
  const struct {
    const char* url;
    bool shown, opened;
    const char* log;  // none: nothing logged
  } cases[] = {
      {"http://127.0.0.1:8123/chat", true, false, nullptr},
      {"ostrin://localhost/index.html", true, false, nullptr},
      {"http://127.0.0.1:8124/", false, true, "INFO ostrin::window nav.external scheme=http"},
      {"https://example.com/login?once=1", false, true,
       "INFO ostrin::window nav.external scheme=https"},
      {"mailto:a@example.com", false, true, "INFO ostrin::window nav.external scheme=mailto"},
      {"data:text/html,<b>x</b>", false, false, "WARN ostrin::window nav.denied scheme=data"},
      {"blob:http://127.0.0.1:8123/5b1e", false, false,
       "WARN ostrin::window nav.denied scheme=blob"},
      {"about:blank", false, false, "WARN ostrin::window nav.denied scheme=about"},
      {"about:srcdoc", false, false, "WARN ostrin::window nav.denied scheme=about"},
  };
  for (const auto& c : cases) {
    test::LogTail log;
    const std::size_t opened = host_.opened().size();
    EXPECT_EQ(nav_.window_may_show(c.url), c.shown) << c.url;
    EXPECT_EQ(host_.opened().size(), opened + (c.opened ? 1 : 0)) << c.url;
    if (c.log == nullptr)
      EXPECT_THAT(log.lines(), IsEmpty()) << c.url;
    else
      EXPECT_THAT(test::unstamped(log.lines()), ElementsAre(c.log)) << c.url;
  }
}

TEST_F(NavigationTest, NoSecondWindowEver) {
  // WebKit asks only for what the user clicked: a script's window.open without one is
  // blocked before it asks.
  nav_.show_service(url(kService));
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
    nav_.decide_new_window(c.url);
    EXPECT_EQ(host_.opened().size(), opened + (c.opened ? 1 : 0)) << c.url;
    EXPECT_THAT(test::unstamped(log.lines()), ElementsAre(c.log)) << c.url;
  }
}

TEST_F(NavigationTest, FailuresAreLoggedAndAMissingWindowIsLeftAlone) {
  test::LogTail log;
  host_.open_error = "no handler for mailto";
  EXPECT_EQ(nav_.decide("mailto:a@example.com", kWindow), Ignore);
  EXPECT_THAT(log.matching("open_failed"), IsEmpty());  // the answer comes later
  host_.run_posted();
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

TEST_F(NavigationTest, ADeadWebProcessReloadsWhatTheWindowShouldShowAFewTimes) {
  test::LogTail log;
  nav_.decide(kSplash, kEither);  // the first load used the admission
  nav_.web_process_ended("crashed");
  EXPECT_THAT(host_.navigations(), ElementsAre(kSplash));
  EXPECT_EQ(nav_.decide(kSplash, kEither), Load);  // re-admitted for the reload

  nav_.show_service(url(kService));
  for (unsigned i = 0; i < Navigation::kReloads + 1; ++i)
    nav_.web_process_ended("exceeded_memory_limit");
  EXPECT_THAT(host_.navigations(), ElementsAre(kSplash, kService, kService, kService, kService));
  EXPECT_EQ(nav_.decide(kSplash, kEither), Ignore);  // the service's reloads admit no startup page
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
  nav_.decide(kSplash, kEither);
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
  const std::filesystem::path resume(u8"r\u00e9sum\u00e9.pdf");
  test::write_file(folder / resume, "");
  const struct {
    std::optional<std::filesystem::path> proposed;
    std::filesystem::path chosen;
  } cases[] = {
      {"/tmp/x/report.pdf", "report (2).pdf"},
      {"data", "data (1)"},
      {"/tmp/x/..", "download (1)"},
      {std::nullopt, "download (1)"},
      {"/tmp/x/", "download (1)"},
      {"/tmp/x/report.tar.gz", "report.tar.gz"},
      {".profile", ".profile (1)"},
      {u8"\u65e5\u62a5.txt", u8"\u65e5\u62a5.txt"},
      {resume, u8"r\u00e9sum\u00e9 (1).pdf"},
#ifndef _WIN32
      {"bad\xff.bin", "download (1)"},  // a name that is not UTF-8: only POSIX has them
#endif
  };
  for (const auto& c : cases)
    EXPECT_EQ(free_download_path(folder.path(), c.proposed), folder / c.chosen)
        << c.proposed.value_or("(none)");
  test::write_file(folder / "report.tar.gz", "");
  EXPECT_EQ(free_download_path(folder.path(), "report.tar.gz"), folder / "report.tar (1).gz");
}

TEST(DownloadName, ALinkThatPointsNowhereTakesItsName) {
  test::TempDir folder;
  std::filesystem::create_symlink(folder / "nowhere", folder / "link.txt");
  EXPECT_EQ(free_download_path(folder.path(), "link.txt"), folder / "link (1).txt");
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
  downloads.finished("http://127.0.0.1:8123/a.pdf", "/webkit/says/a.pdf", true);
  EXPECT_THAT(host.revealed(), ElementsAre(folder / "a.pdf"));

  downloads.requested("http://127.0.0.1:8123/b", "b");
  downloads.finished("http://127.0.0.1:8123/b", std::nullopt, false);
  host.reveal_error = "no file manager";
  downloads.finished("http://127.0.0.1:8123/c", "/webkit/c", true);  // not recorded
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
