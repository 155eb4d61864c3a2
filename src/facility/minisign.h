// minisign on libsodium: reading public-key and signature files, verifying both signature
// algorithms, and the base64 and SHA-256 helpers that go with them. Pure functions; errors
// are English descriptions for the callers' own texts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ostrin::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED": signs the BLAKE2b-512 of the data; "Ed": the data itself
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: ", as signed
  std::array<std::uint8_t, 64> global_signature{};
};

/// Standard base64 (+ and /, with padding) to bytes. Error: where and why decoding stopped.
std::expected<std::string, std::string> base64_decode(std::string_view text);

/// The text of a public-key file (comment line, key line). Error: what is wrong with it.
std::expected<PublicKey, std::string> parse_public_key(std::string_view file);
/// The text of a signature file (four lines). Error: what is wrong with it.
std::expected<Signature, std::string> parse_signature(std::string_view file);

/// Key identifiers equal, the signature valid for `data`, the global signature valid for the
/// signature and its trusted comment. Error: which check failed.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view data);

/// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace ostrin::minisign
