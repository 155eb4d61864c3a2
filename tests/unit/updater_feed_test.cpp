/*
 * Covers the decisions an update rests on before anything is downloaded: turning the feed's JSON
 * into a Feed or a precise error, matching the version in a signature's comment with the release,
 * and choosing the feed address, key and target from the build. The first two are given plain
 * strings and report failure as text, which the tables compare in full. The settings alone depend
 * on the environment and on how the program was built.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "build_config.h"
#include "facility/updater.h"
#include "support/dist.h"

namespace ostrin::updater {
namespace {

TEST(UpdaterFeed, ReadsTheMembersItKnowsAndSkipsTheRest) {
  // The nested "version" of 7 and the "platforms" array inside "extra" would have the wrong types
  // at the top level; they pass because an unknown member is skipped with all it contains.
  const auto feed = parse_feed(R"({
    "version": "1.9.1", "notes": "fixes", "pub_date": "2026-12-01T10:00:00Z",
    "extra": {"version": 7, "platforms": [1, {"a": null}]},
    "platforms": {
      "linux-x86_64": {"url": "https://h/x.tar.gz", "signature": "c2ln", "size": 12},
      "linux-aarch64": {"url": "https://h/a.tar.gz", "signature": "YQ==", "more": {"x": [2]}}
    }})");
  ASSERT_TRUE(feed) << feed.error();
  // Signatures stay the text the feed gave; parsing does not decode them.
  EXPECT_EQ(*feed, (Feed{"1.9.1",
                         "fixes",
                         "2026-12-01T10:00:00Z",
                         {{"linux-x86_64", {"https://h/x.tar.gz", "c2ln"}},
                          {"linux-aarch64", {"https://h/a.tar.gz", "YQ=="}}}}));

  // A null member and an absent one, here notes and pub_date, both end as nullopt, and a feed with
  // no platforms is still valid.
  const auto bare = parse_feed(R"({"version":"2.0.0","notes":null,"platforms":{}})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(*bare, (Feed{"2.0.0", std::nullopt, std::nullopt, {}}));
}

// Errors name the full path of the member at fault. The second "t" is an empty object, yet the
// error is the duplicate and not its missing url, so repeats are caught first. In the last case
// the feed closes at column 34 and the stray x stands at column 36, the column reported.
TEST(UpdaterFeed, RefusesBadFeedsWithWhatIsWrong) {
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {"[]", "invalid type: a sequence, expected an object"},
      {"\"1.9.1\"", "invalid type: a string, expected an object"},
      {R"({"platforms":{}})", "missing member `version`"},
      {R"({"version":"1.9.1"})", "missing member `platforms`"},
      {R"({"version":1.91,"platforms":{}})",
       "invalid type: a number, expected a string for `version`"},
      {R"({"version":"1.9.1","notes":[],"platforms":{}})",
       "invalid type: a sequence, expected a string for `notes`"},
      {R"({"version":"1.9.1","platforms":[]})",
       "invalid type: a sequence, expected a map for `platforms`"},
      {R"({"version":"1.9.1","platforms":{"linux-x86_64":"https://h/x"}})",
       "invalid type: a string, expected a map for `platforms.linux-x86_64`"},
      {R"({"version":"1.9.1","platforms":{"linux-x86_64":{"url":"u","signature":false}}})",
       "invalid type: a boolean, expected a string for `platforms.linux-x86_64.signature`"},
      {R"({"version":"1.9.1","platforms":{"linux-x86_64":{"url":"u"}}})",
       "missing member `platforms.linux-x86_64.signature`"},
      {R"({"version":"1.9.1","version":"9.9.9","platforms":{}})", "duplicate member `version`"},
      {R"({"version":"1.9.1","platforms":{"t":{"url":"a","signature":"s"},"t":{}}})",
       "duplicate member `platforms.t`"},
      {R"({"version":"1.9.1","platforms":{"t":{"url":"a","url":"b","signature":"s"}}})",
       "duplicate member `platforms.t.url`"},
      {"\xEF\xBB\xBF{}", "unexpected byte-order mark at line 1 column 1"},
      {R"({"version":"1.9.1","platforms":{}} x)",
       "parse error at line 1, column 36: syntax error while parsing value - invalid literal; "
       "last read: '\"platforms\":{}} x'; expected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto feed = parse_feed(c.json);
    ASSERT_FALSE(feed);
    EXPECT_EQ(feed.error(), c.error);
  }
}

// The comment is split at white space, and a word counts only if it starts with exactly "version:"
// and has something after it. The rest of the word is compared whole: 1.9.10 does not pass for
// 1.9.1, and a trailing comma is part of the version. Repeating the same version is fine, but two
// different ones are refused even when the first is right.
TEST(UpdaterFeed, SignedVersionIsAWholeWordNamingTheRelease) {
  struct Case {
    std::string comment;
    std::string error;  // empty: accepted for 1.9.1
  } cases[] = {
      {"version:1.9.1", ""},
      {"timestamp:1765000000\tfile:ostrin.tar.gz\tversion:1.9.1 hashed", ""},
      {"version:1.9.1 version:1.9.1", ""},
      {"", "the signature states no version"},
      {"timestamp:1765000000\tfile:ostrin.tar.gz", "the signature states no version"},
      {"xversion:1.9.1", "the signature states no version"},
      {"Version:1.9.1", "the signature states no version"},
      {"version: 1.9.1", "the signature states no version"},
      {"version:1.9.10", "the signature is for version 1.9.10, not 1.9.1"},
      {"version:1.9.1,", "the signature is for version 1.9.1,, not 1.9.1"},
      {"version:1.9", "the signature is for version 1.9, not 1.9.1"},
      {"version:1.9.1 version:2.0.0", "the signature states two versions, 1.9.1 and 2.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    const auto checked = check_signed_version(c.comment, "1.9.1");
    if (c.error.empty()) {
      // checked.error() is streamed only if the expectation fails, which is the only time there is
      // an error to read.
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

TEST(UpdaterFeed, BuiltInSettingsFollowTheEnvironmentOnlyInABuildForTests) {
  test::ScopedEnv origin("OSTRIN_TEST_DIST_ORIGIN", "https://127.0.0.1:1");
  test::ScopedEnv key("OSTRIN_TEST_UPDATER_PUBKEY", "a2V5");
  test::ScopedEnv dist("CIRRIX_DIST", "https://127.0.0.1:2/fernwork/dist");  // never moves it
  // Has to come after the three variables are set, since it reads the environment when called.
  const Settings settings = builtin_settings();
  // The default build, which the suite runs on, keeps what was built in.
  const bool moved = build::kTestUpdater;
  // The expected values follow the build flag, so the test holds in either kind of build. Only the
  // origin moves, the path after it stays; port 2 in the address would show that CIRRIX_DIST had
  // been used.
  EXPECT_EQ(settings.feed_url, fmt::format("{}/fernwork/dist/desktop/latest.json",
                                           moved ? "https://127.0.0.1:1" : build::kDistOrigin));
  EXPECT_EQ(settings.public_key, moved ? "a2V5" : build::kUpdaterPubkey);
  EXPECT_EQ(settings.target, current_target());
#ifdef _WIN32
  EXPECT_EQ(settings.target, "windows-x86_64");
#else
  EXPECT_TRUE(settings.target == "linux-x86_64" || settings.target == "linux-aarch64");
#endif
}

}  // namespace
}  // namespace ostrin::updater
