// libFuzzer target: what a fetched manifest goes through after the network, on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "facility/minisign.h"
#include "manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  namespace minisign = ostrin::minisign;

  (void)minisign::base64_decode(input);
  (void)minisign::parse_public_key(input);
  if (auto signature = minisign::parse_signature(input)) {
    minisign::PublicKey key;
    key.key_id = signature->key_id;
    (void)minisign::verify(key, *signature, input);
  }
  (void)ostrin::parse_manifest(input);

  // Three parts split at NUL bytes: public key text, platform.json.sig body, platform.json.
  const auto first = input.find('\0');
  const auto second = first == input.npos ? input.npos : input.find('\0', first + 1);
  if (second != input.npos)
    (void)ostrin::verify_manifest(input.substr(0, first), input.substr(second + 1),
                                  input.substr(first + 1, second - first - 1));
  return 0;
}
