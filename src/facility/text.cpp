#include "facility/text.h"

namespace ostrin {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `s[0]`, or 0 when it is not one.
std::size_t valid_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < 2 || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i)
    if (i >= s.size() || b(i) < 0x80 || b(i) > 0xBF) return 0;
  return len;
}

// Length of the maximal prefix of an invalid sequence, replaced by one U+FFFD.
std::size_t invalid_prefix(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (c < 0xC2 || c > 0xF4) return 1;
  // Consume continuation bytes that could still belong to the sequence.
  std::size_t i = 1;
  for (; i < len && i < s.size(); ++i) {
    const auto n = static_cast<unsigned char>(s[i]);
    if (n < 0x80 || n > 0xBF) break;
    if (i == 1) {
      if (c == 0xE0 && n < 0xA0) break;
      if (c == 0xED && n > 0x9F) break;
      if (c == 0xF0 && n < 0x90) break;
      if (c == 0xF4 && n > 0x8F) break;
    }
  }
  return i;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the valid sequence of `len` bytes at the start of `s`.
char32_t decode(std::string_view s, std::size_t len) {
  const auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i]));
  };
  if (len == 1) return b(0);
  char32_t c = b(0) & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i)
    c = (c << 6) | (b(i) & 0x3F);
  return c;
}

// Length of the white-space sequence at the start of `s`, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const std::size_t n = valid_sequence(s);
  return n != 0 && is_white_space(decode(s, n)) ? n : 0;
}

// Length of the white-space sequence at the end of `s`, or 0.
std::size_t trailing_space(std::string_view s) {
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    if (valid_sequence(tail) == len) return is_white_space(decode(tail, len)) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_end(std::string_view text) {
  while (std::size_t n = trailing_space(text))
    text.remove_suffix(n);
  return text;
}

std::string_view trim(std::string_view text) {
  while (std::size_t n = leading_space(text))
    text.remove_prefix(n);
  return trim_end(text);
}

std::string_view trim_ascii(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && is_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_space(text.back()))
    text.remove_suffix(1);
  return text;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (std::size_t n = valid_sequence(bytes)) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append(kReplacement);
      bytes.remove_prefix(invalid_prefix(bytes));
    }
  }
  return out;
}

}  // namespace ostrin
