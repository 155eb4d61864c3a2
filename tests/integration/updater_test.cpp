/*
 * Runs the updater's check, download and install without a shell, against a local HTTPS server and
 * a temporary folder that holds an installed 1.9.0. A test puts a feed or a package on the server,
 * runs the coroutine to its end and compares the result or the exact error text. The offer carries
 * version, address and signature from the check to the download, and the downloaded bytes go on to
 * the install, which writes the new version beside the old one. The server and the signing key are
 * shared between tests, so the fixture resets the server before each test.
 */
#include "facility/updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "facility/runtime.h"
#include "support/dist.h"
#include "support/support.h"
#include "version.h"

namespace ostrin::updater {
namespace {

using namespace std::chrono_literals;
using test::DistServer;
using Kind = DownloadFailure::Kind;

// Newer than 1.9.0 by the shell's own version rules.
std::expected<bool, std::string> newer_than_190(std::string_view text) {
  // An unreadable version becomes an error, not false, so a malformed feed is not taken for
  // "nothing new". For example "1.9" fails here, while "1.9.0-rc.1" parses, sorts below 1.9.0 and
  // gives false.
  auto version = Version::parse(text);
  if (!version) return std::unexpected(version.error().text());
  return *version > Version::parse("1.9.0").value();
}

// `bytes` as the file `path`, its folders made as needed.
void put(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  test::write_file(path, bytes);
}

class UpdaterFeedCheck : public testing::Test {
 protected:
  // An installed 1.9.0: {install}/current -> versions/1.9.0 with the executable and the helper.
  UpdaterFeedCheck() {
    server_.reset();
    for (const char* name : {"ostrin", "ostrin-job"}) {
      // Each file is a script that prints its version, so running a path tells which version it
      // leads to.
      put(install_.path() / "versions/1.9.0" / name, "#!/bin/sh\necho 1.9.0\n");
      std::filesystem::permissions(install_.path() / "versions/1.9.0" / name,
                                   std::filesystem::perms(0755));
    }
    // The target is relative, so it is resolved from the folder that holds the link. Updater::make
    // refuses an executable outside such a layout.
    std::filesystem::create_directory_symlink("versions/1.9.0", install_.path() / "current");
  }

  // An empty argument selects the shared key's public half, so a case that needs a bad key must
  // pass some text.
  Settings settings(std::string public_key = {}) const {
    // The stall limit is short because the stalled download waits it out, and it appears in that
    // error text as "1 s".
    return {.feed_url = server_.url("fernwork/dist/desktop/latest.json"),
            .public_key = public_key.empty() ? key_.public_key_base64() : public_key,
            .target = "linux-x86_64",
            .executable = install_.path() / "versions/1.9.0/ostrin",
            .package_files = {"ostrin-job"},
            .feed_limit = 20s,
            .stall_limit = 1s};
  }
  // Made anew on each call; value() throws if the settings are refused, so a broken fixture fails
  // here and not later in the test.
  Updater updater() const { return Updater::make(dist_, settings()).value(); }

