// Signatures made by the minisign program at configure time (both kinds), verified with the
// cross-built libsodium.
#include <gtest/gtest.h>

#include <string>

#include "facility/minisign.h"
#include "minisign_signed.h"

namespace ostrin::minisign {
namespace {

// Takes one prehashed and one legacy signature of the same data through parsing and verification.
// Keys and signatures are parsed first and verify takes the parsed values, so malformed text fails
// at the parse and is not mistaken for a refused signature. The refusal test changes one input at
// a time, and the last test checks the SHA-256 helper by itself.
struct SignedCase {
  const char* name;
  const char* signature;
  bool prehashed;
};

const SignedCase kCases[] = {
    {"prehashed", kSignaturePrehashed, true},
    {"legacy", kSignatureLegacy, false},
};

TEST(MinisignSigned, VerifiesWhatMinisignSigned) {
  const auto key = parse_public_key(kPublicKey);
  ASSERT_TRUE(key.has_value()) << key.error();
  for (const auto& c : kCases) {
    const auto signature = parse_signature(c.signature);
    ASSERT_TRUE(signature.has_value()) << c.name << ": " << signature.error();
    EXPECT_EQ(signature->prehashed, c.prehashed) << c.name;
    EXPECT_EQ(signature->trusted_comment, kTrustedComment) << c.name;
    const auto verified = verify(*key, *signature, kSignedData);
    EXPECT_TRUE(verified.has_value()) << c.name << ": " << verified.error();
  }
}

TEST(MinisignSigned, RefusesOtherDataAndAnotherKey) {
  const auto key = parse_public_key(kPublicKey);
  const auto other_key = parse_public_key(kOtherPublicKey);
  ASSERT_TRUE(key.has_value() && other_key.has_value());
  std::string changed = kSignedData;
  // Flips the lowest bit of the last byte, 'a' (0x61) to 0x60 for example, so the length stays the
  // same.
  changed.back() ^= 1;
  for (const auto& c : kCases) {
    const auto signature = parse_signature(c.signature);
    ASSERT_TRUE(signature.has_value()) << c.name;
    // The same signatures pass with the right data and key in the test above, so a refusal here
    // comes from the one input that differs.
    EXPECT_FALSE(verify(*key, *signature, changed).has_value()) << c.name;
    EXPECT_FALSE(verify(*other_key, *signature, kSignedData).has_value()) << c.name;
  }
}

TEST(MinisignSigned, Sha256MatchesKnownDigest) {
  // FIPS 180-2's "abc" example.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace ostrin::minisign
