// Any bytes give a version or an error; a version renders back to itself in both forms.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto version = ostrin::Version::parse(text);
  if (!version) {
    if (version.error().input != text) std::abort();
    return 0;
  }
  if (ostrin::Version::parse(version->display()) != *version) std::abort();
  if (ostrin::Version::parse(version->distribution()) != *version) std::abort();
  return 0;
}
