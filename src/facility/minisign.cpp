/*
 * Parses minisign public-key and signature files and checks signatures with libsodium. A parser
 * splits the text into lines, decodes the base64 ones to an exact length, and cuts the second
 * line's bytes at fixed offsets into a 2-byte algorithm tag, an 8-byte key identifier and the key
 * or signature. The verifier takes both parsed values and the data and stops at the first check
 * that fails. The functions share no state but the one-time start of libsodium, and a refusal
 * comes back as text in the std::expected.
 */
#include "facility/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "facility/text.h"

namespace ostrin::minisign {
namespace {

// The space at the end is part of the match: a line that stops at the colon is refused.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The static is initialised once even when several threads arrive together; later calls only pass
// its guard.
void init_sodium() {
  // Before any use of the primitives; fails only when the system has no randomness at all,
  // which verification does not need.
  static const int once = sodium_init();
  (void)once;
}

bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// Lines split at "\n", each without a final "\r".
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so its buffer must outlive them. "A\r\nB\n" gives "A" and "B":
  // the last newline adds no empty line, while an empty line in the middle is kept.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The base64 payload of one line, which must decode to exactly N bytes.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> fixed_bytes(std::string_view line,
                                                                    std::string_view what) {
  auto bytes = base64_decode(trim_ascii(line));
  if (!bytes) return std::unexpected(fmt::format("the {} is not base64: {}", what, bytes.error()));
  // Without this check the copy below could run past the end of the array.
  if (bytes->size() != N)
    return std::unexpected(
        fmt::format("the {} has {} bytes instead of {}", what, bytes->size(), N));
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// minisign's own rendering of a key identifier.
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  // The bytes are read as a little-endian number, the last one first: 01 02 followed by six zero
  // bytes becomes 0x0201 and prints as "201", without leading zeros.
  std::uint64_t value = 0;
  for (std::size_t i = id.size(); i-- > 0;)
    value = (value << 8) | id[i];
  return fmt::format("{:X}", value);
}

bool ed25519_valid(const std::array<std::uint8_t, 64>& signature, std::string_view message,
                   const std::array<std::uint8_t, 32>& key) {
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  init_sodium();
  // libsodium 1.0.18 reads bytes 0x80 to 0xFF as "/": only the standard alphabet gets there.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!is_base64_symbol(text[i]))
      return std::unexpected(fmt::format("invalid symbol 0x{:02X} at offset {}",
                                         static_cast<unsigned char>(text[i]), i));
  // Four symbols hold three bytes, and the extra 3 covers the remainder the division drops: 10
  // symbols get 9 bytes of room and need at most 7.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  const int rc =
      sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL);
  // Because `end` is passed, libsodium returns 0 even when it stopped before the end of the text,
  // so success also needs `stop` to be at the end.
  const auto stop = static_cast<std::size_t>(end - text.data());
  if (rc == 0 && stop == text.size()) {
    bytes.resize(length);
    return bytes;
  }
  // "QUI=QUI=" decodes up to its first padding and is reported as symbol 0x51 at offset 4; "QUI"
  // runs out of text and falls through to the length error.
  if (rc == 0 || (stop < text.size() && text[stop] != '='))
    return std::unexpected(fmt::format("invalid symbol 0x{:02X} at offset {}",
                                       static_cast<unsigned char>(text[stop]), stop));
  return std::unexpected(fmt::format("invalid length or padding ({} symbols)", text.size()));
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view file) {
  const auto lines = lines_of(file);
  if (lines.size() < 2) return std::unexpected("expected a comment line and a key line");
  if (!lines[0].starts_with(kUntrustedPrefix))
    return std::unexpected(
        fmt::format("the first line does not start with \"{}\"", trim_ascii(kUntrustedPrefix)));
  // 42 bytes are 2 of tag, 8 of key identifier and 32 of key.
  auto bytes = fixed_bytes<42>(lines[1], "key line");
  if (!bytes) return std::unexpected(bytes.error());
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return std::unexpected("the key is not an Ed25519 key");
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view file) {
  const auto lines = lines_of(file);
  // Lines after the fourth are ignored.
  if (lines.size() < 4)
    return std::unexpected(fmt::format("expected four lines, found {}", lines.size()));
  if (!lines[0].starts_with(kUntrustedPrefix))
    return std::unexpected(
        fmt::format("the first line does not start with \"{}\"", trim_ascii(kUntrustedPrefix)));
  auto bytes = fixed_bytes<74>(lines[1], "signature line");
  if (!bytes) return std::unexpected(bytes.error());
  Signature signature;
  const std::string_view algorithm(reinterpret_cast<const char*>(bytes->data()), 2);
  if (algorithm == "ED")
    signature.prehashed = true;
  else if (algorithm == "Ed")
    signature.prehashed = false;
  else
    return std::unexpected("unknown signature algorithm");
  std::copy_n(bytes->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(bytes->begin() + 10, 64, signature.signature.begin());
  if (!lines[2].starts_with(kTrustedPrefix))
    return std::unexpected(
        fmt::format("the third line does not start with \"{}\"", trim_ascii(kTrustedPrefix)));
  signature.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  auto global = fixed_bytes<64>(lines[3], "global signature line");
  if (!global) return std::unexpected(global.error());
  signature.global_signature = *global;
  return signature;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view data) {
  init_sodium();
  if (key.key_id != signature.key_id)
    return std::unexpected(fmt::format("signed with key {}, but the public key is {}",
                                       key_id_text(signature.key_id), key_id_text(key.key_id)));
  // Declared outside the branch because `data` is made to view it and is read after the branch
  // ends.
  std::string digest;
  if (signature.prehashed) {
    digest.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    data = digest;
  }
  if (!ed25519_valid(signature.signature, data, key.key))
    return std::unexpected("the signature does not match the data");
  // The global signature covers the 64 signature bytes followed by the comment, so a trusted
  // comment taken from another signature fails here.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (!ed25519_valid(signature.global_signature, global, key.key))
    return std::unexpected("the global signature does not match the trusted comment");
  return {};
}

std::string sha256_hex(std::string_view bytes) {
  init_sodium();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  // sodium_bin2hex ends its text with a NUL: 32 bytes need 65 characters, and the string below
  // takes the first 64.
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return std::string(hex.data(), digest.size() * 2);
}

}  // namespace ostrin::minisign
