// Any bytes give a state or an error; a state survives its own file layout unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = ostrin::parse_state(text);
  if (!state) return 0;
  auto again = ostrin::parse_state(ostrin::serialize_state(*state));
  if (!again || *again != *state) std::abort();
  return 0;
}
