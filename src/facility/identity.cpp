// The build's identity: its version, its distribution server and update key, and whether it is
// a build for tests whose update feed and key the environment may move. Compiled once per
// build, with OSTRIN_VERSION, OSTRIN_DIST_ORIGIN, OSTRIN_UPDATER_PUBKEY and OSTRIN_TEST_UPDATER
// defined.
#include <cstdlib>

#include "build_config.h"

#if !defined(OSTRIN_VERSION) || !defined(OSTRIN_DIST_ORIGIN) || !defined(OSTRIN_UPDATER_PUBKEY) || \
    !defined(OSTRIN_TEST_UPDATER)
#error \
    "OSTRIN_VERSION, OSTRIN_DIST_ORIGIN, OSTRIN_UPDATER_PUBKEY and OSTRIN_TEST_UPDATER name the build"
#endif

namespace ostrin::build {

const char* const kVersion = OSTRIN_VERSION;
const char* const kDistOrigin = OSTRIN_DIST_ORIGIN;
const char* const kUpdaterPubkey = OSTRIN_UPDATER_PUBKEY;
const bool kTestUpdater = OSTRIN_TEST_UPDATER != 0;

std::optional<std::string> test_updater_setting([[maybe_unused]] const char* name) {
#if OSTRIN_TEST_UPDATER
  if (const char* value = std::getenv(name); value && *value) return std::string(value);
#endif
  return std::nullopt;
}

}  // namespace ostrin::build
