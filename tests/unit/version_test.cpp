/*
 * Pins down how version text becomes a Version and back: many spellings are read into one value of
 * three release numbers, a stage and a stage number, and that value is ordered and rendered in
 * fixed forms. Ordering and rendering are tested through parsing, so a parser fault can show up in
 * those tests as well.
 */
#include <gtest/gtest.h>

#include "version.h"

namespace ostrin {
namespace {

Version v(std::uint64_t a, std::uint64_t b, std::uint64_t c, Stage s = Stage::Final,
          std::uint64_t n = 0) {
  return Version{{a, b, c}, s, n};
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the caller goes on with a default Version, so more failures may follow from the same cause.
Version parsed(std::string_view text) {
  auto result = Version::parse(text);
  EXPECT_TRUE(result.has_value()) << text;
  return result.value_or(Version{});
}

// Outer white space, repeated leading v's, leading zeros and whatever follows a + leave no trace
// in the value. The separators around the stage word are optional, and the largest 64-bit number
// still fits.
TEST(VersionParse, AcceptedSpellings) {
  const struct {
    std::vector<std::string_view> inputs;
    Version expected;
  } cases[] = {
      {{"1.9.0", "  1.9.0\t\n", "vv1.9.0", "1.9.0+anything", "1.9.0+++bad..meta", "01.09.00"},
       v(1, 9, 0)},
      {{"1.9.0rc2", "1.9.0-rc.2", "1.9.0.rc2", "1.9.0-rc2", "1.9.0rc.2"}, v(1, 9, 0, Stage::Rc, 2)},
      {{"1.9.0.post1", "1.9.0-post.1", "1.9.0post1"}, v(1, 9, 0, Stage::Post, 1)},
      {{"1.9.0.dev0", "1.9.0-dev.0"}, v(1, 9, 0, Stage::Dev, 0)},
      {{"1.9.0a1", "1.9.0-alpha.1"}, v(1, 9, 0, Stage::Alpha, 1)},
      {{"1.9.0b3", "1.9.0-beta.3"}, v(1, 9, 0, Stage::Beta, 3)},
      {{"1.2.3rc.1"}, v(1, 2, 3, Stage::Rc, 1)},
      {{"18446744073709551615.0.0"}, v(18446744073709551615ull, 0, 0)},
  };
  for (const auto& c : cases)
    for (auto input : c.inputs)
      EXPECT_EQ(parsed(input), c.expected) << input;
}

// Exactly three numbers are required, stage words are lower case, and a stage needs its number. A
// number of 2^64 is refused, not wrapped.
TEST(VersionParse, RejectsWithInputUnchanged) {
  const std::string_view bad[] = {
      "",
      " 1.2 ",
      "1.2",
      "1.2.3.4",
      "1.2.3.",
      "1..3",
      "1.2.3-RC.1",
      "1.2.3rc",
      "1.2.3.post",
      "1.2.3c1",
      "1.2.3pre1",
      "1.2.3preview1",
      "1.2.3rc1.dev2",
      "18446744073709551616.0.0",
      "1.2.18446744073709551616",
      "1.2.3rc18446744073709551616",
      "v",
      "abc",
      "1.2.x",
      "1.2.3-",
  };
  for (auto input : bad) {
    auto result = Version::parse(input);
    ASSERT_FALSE(result.has_value()) << input;
    // The error holds the text as given, before trimming: " 1.2 " keeps both spaces, also in the
    // message below.
    EXPECT_EQ(result.error().input, input);
  }
  EXPECT_EQ(Version::parse(" 1.2 ").error().text(), "看不懂的版本号： 1.2 ");
}

// Release numbers decide first, so 1.9.1.dev0 is above 1.9.0.post1, and they compare as numbers,
// which puts 1.10.0 after 1.9.1. Within one release the order is dev, alpha, beta, rc, final,
// post.
TEST(VersionOrder, ChainIsStrictlyIncreasing) {
  const std::string_view chain[] = {"1.9.0.dev0",  "1.9.0a1",    "1.9.0b1", "1.9.0rc1", "1.9.0",
                                    "1.9.0.post1", "1.9.1.dev0", "1.10.0",  "2.0.0a0"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_LT(parsed(chain[i]), parsed(chain[i + 1])) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(parsed(chain[i + 1]), parsed(chain[i]));
  }
  // Stage numbers are numeric as well; compared as text, "10" would come before "2".
  EXPECT_LT(parsed("1.9.0rc2"), parsed("1.9.0rc10"));
  EXPECT_EQ(parsed("1.9.0rc2"), parsed("1.9.0-rc.2"));
}

// 1.9.0rc1 is less than 1.9.0 in the full order but not below it by release, so a candidate of the
// minimum release still meets the minimum. Post releases do not count as prereleases.
TEST(VersionOrder, BelowByReleaseIgnoresStage) {
  const Version min = parsed("1.9.0");
  EXPECT_FALSE(parsed("1.9.0").below_by_release(min));
  EXPECT_FALSE(parsed("1.9.0.post3").below_by_release(min));
  EXPECT_FALSE(parsed("1.9.0rc1").below_by_release(min));
  EXPECT_TRUE(parsed("1.9.0rc1") < min);
  EXPECT_TRUE(parsed("1.8.9").below_by_release(min));
  EXPECT_TRUE(parsed("0.99.99").below_by_release(min));
  EXPECT_TRUE(parsed("1.9.0rc1").is_prerelease());
  EXPECT_TRUE(parsed("1.9.0.dev1").is_prerelease());
  EXPECT_FALSE(parsed("1.9.0.post1").is_prerelease());
}

TEST(VersionRender, DisplayAndDistributionRoundTrip) {
  const struct {
    Version version;
    std::string_view display, distribution, diagnostic;
  } cases[] = {
      {v(1, 9, 0), "1.9.0", "1.9.0", "Version { release: [1, 9, 0], stage: Final, number: 0 }"},
      {v(1, 9, 0, Stage::Rc, 2), "1.9.0-rc.2", "1.9.0rc2",
       "Version { release: [1, 9, 0], stage: Rc, number: 2 }"},
      {v(1, 9, 0, Stage::Post, 1), "1.9.0-post.1", "1.9.0.post1",
       "Version { release: [1, 9, 0], stage: Post, number: 1 }"},
      {v(1, 9, 0, Stage::Dev, 0), "1.9.0-dev.0", "1.9.0.dev0",
       "Version { release: [1, 9, 0], stage: Dev, number: 0 }"},
      {v(1, 9, 0, Stage::Alpha, 1), "1.9.0-alpha.1", "1.9.0a1",
       "Version { release: [1, 9, 0], stage: Alpha, number: 1 }"},
      {v(1, 9, 0, Stage::Beta, 3), "1.9.0-beta.3", "1.9.0b3",
       "Version { release: [1, 9, 0], stage: Beta, number: 3 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.version.display(), c.display);
    EXPECT_EQ(c.version.distribution(), c.distribution);
    EXPECT_EQ(c.version.diagnostic(), c.diagnostic);
    // Both renderings have to parse back to the same value, although they differ in separators:
    // 1.9.0-post.1 and 1.9.0.post1.
    EXPECT_EQ(parsed(c.display), c.version);
    EXPECT_EQ(parsed(c.distribution), c.version);
  }
  EXPECT_EQ(diagnostic(std::nullopt), "None");
  EXPECT_EQ(diagnostic(v(1, 2, 3)),
            "Some(Version { release: [1, 2, 3], stage: Final, number: 0 })");
}

TEST(VersionOwn, UnversionedBuildHasNone) {
  // 0.0.0 parses as a version but stands for none here, the same result as for text that does not
  // parse; 0.0.1 is already a real version.
  EXPECT_EQ(own_version("0.0.0"), std::nullopt);
  EXPECT_EQ(own_version("0.0.1"), v(0, 0, 1));
  EXPECT_EQ(own_version("garbage"), std::nullopt);
  // Fixed numbers: a change of the program's own version or of its minimum platform has to be made
  // here too.
  EXPECT_EQ(own_version(), v(1, 9, 0));
  EXPECT_EQ(min_platform(), v(1, 9, 0));
}

}  // namespace
}  // namespace ostrin
