// Signed platform manifests fetched over WinHTTP from the distribution fixture and verified
// with the cross-built libsodium: the manifest and its signature were made by the minisign
// program at configure time (minisign_fixtures.cmake).
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "build_config.h"
#include "facility/runtime.h"
#include "manifest.h"
#include "minisign_manifest.h"
#include "windows/dist_fixture.h"

namespace ostrin {
namespace {

namespace fs = std::filesystem;
using testing::StartsWith;

// Each test writes a manifest and its signature into one folder under the fixture server's root,
// fetches them back through the client and checks what verification lets through. The folder on
// disk is the only link between publish and fetch, so publish has to come first. It is removed
// when the test ends, so one test's manifest cannot answer the fetch of another.
class ManifestWin : public testing::Test {
 protected:
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder(), ignored);
  }
  fs::path folder() const { return server_.root() / dist_; }
  void publish(const std::string& json, const std::string& signature) const {
    fs::create_directories(folder());
    test::write_text(folder() / "platform.json", json);
    test::write_text(folder() / "platform.json.sig", signature);
  }
  std::expected<Manifest, std::string> fetch(const std::string& key) {
    // The parse result is only a view into the URL text, so it is copied into an owning url before
    // that temporary string goes away.
    const boost::urls::url directory(
        boost::urls::parse_absolute_uri(server_.url(dist_ + "/")).value());
    return rt_.block_on(fetch_manifest(client_, directory, key, kManifestLimit));
  }

  test::Server server_{"trusted"};
  // The process id keeps runs that share the server's root at the same time out of each other's
  // folders.
  const std::string dist_ = fmt::format("manifest-{}", ::GetCurrentProcessId());
  Runtime rt_;
  HttpClient client_ = make_dist_client(build::kVersion).value();
};

TEST_F(ManifestWin, ASignedManifestVerifiesAndNamesThePowerShellScript) {
  publish(kManifestJson, kManifestSignature);
  const auto manifest = fetch(kPublicKeyBase64);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->version.display(), "1.9.3");
  EXPECT_EQ(install_script_digest(*manifest), kInstallPs1Digest);
}

TEST_F(ManifestWin, ATamperedManifestOrAnotherKeyIsRefused) {
  std::string changed = kManifestJson;
  // Old and new text are both five characters long, so only one digit changes and the JSON stays
  // well formed. If the version were not found, replace would throw and the test would fail.
  changed.replace(changed.find("1.9.3"), 5, "1.9.4");
  const struct {
    const char* name;
    std::string json;
    const char* key;
  } cases[] = {
      {"a changed version", changed, kPublicKeyBase64},
      {"another key", kManifestJson, kOtherPublicKeyBase64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The signature is the genuine one in both cases, so each case has a single thing wrong: the
    // text or the key.
    publish(c.json, kManifestSignature);
    const auto manifest = fetch(c.key);
    ASSERT_FALSE(manifest.has_value());
    EXPECT_THAT(manifest.error(), StartsWith("platform.json 的签名对不上："));
  }
}

}  // namespace
}  // namespace ostrin
