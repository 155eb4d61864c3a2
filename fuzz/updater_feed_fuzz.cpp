// The release feed reader on any bytes: a feed it accepts names a version and, for every
// target, a package with both members; reading it again as JSON gives the same feed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "facility/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto feed = ostrin::updater::parse_feed(input);
  if (!feed) return 0;
  // What was accepted, written back with nlohmann and read again, is the same feed.
  nlohmann::json platforms = nlohmann::json::object();
  for (const auto& [target, package] : feed->platforms)
    platforms[target] = {{"url", package.url}, {"signature", package.signature}};
  nlohmann::json again = {{"version", feed->version}, {"platforms", platforms}};
  if (feed->notes) again["notes"] = *feed->notes;
  if (feed->pub_date) again["pub_date"] = *feed->pub_date;
  std::string text;
  try {
    text = again.dump();
  } catch (const nlohmann::json::type_error&) {
    std::abort();  // a string that is no UTF-8: the reader lets only UTF-8 through
  }
  const auto reread = ostrin::updater::parse_feed(text);
  if (!reread || !(*reread == *feed)) std::abort();
  return 0;
}
