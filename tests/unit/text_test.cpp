/*
 * Checks, from tables of raw bytes, a repair of invalid UTF-8 and the trimming of Unicode white
 * space, including how each treats bytes that are not valid text.
 */
#include <gtest/gtest.h>

#include "facility/text.h"

namespace ostrin {
namespace {

// The number of U+FFFD marks matters: a cut-off but valid start such as E2 82 gives one for both
// bytes, while ED A0 80 gives three, because A0 may not follow ED and each byte then fails alone.
TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"中文 ✓", "中文 ✓"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},  // cut short at the end
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},                                                     // truncated three-byte sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtTheEnds) {
  // `both` is what trim gives, `end` what trim_end gives with the leading space kept.
  const struct {
    std::string_view in, both, end;
  } cases[] = {
      {"", "", ""},
      {"  a b  ", "a b", "  a b"},
      {"\t\r\n x\v\f", "x", "\t\r\n x"},
      {"\u3000中文\u3000", "中文", "\u3000中文"},  // ideographic space
      {"\u00a0x\u2009\u202f", "x", "\u00a0x"},
      {"x\u200b", "x\u200b", "x\u200b"},  // zero width space is not white space
      {"\xff ", "\xff", "\xff"},          // invalid bytes stay
      {" \u3000 ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.both) << c.in;
    EXPECT_EQ(trim_end(c.in), c.end) << c.in;
  }
}

}  // namespace
}  // namespace ostrin