  // The package `name` on the server, signed by `key` with `comment` as trusted comment.
  std::string publish_package(const std::string& name, const std::string& bytes,
                              const test::MinisignKey& key, const std::string& comment,
                              bool legacy = false) {
    // The file has to be written before it is signed, since the key signs what is on disk. The
    // result is the whole signature text in base64, the form an offer carries.
    const auto file = server_.root() / "packages" / name;
    put(file, bytes);
    return test::base64_of(key.sign(file, legacy, comment));
  }
  void publish_feed(const std::string& version, const std::string& url,
                    const std::string& signature) {
    // Address and signature are taken as given, so a test can announce a package that does not
    // exist. The one platform listed is the target in settings().
    nlohmann::json feed = {
        {"version", version},
        {"notes", "notes of " + version},
        {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
    put(server_.root() / "fernwork/dist/desktop/latest.json", feed.dump());
  }
  // The result has two layers: an error means the check failed, an empty optional inside a success
  // means there is nothing newer.
  std::expected<std::optional<Offer>, std::string> check() {
    return runtime_.block_on(updater().check(newer_than_190));
  }
  // Builds by hand what a check would return, so the download tests need no feed. The default
  // version is the one the signature's trusted comment must state.
  Offer offer(const std::string& name, const std::string& signature,
              const std::string& version = "1.9.1") const {
    return {version, std::nullopt, {server_.url("packages/" + name), signature}};
  }

  test::TempDir install_;
  DistServer& server_ = test::shared_dist_server();  // first: it makes the certificate trusted
  const test::MinisignKey& key_ = test::shared_key();
  Runtime runtime_;
  HttpClient dist_ = make_dist_client(build::kVersion).value();
  // The length 11 is given because the literal contains a zero byte, at which the string would
  // otherwise end. With the 300000 bytes after it the package has 300011, enough to arrive in
  // several chunks.
  const std::string package_ = std::string("\x1f\x8b package\0", 11) + std::string(300000, 'p');
};

TEST_F(UpdaterFeedCheck, OffersOnlyANewerReleaseForThisTarget) {
  // The check does not fetch the package, so the address need not lead anywhere; it just has to be
  // https.
  publish_feed("1.9.1", "https://h/p.tar.gz", "c2ln");
  auto offered = check();
  ASSERT_TRUE(offered) << offered.error();
  ASSERT_TRUE(*offered);
  EXPECT_EQ((*offered)->version, "1.9.1");
  EXPECT_EQ((*offered)->notes, "notes of 1.9.1");
  EXPECT_EQ((*offered)->package, (Package{"https://h/p.tar.gz", "c2ln"}));
  EXPECT_TRUE(server_.wait_for_log(
      fmt::format("GET /fernwork/dist/desktop/latest.json ua=OSTRIN/{}", build::kVersion), 0ms));

  // Covers an equal version, a pre-release of the same version and an older one. Each must be a
  // success without an offer, not an error.
  for (const char* same_or_older : {"1.9.0", "1.9.0-rc.1", "1.8.9"}) {
    publish_feed(same_or_older, "https://h/p.tar.gz", "c2ln");
    auto none = check();
    ASSERT_TRUE(none) << same_or_older << ": " << none.error();
    EXPECT_FALSE(*none) << same_or_older;
  }
}

TEST_F(UpdaterFeedCheck, FailsWithWhatWentWrong) {
  const std::string feed_url = server_.url("fernwork/dist/desktop/latest.json");
  const auto feed_file = server_.root() / "fernwork/dist/desktop/latest.json";
  struct Case {
    const char* what;
    std::function<void()> setup;
    // Compared whole. Failures to fetch or read the feed begin with its address, while those about
    // what a readable feed says do not.
    std::string error;
  } cases[] = {
      {"404",
       [&] {
         // The size case after this one serves 1048577 bytes, one more than the limit of 1048576.
         server_.set_rule("/fernwork/dist/desktop/latest.json", DistServer::Rule::answer(404));
       },
       feed_url + ": HTTP status 404"},
      {"too large", [&] { put(feed_file, std::string((1 << 20) + 1, ' ')); },
       feed_url + ": the response is larger than 1048576 bytes"},
      {"not a feed", [&] { put(feed_file, R"({"version":"1.9.1"})"); },
       feed_url + ": missing member `platforms`"},
      {"bad version", [&] { publish_feed("1.9", "https://h/p", "c2ln"); }, "看不懂的版本号：1.9"},
      {"other target",
       [&] {
         // The release is newer and the feed well formed, but it lists another processor: that is
         // an error, not an empty result.
         put(feed_file, R"({"version":"1.9.1","platforms":{"linux-aarch64":)"
                        R"({"url":"https://h/p","signature":"c2ln"}}})");
       },
       "release 1.9.1 has no package for linux-x86_64"},
      {"plain http", [&] { publish_feed("1.9.1", "http://h/p.tar.gz", "c2ln"); },
       "the package address is not https: http://h/p.tar.gz"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the 404 rule of the first case would hide the feeds of the later ones.
    server_.reset();
    c.setup();
    auto offered = check();
    ASSERT_FALSE(offered);
    EXPECT_EQ(offered.error(), c.error);
  }
}

TEST_F(UpdaterFeedCheck, RefusesSettingsItCannotWorkWith) {
  struct Case {
    const char* what;
    Settings settings;
    std::string error;
    // Most cases keep this default. The separate kind lets a caller tell an install that updates
    // by other means from settings that are wrong.
    CheckFailure::Kind kind = CheckFailure::Kind::Other;
  } cases[] = {
      {"http feed", settings(), "the feed address is not https: http://127.0.0.1/latest.json"},
      {"key", settings("%%%%"), "the public key is not base64: invalid symbol 0x25 at offset 0"},
      {"key file", settings(test::base64_of("one line")),
       "the public key is unreadable: expected a comment line and a key line"},
      {"target", settings(), "no releases are made for this processor"},
      // Installed by the package manager: not a fault, its updates come from there.
      {"layout", settings(),
       "/usr/bin/ostrin is not in a folder of versions behind a link /current: its files are not "
       "ours to replace",
       CheckFailure::Kind::NotOurs},
  };
  // These three cases start from good settings and get one field spoiled here. The indexes follow
  // the order of the list above, so a case inserted there shifts them.
  cases[0].settings.feed_url = "http://127.0.0.1/latest.json";
  cases[3].settings.target.clear();
  cases[4].settings.executable = "/usr/bin/ostrin";
  for (auto& c : cases) {
    auto made = Updater::make(dist_, c.settings);
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(made.error().text, c.error) << c.what;
    EXPECT_EQ(made.error().kind, c.kind) << c.what;
  }
}

TEST_F(UpdaterFeedCheck, DownloadsAndVerifiesTellingEveryChunk) {
  struct Case {
    const char* name;
    // Chooses the older signature form over the prehashed one; both must verify.
    bool legacy;
    bool announced;
  } cases[] = {{"prehashed.tar.gz", false, true},
               {"legacy.tar.gz", true, true},
               {"unannounced.tar.gz", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string signature =
        publish_package(c.name, package_, key_, "timestamp:1765000000\tversion:1.9.1", c.legacy);
    // The server then states no length, so the observer must be told that the total is unknown.
    if (!c.announced)
      server_.set_rule(std::string("/packages/") + c.name, DistServer::Rule::unannounced());
    // Owned by the observer: it runs on the transfer thread.
    struct Seen {
      std::mutex mutex;
      std::size_t bytes = 0, chunks = 0;
      std::vector<std::optional<std::uint64_t>> announced;
    };
    // Held by the observer as well as by the test, so it stays valid for as long as either uses
    // it.
    auto seen = std::make_shared<Seen>();
    auto bytes = runtime_.block_on(updater().download(
        offer(c.name, signature), [seen](std::size_t length, std::optional<std::uint64_t> total) {
          std::lock_guard lock(seen->mutex);
          seen->bytes += length;
          ++seen->chunks;
          seen->announced.push_back(total);
        }));
    ASSERT_TRUE(bytes) << bytes.error().text;
    EXPECT_EQ(bytes->bytes(), package_);
    // The download is over, but the counts were written on another thread, so they are still read
    // under the lock.
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->bytes, package_.size());
    // A single call would satisfy the byte count above but would give no progress on the way.
    EXPECT_GT(seen->chunks, 1u);
    // The total must be the same for each chunk: the full 300011 from the first one on, or nothing
    // at all where no length was announced.
    const std::optional<std::uint64_t> expected =
        c.announced ? std::optional<std::uint64_t>(package_.size()) : std::nullopt;
    for (const auto& total : seen->announced)
      EXPECT_EQ(total, expected);
  }
}

// A download that fails, how it is classed and the text it fails with.
class UpdaterDownloadFailure : public UpdaterFeedCheck {
 protected:
  struct Case {
    // Serves both as the trace label and as the file name on the server, so it must equal the name
    // given to the helper that publishes the package.
    const char* name;
    std::function<std::string()> publish;  // the signature
    Kind kind;
    std::string error;  // "{url}" stands for the package's address
  };

  void expect_failures(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // publish() runs while the offer is being built, so the file and its rule are in place
      // before the request goes out.
      auto bytes = runtime_.block_on(updater().download(offer(c.name, c.publish())));
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().kind, c.kind);
      std::string expected = c.error;
      // Filled in here because the address depends on the case's name. Texts without the
      // placeholder stay as they are; 5 is its length, and just the first one is replaced.
      if (auto at = expected.find("{url}"); at != std::string::npos)
        expected.replace(at, 5, server_.url(std::string("packages/") + c.name));
      EXPECT_EQ(bytes.error().text, expected);
    }
  }

  // A well-signed package served under `rule`.
  std::function<std::string()> served(const char* name, DistServer::Rule rule) {
    // Captures by value, since the function runs after served() has returned. `name` is a bare
    // pointer, so callers pass string literals.
    return [this, name, rule] {
      auto signature = publish_package(name, package_, key_, kGood);
      server_.set_rule(std::string("/packages/") + name, rule);
      return signature;
    };
  }
  // The package well signed, then `change` on its file; the signature.
  std::function<std::string()> signed_then(
      const char* name, std::function<void(const std::filesystem::path&)> change) {
    // The change comes after signing, so the signature covers the old bytes and not those the
    // server sends.
    return [this, name, change] {
      auto signature = publish_package(name, package_, key_, kGood);
      change(server_.root() / "packages" / name);
      return signature;
    };
  }
  // The package published well signed, and `signature` offered instead.
  std::function<std::string()> offered_with(const char* name, std::string signature) {
    // The package's real signature is dropped. The transfer itself succeeds, which leaves the
    // offered signature as the cause of the failure.
    return [this, name, signature] {
      publish_package(name, package_, key_, kGood);
      return signature;
    };
  }

  static constexpr const char* kGood = "timestamp:1765000000\tversion:1.9.1";
};

TEST_F(UpdaterDownloadFailure, TransfersThatFailAreNotSignatureFailures) {
  // With 300011 bytes in all, half is 150005. A cut chunked body is reported as "150005 bytes",
  // one with an announced length as "150005 of 300011 bytes".
  const std::size_t whole = package_.size(), half = whole / 2;
  const std::string interrupted = "{url}: the transfer was interrupted after ";
  const auto cut = [&](const char* name, DistServer::Cut shape) {
    return served(name, DistServer::Rule::cut_short(shape));
  };
  // The last case grows the signed file to 67108865 bytes, one over the limit. Its signature no
  // longer fits either, yet the size must decide, so the kind is Other.
  expect_failures({
      {"cut-chunk-boundary", cut("cut-chunk-boundary", DistServer::Cut::AtChunkBoundary),
       Kind::Other, interrupted + fmt::format("{} bytes", half)},
      {"cut-no-last-chunk", cut("cut-no-last-chunk", DistServer::Cut::NoLastChunk), Kind::Other,
       interrupted + fmt::format("{} bytes", whole)},
      {"cut-inside-chunk", cut("cut-inside-chunk", DistServer::Cut::InsideChunk), Kind::Other,
       interrupted + fmt::format("{} bytes", half)},
      {"cut-short", cut("cut-short", DistServer::Cut::ShortOfLength), Kind::Other,
       interrupted + fmt::format("{} of {} bytes", half, whole)},
      {"cut-no-body", cut("cut-no-body", DistServer::Cut::NoBody), Kind::Other,
       interrupted + fmt::format("0 of {} bytes", whole)},
      {"missing", served("missing", DistServer::Rule::answer(404)), Kind::Other,
       "{url}: HTTP status 404"},
      {"server-error", served("server-error", DistServer::Rule::answer(503)), Kind::Other,
       "{url}: HTTP status 503"},
      {"stalled", served("stalled", DistServer::Rule::stalled()), Kind::Other,
       "{url}: no data for 1 s"},
      {"too-large",
       signed_then(
           "too-large",
           [](const auto& file) { std::filesystem::resize_file(file, kPackageMaxBytes + 1); }),
       Kind::Other, "{url}: the response is larger than 67108864 bytes"},
  });
}

TEST_F(UpdaterDownloadFailure, PackagesTheSignatureDoesNotCoverAreSignatureFailures) {
  test::MinisignKey other;
  // In these cases the bytes arrive whole and the signature is at fault. A valid signature is
  // refused too if it states another version or none. In "not base64!" the first invalid symbol is
  // the space at offset 3.
  expect_failures({
      {"other-key", [&] { return publish_package("other-key", package_, other, kGood); },
       Kind::Signature,
       "the signature does not verify: signed with key " + other.key_id() +
           ", but the public key is " + key_.key_id()},
      {"other-version",
       [&] { return publish_package("other-version", package_, key_, "version:1.9.2"); },
       Kind::Signature, "the signature is for version 1.9.2, not 1.9.1"},
      {"no-version",
       [&] { return publish_package("no-version", package_, key_, "timestamp:1765000000"); },
       Kind::Signature, "the signature states no version"},
      {"changed", signed_then("changed", [&](const auto& file) { put(file, package_ + "x"); }),
       Kind::Signature, "the signature does not verify: the signature does not match the data"},
      {"not-base64", offered_with("not-base64", "not base64!"), Kind::Signature,
       "the signature is not base64: invalid symbol 0x20 at offset 3"},
      {"not-a-signature",
       offered_with("not-a-signature", test::base64_of("untrusted comment: x\n")), Kind::Signature,
       "the signature is unreadable: expected four lines, found 1"},
  });
}

// A package as a release makes it: `tar` over a folder holding `files`, gzip-compressed.
std::string tar_package(const test::TempDir& dir, const std::vector<std::string>& files,
                        const std::string& version) {
  // A name such as "../evil" is written beside the "files" folder, so that tar finds it under the
  // same relative name.
  for (const auto& name : files) {
    put(dir.path() / "files" / name, "#!/bin/sh\necho " + version + "\n");
    std::filesystem::permissions(dir.path() / "files" / name, std::filesystem::perms(0755));
  }
  // The P flag makes tar keep a leading "../" in entry names; by default it would strip it, and
  // the package would hold no entry outside its folder.
  std::vector<std::string> argv = {"tar", "-C", (dir.path() / "files").string(), "-czPf",
                                   (dir.path() / "package.tar.gz").string()};
  // The names come after -C and are therefore looked up in "files", so the entries carry no folder
  // in front.
  argv.insert(argv.end(), files.begin(), files.end());
  test::run_tool(argv);
  return test::read_file(dir.path() / "package.tar.gz");
}

TEST_F(UpdaterFeedCheck, InstallsAVerifiedPackageBesideTheRunningVersion) {
  test::TempDir work;
  const std::string package = tar_package(work, {"ostrin", "ostrin-job"}, "1.9.1");
  const std::string signature =
      publish_package("ostrin.tar.gz", package, key_, "timestamp:1765000000\tversion:1.9.1");
  publish_feed("1.9.1", server_.url("packages/ostrin.tar.gz"), signature);
  const Updater updater = this->updater();
  auto offered = runtime_.block_on(updater.check(newer_than_190));
  ASSERT_TRUE(offered && *offered);
  auto bytes = runtime_.block_on(updater.download(**offered));
  ASSERT_TRUE(bytes) << bytes.error().text;
  auto executable = updater.install(**offered, *bytes);
  ASSERT_TRUE(executable) << executable.error();
  EXPECT_EQ(*executable, install_.path() / "versions/1.9.1/ostrin");
  EXPECT_EQ(test::run_tool({executable->string()}), "1.9.1\n");
  // Reached through the `trial` link, which shows that the install points it at the new version
  // and that the helper was unpacked along with the executable.
  EXPECT_EQ(test::run_tool({(install_.path() / "trial/ostrin-job").string()}), "1.9.1\n");
}

TEST_F(UpdaterFeedCheck, RefusesAPackageWithAnEntryOutsideItsFolderAndWritesNothing) {
  test::TempDir work;
  put(work.path() / "evil", "#!/bin/sh\necho evil\n");
  const std::string package = tar_package(work, {"ostrin", "ostrin-job", "../evil"}, "1.9.1");
  // Key and version are right, so the download has no reason to refuse the package and the entry's
  // name is left to the install.
  const std::string signature = publish_package("evil.tar.gz", package, key_, "version:1.9.1");
  const Offer evil = offer("evil.tar.gz", signature);
  auto bytes = runtime_.block_on(updater().download(evil));
  ASSERT_TRUE(bytes) << bytes.error().text;  // signed: only the install can refuse it
  auto executable = updater().install(evil, *bytes);
  ASSERT_FALSE(executable);
  EXPECT_EQ(executable.error(), "../evil: leaves the folder");
  EXPECT_EQ(test::run_tool({(install_.path() / "current/ostrin").string()}), "1.9.0\n");
  std::vector<std::string> left;
  // Lists what is on disk as relative paths, sorted below because the iterator promises no order.
  // The exact match rules out a `trial` link, a folder for 1.9.1 and a half-unpacked rest.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(install_.path()))
    left.push_back(entry.path().lexically_relative(install_.path()).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"current", "versions", "versions/1.9.0",
                                            "versions/1.9.0/ostrin", "versions/1.9.0/ostrin-job"}));
}

}  // namespace
}  // namespace ostrin::updater
