// Any line gives no address or the root of a loopback http address with a port, which reads
// back as itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "serve.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto page = ostrin::readiness_address(line);
  if (!page) return 0;
  if (!line.starts_with("ok http://")) std::abort();
  if (page->scheme() != "http" || page->host() != "127.0.0.1" || !page->has_port() ||
      page->encoded_path() != "/" || page->has_query() || page->has_fragment())
    std::abort();
  const auto again = ostrin::readiness_address("ok " + std::string(page->buffer()));
  if (!again || again->buffer() != page->buffer()) std::abort();
  return 0;
}
