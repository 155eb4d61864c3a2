/*
 * Checks base64 decoding, SHA-256 and minisign verification against independent tools, so an error
 * shared by encoder and decoder cannot hide. The fixture signs data with a key pair of its own;
 * the tests parse the resulting texts, verify them, then damage one part at a time and expect the
 * exact error for it. A manifest goes through the same steps with one more layer, since its key
 * and signature arrive as base64 of the whole minisign file.
 */
#include "facility/minisign.h"

#include <gtest/gtest.h>

#include <random>

#include "manifest.h"
#include "support/dist.h"
#include "support/support.h"

namespace ostrin::minisign {
namespace {

using test::MinisignKey;

// The same seed gives the same bytes on every platform, because the standard fixes the output of
// mt19937, so a failure can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out)
    c = static_cast<char>(gen() & 0xFF);
  return out;
}

// Line `index` of a file's text replaced.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Each pass takes the text before one newline and moves just past it; find returning npos ends
  // the loop.
  for (std::size_t end; (end = file.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(file.substr(start, end - start));
  // Keeps a last line that has no newline. A file that ends in one does not gain an empty extra
  // line.
  if (start < file.size()) lines.push_back(file.substr(start));
  // at() throws if the file has fewer lines, so a wrong index fails the test instead of leaving
  // the file unchanged.
  lines.at(index) = line;
  std::string out;
  for (auto& l : lines)
    out += l + "\n";
  return out;
}

// The line must exist. Index 0 skips the loop and starts at the beginning; index 3 passes three
// newlines first.
std::string line_of(const std::string& file, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i)
    start = file.find('\n', start) + 1;
  return file.substr(start, file.find('\n', start) - start);
}

TEST(Base64, DecodesWhatCoreutilsEncodes) {
  // The lengths cover each remainder modulo 3, and so no padding, "=" and "==", as well as empty
  // input and the sizes around 64.
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 63, 64, 65, 1000}) {
    const std::string bytes = random_bytes(n, static_cast<unsigned>(n));
    EXPECT_EQ(base64_decode(test::base64_of(bytes)), bytes) << n << " bytes";
  }
}

TEST(Base64, RejectsWhatIsNotStandardBase64) {
  const char* bad[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zm9v!",     // not in the alphabet
      "Zm 9v",     // white space inside
      "-_8=",      // the URL-safe alphabet
      "Zg==Zg==",  // text after the padding
      "Z===",      // a lone symbol
      "Zh==",      // bits left over in the last symbol
  };
  for (const char* text : bad) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_FALSE(decoded.error().empty()) << text;
  }
  // 0x21 is "!". Offsets count from zero, and four valid symbols come before it.
  EXPECT_EQ(base64_decode("Zm9v!").error(), "invalid symbol 0x21 at offset 4");
}

TEST(Sha256, MatchesCoreutils) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  test::TempDir dir;
  const std::string bytes = random_bytes(5000, 7);
  test::write_file(dir / "data", bytes);
  const std::string reference = test::run_tool({"sha256sum", (dir / "data").string()});
  // sha256sum prints the digest first and the file name after it; 64 hexadecimal digits are the 32
  // bytes.
  EXPECT_EQ(sha256_hex(bytes), reference.substr(0, 64));
}

// Holds one key pair and one folder for each test, so signatures made within a test belong to the
// same key.
class MinisignTool : public testing::Test {
 protected:
  // Rewrites the same file on each call; the signature text is returned, so earlier ones stay
  // usable.
  std::string signature_of(const std::string& data, bool legacy,
                           const std::string& comment = "timestamp:1 file:data") {
    test::write_file(dir_ / "data", data);
    return key_.sign(dir_ / "data", legacy, comment);
  }
  PublicKey public_key() {
    auto key = parse_public_key(key_.public_key_file());
    EXPECT_TRUE(key) << key.error();
    return *key;
  }

  test::TempDir dir_;
  MinisignKey key_;
};

TEST_F(MinisignTool, AcceptsBothFormsAndExposesTheTrustedComment) {
  const std::string data = random_bytes(3000, 1);
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    auto signature = parse_signature(signature_of(data, legacy, "timestamp:5 version:1.9.4"));
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->prehashed, !legacy);
    EXPECT_EQ(signature->trusted_comment, "timestamp:5 version:1.9.4");
    EXPECT_TRUE(verify(public_key(), *signature, data));

    std::string changed = data;
    // Flips a single bit and keeps the length, so only the cryptographic check can notice the
    // change.
    changed[1500] ^= 0x01;
    EXPECT_EQ(verify(public_key(), *signature, changed).error(),
              "the signature does not match the data");
  }
}

TEST_F(MinisignTool, RejectsTamperedSignatureFiles) {
  const std::string data = "{\"version\":\"1.9.4\"}";
  const std::string file = signature_of(data, false);
  std::string global = line_of(file, 3);
  // Swaps in another valid symbol, and picks "B" if "A" is already there, so the line surely
  // changes yet still decodes to 64 bytes. Parsing must therefore succeed and leave the rejection
  // to verify.
  global[10] = global[10] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string file;
  } cases[] = {
      {"trusted comment", with_line(file, 2, "trusted comment: timestamp:1 file:other")},
      {"global signature", with_line(file, 3, global)},
  };
  for (auto& c : cases) {
    auto signature = parse_signature(c.file);
    ASSERT_TRUE(signature) << c.what << ": " << signature.error();
    // The data is untouched and its own signature still holds. What fails is the global signature,
    // which covers the trusted comment as well, so either change gives the same error.
    auto verified = verify(public_key(), *signature, data);
    ASSERT_FALSE(verified) << c.what;
    EXPECT_EQ(verified.error(), "the global signature does not match the trusted comment")
        << c.what;
  }
}

TEST_F(MinisignTool, RejectsAnotherKeyByItsIdentifier) {
  const std::string data = "data";
  auto signature = parse_signature(signature_of(data, false));
  ASSERT_TRUE(signature);
  MinisignKey other;
  auto other_key = parse_public_key(other.public_key_file());
  ASSERT_TRUE(other_key);
  // minisign names each key by its identifier in the public key's comment.
  EXPECT_EQ(verify(*other_key, *signature, data).error(),
            "signed with key " + key_.key_id() + ", but the public key is " + other.key_id());
}

TEST_F(MinisignTool, RejectsMalformedFiles) {
  const std::string pub = key_.public_key_file();
  const std::string sig = signature_of("data", false);
  const std::string key_line = line_of(pub, 1);
  const std::string sig_line = line_of(sig, 1);
  // A key line is 56 symbols for 42 bytes. Dropping 4 symbols removes 3 bytes, hence 39. The last
  // row takes the first 56 symbols of a signature line: the length is right, so it gets past that
  // check and is stopped by the algorithm mark.
  const std::pair<std::string, std::string> bad_keys[] = {
      {"", "expected a comment line and a key line"},
      {line_of(pub, 0), "expected a comment line and a key line"},
      {with_line(pub, 0, "comment: x"),
       "the first line does not start with \"untrusted comment:\""},
      {with_line(pub, 1, key_line.substr(4)), "the key line has 39 bytes instead of 42"},
      {with_line(pub, 1, "!" + key_line.substr(1)),
       "the key line is not base64: invalid symbol 0x21 at offset 0"},
      {with_line(pub, 1, sig_line.substr(0, 56)), "the key is not an Ed25519 key"},
  };
  for (auto& [file, error] : bad_keys)
    EXPECT_EQ(parse_public_key(file).error(), error) << file;

  // Swapping in the key line gives valid base64 of the wrong length, 42 bytes, which tests the
  // length check alone. The last row cuts just after the second newline, leaving two whole lines.
  const std::pair<std::string, std::string> bad_signatures[] = {
      {with_line(sig, 0, "comment"), "the first line does not start with \"untrusted comment:\""},
      {with_line(sig, 1, key_line), "the signature line has 42 bytes instead of 74"},
      {with_line(sig, 2, "comment: x"), "the third line does not start with \"trusted comment:\""},
      {with_line(sig, 3, key_line), "the global signature line has 42 bytes instead of 64"},
      {sig.substr(0, sig.find("\ntrusted comment: ") + 1), "expected four lines, found 2"},
  };
  for (auto& [file, error] : bad_signatures)
    EXPECT_EQ(parse_signature(file).error(), error) << file;
}

TEST_F(MinisignTool, ManifestTextsNameWhatCouldNotBeRead) {
  const std::string json = "{}";
  test::TempDir dir;
  test::write_file(dir / "platform.json", json);
  // Encodes the complete signature file, comments included, and not just its signature line.
  const std::string signature = test::base64_of(key_.sign(dir / "platform.json"));
  // Past the key and the signature, the manifest's own content is what fails.
  EXPECT_EQ(verify_manifest(" \n" + key_.public_key_base64() + "\r\n", json, signature).error(),
            "platform.json 读不出：missing field `version`");

  // The rows follow the order of the layers: base64, then text encoding, then the key file's own
  // form. "RWQ=" is valid base64 for 2 bytes, so it reaches the length check. The JSON and
  // signature stay good, so the key must be what is reported.
  const std::pair<std::string, std::string> keys[] = {
      {"not base64!", "公钥 不是 base64：invalid symbol 0x20 at offset 3"},
      {test::base64_of("\xff\xfe untrusted"), "公钥 不是文本"},
      {test::base64_of("untrusted comment: x\nRWQ=\n"),
       "公钥读不出：the key line has 2 bytes instead of 42"},
      {"", "公钥读不出：expected a comment line and a key line"},
  };
  for (auto& [text, error] : keys)
    EXPECT_EQ(verify_manifest(text, json, signature).error(), error) << text;

  const std::pair<std::string, std::string> signatures[] = {
      {"@@@@", "platform.json.sig 不是 base64：invalid symbol 0x40 at offset 0"},
      {test::base64_of("one line"), "platform.json.sig 读不出：expected four lines, found 1"},
  };
  for (auto& [text, error] : signatures)
    EXPECT_EQ(verify_manifest(key_.public_key_base64(), json, text).error(), error) << text;
}

TEST(Base64, TakesTheStandardAlphabetOnly) {
  // "/" stands for 63, six one bits; four of them make 24 bits, that is three bytes of 0xFF.
  EXPECT_EQ(base64_decode("////").value(), "\xff\xff\xff");
  // libsodium 1.0.18 alone would read each byte from 0x80 up as "/".
  const std::pair<std::string, std::string> bad[] = {
      {"\xC3\xA9\xC3\xA9", "invalid symbol 0xC3 at offset 0"},
      {"//\xC3\xA9", "invalid symbol 0xC3 at offset 2"},
      {"QUJ\xFF", "invalid symbol 0xFF at offset 3"},
      {"QU-D", "invalid symbol 0x2D at offset 2"},
  };
  // The error names the first bad byte by its position in bytes, not characters: in the second row
  // two valid symbols come before 0xC3, so the offset is 2.
  for (auto& [text, error] : bad) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), error);
  }
}

}  // namespace
}  // namespace ostrin::minisign
