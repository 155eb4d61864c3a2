/*
 * Publishes signed manifests on the local HTTPS server and checks what the client makes of them,
 * from the bare fetch up to the choice of manifest for a release. A fetch needs platform.json and
 * its signature under one time limit, then the signature must hold before the body is parsed, and
 * the tests pin the error text of each stage. The refresh of the newest manifest adds rules
 * against pre-releases and rollbacks and records its result in shell.json. The server and key are
 * shared between tests, so the fixture resets the server first and the derived fixtures build on
 * that.
 */
#include "manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "facility/install_script.h"
#include "facility/runtime.h"
#include "support/dist.h"
#include "support/support.h"

namespace ostrin {
namespace {

using namespace std::chrono_literals;
using test::DistServer;
using Clock = std::chrono::steady_clock;

// Well-formed digests of 64 hex digits, each of another letter, so a value that lands in the wrong
// field shows.
const std::string kSh(64, 'a'), kPs1(64, 'b'), kWheel(64, 'c');

// A complete manifest that parses; tests vary the version, or pass `sh` to try another form of
// digest. The minimum stays 1.9.0.
std::string manifest_json(const std::string& version, const std::string& sh = kSh) {
  nlohmann::json digests = {{"install.sh", sh}, {"install.ps1", kPs1}, {"wheel", kWheel}};
  return nlohmann::json{{"version", version}, {"min_desktop", "1.9.0"}, {"sha256", digests}}.dump();
}

// The parse result is a view into `text`; the returned url holds its own copy of the characters.
boost::urls::url url_of(const std::string& text) {
  return boost::urls::url(boost::urls::parse_absolute_uri(text).value());
}

class ManifestFetch : public testing::Test {
 protected:
  // The server is shared by all tests of the program; without the reset, rules and logged requests
  // of an earlier test would leak into this one.
  ManifestFetch() { server_.reset(); }

  // platform.json and its signature in `folder` ("" for the base) of the server.
  void publish(const std::string& folder, const std::string& json, bool legacy = false) {
    test::publish_signed(server_.root() / folder / "platform.json", json, key_, legacy);
  }
  // The base ends in a slash already, and a folder gets its own, so that file names can be
  // appended directly: "legacy" gives the base followed by "legacy/".
  std::string directory(const std::string& folder) const {
    return server_.base_url() + (folder.empty() ? "" : folder + "/");
  }
  std::expected<Manifest, std::string> fetch(const std::string& folder,
                                             std::chrono::seconds limit = 20s) {
    return fetch_with(folder, key_.public_key_base64(), limit);
  }
  // Takes the key as text, so a test can hand in one that is malformed; `limit` covers both files
  // together.
  std::expected<Manifest, std::string> fetch_with(const std::string& folder,
                                                  const std::string& public_key,
                                                  std::chrono::seconds limit = 20s) {
    return runtime_.block_on(fetch_manifest(dist_, url_of(directory(folder)), public_key, limit));
  }
  // `base` may hold an error instead of an address, as when the configured address cannot be read;
  // what becomes of that is for the callee to decide.
  ManifestSource source(std::expected<boost::urls::url, std::string> base,
                        std::chrono::seconds limit = 20s) {
    return {dist_, std::move(base), key_.public_key_base64(), limit};
  }

  DistServer& server_ = test::shared_dist_server();  // first: it makes the certificate trusted
  const test::MinisignKey& key_ = test::shared_key();
  Runtime runtime_;
  HttpClient dist_ = make_dist_client(build::kVersion).value();
};

// The same manifest is signed in the prehashed and the legacy form and must be accepted in both.
// Its install.sh digest is in mixed case and has to come out in lower case, since digests are
// later compared as text.
TEST_F(ManifestFetch, AcceptsBothSignatureFormsAndLowersDigests) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
  for (bool legacy : {false, true}) {
    const std::string folder = legacy ? "legacy" : "prehashed";
    publish(folder, manifest_json("1.9.4", upper), legacy);
    auto manifest = fetch(folder);
    ASSERT_TRUE(manifest) << folder << ": " << manifest.error();
    EXPECT_EQ(manifest->version, Version::parse("1.9.4").value());
    EXPECT_EQ(manifest->min_desktop, Version::parse("1.9.0").value());
    EXPECT_EQ(manifest->sha256_install_sh,
              "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    EXPECT_EQ(manifest->sha256_install_ps1, kPs1);
    EXPECT_EQ(manifest->sha256_wheel, kWheel);
    // The script this system runs: install.sh on Linux, install.ps1 on Windows.
    EXPECT_EQ(install_script_digest(*manifest), install_script_extension() == "ps1"
                                                    ? manifest->sha256_install_ps1
                                                    : manifest->sha256_install_sh);
  }
}

// A fetch that fails and the text it fails with.
class ManifestRefusal : public ManifestFetch {
 protected:
  using Setup = std::function<void(const std::string& folder)>;
  // The folder doubles as the name of the case in failure output and keeps its files and server
  // rules apart from those of the other cases.
  struct Case {
    std::string folder;
    Setup setup;
    std::string expected;  // "{dir}" stands for the folder's URL
    // The base64 text given to the fetch; most cases pass the real key so that something else
    // fails.
    std::string public_key;
  };

  // Prepares each folder, fetches from it and compares the whole error text. The address is known
  // only at run time, so the first "{dir}" is replaced with it; its 5 characters are the length
  // passed to replace. Texts without the mark are compared as they stand.
  void expect_refusals(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.folder);
      c.setup(c.folder);
      auto manifest = fetch_with(c.folder, c.public_key);
      ASSERT_FALSE(manifest);
      std::string expected = c.expected;
      if (auto at = expected.find("{dir}"); at != std::string::npos)
        expected.replace(at, 5, directory(c.folder));
      EXPECT_EQ(manifest.error(), expected);
    }
  }

  void write(const std::string& folder, const std::string& file, const std::string& bytes) {
    test::write_file(server_.root() / folder / file, bytes);
  }
  // The good manifest, signed, then `change` on the folder.
  Setup good_then(std::function<void(const std::string& folder)> change) {
    // `change` is captured by value because the returned function runs after good_then has ended.
    // The good files go first, so that the change replaces or overrides one part of a manifest
    // that would otherwise be accepted.
    return [this, change](const std::string& folder) {
      publish(folder, good_);
      change(folder);
    };
  }
  // The body is signed with the real key, so it passes the signature check and has to fail at
  // parsing.
  Setup json(const std::string& body) {
    return [this, body](const std::string& folder) { publish(folder, body); };
  }
  // Replaces the signature file alone; the manifest beside it stays good.
  Setup sig_file(const std::string& text) {
    return good_then([this, text](const std::string& f) { write(f, "platform.json.sig", text); });
  }
  // The manifest, signed, but its body cut short on the way.
  Setup cut(DistServer::Cut shape) {
    // The file on disk stays whole; the rule cuts the body while it is served.
    return good_then([this, shape](const std::string& f) {
      server_.set_rule("/" + f + "/platform.json", DistServer::Rule::cut_short(shape));
    });
  }
  Setup answer(const std::string& file, int status) {
    return good_then([this, file, status](const std::string& f) {
      server_.set_rule("/" + f + "/" + file, DistServer::Rule::answer(status));
    });
  }
  // The message names the total only if the server announced a length: "N of M bytes" for a body
  // with a length, "N bytes" for a chunked one.
  std::string interrupted(std::size_t received, bool announced) const {
    return "取不到 {dir}platform.json：the transfer was interrupted after " +
           (announced ? fmt::format("{} of {} bytes", received, good_.size())
                      : fmt::format("{} bytes", received));
  }

  const std::string good_ = manifest_json("1.9.4");
  const std::string key_text_ = key_.public_key_base64();
};

// Failures of the transfer itself are reported with the address of the file and the cause, before
// any signature is looked at.
TEST_F(ManifestRefusal, TransfersThatFailNameTheFileAndWhy) {
  const std::size_t half = good_.size() / 2;
  expect_refusals({
      {"sig404", answer("platform.json.sig", 404), "取不到 {dir}platform.json.sig：HTTP status 404",
       key_text_},
      {"json500", answer("platform.json", 500), "取不到 {dir}platform.json：HTTP status 500",
       key_text_},
      {"cut-short", cut(DistServer::Cut::ShortOfLength), interrupted(half, true), key_text_},
      {"cut-no-body", cut(DistServer::Cut::NoBody), interrupted(0, true), key_text_},
      {"huge", good_then([this](const std::string& f) {
         // One byte over the limit of 1 << 20 = 1048576. The signature no longer fits this body
         // either, but the size has to be what is reported.
         write(f, "platform.json", std::string((1 << 20) + 1, ' '));
       }),
       "取不到 {dir}platform.json：the response is larger than 1048576 bytes", key_text_},
  });
}

// In "cut-no-last-chunk" the whole manifest arrives and its signature would hold. It is still
// refused, because without the closing chunk the client cannot know that the body is complete.
TEST_F(ManifestRefusal, ChunkedBodiesCutShortAreTransferFailures) {
  const std::size_t half = good_.size() / 2;
  expect_refusals({
      {"cut-chunk-boundary", cut(DistServer::Cut::AtChunkBoundary), interrupted(half, false),
       key_text_},
      {"cut-no-last-chunk", cut(DistServer::Cut::NoLastChunk), interrupted(good_.size(), false),
       key_text_},
      {"cut-inside-chunk", cut(DistServer::Cut::InsideChunk), interrupted(half, false), key_text_},
  });
}

// The checks run in layers and each layer has its own message: base64, then text, then the line
// layout, then the key id, then the signature. In "not base64" the first bad symbol is the space
// at offset 3; the bytes c3 28 and ff fe decode from base64 but are not valid UTF-8.
TEST_F(ManifestRefusal, KeysAndSignaturesThatDoNotHoldSayWhy) {
  test::MinisignKey other;
  expect_refusals({
      {"keybase64", json(good_), "公钥 不是 base64：invalid symbol 0x20 at offset 3", "not base64"},
      {"keytext", json(good_), "公钥 不是文本", test::base64_of("\xc3\x28 key")},
      {"keyfile", json(good_), "公钥读不出：expected a comment line and a key line",
       test::base64_of("one line")},
      {"sigbase64", sig_file("%%%%"),
       "platform.json.sig 不是 base64：invalid symbol 0x25 at offset 0", key_text_},
      {"sigtext", sig_file(test::base64_of("\xff\xfe")), "platform.json.sig 不是文本", key_text_},
      {"sigfile", sig_file(test::base64_of("untrusted comment: x\n")),
       "platform.json.sig 读不出：expected four lines, found 1", key_text_},
      {"otherkey",
       [&](const std::string& f) {
         // A sound signature by the wrong key. The message names both key ids, which tells a wrong
         // key apart from changed data.
         test::publish_signed(server_.root() / f / "platform.json", good_, other);
       },
       "platform.json 的签名对不上：signed with key " + other.key_id() +
           ", but the public key is " + key_.key_id(),
       key_text_},
      {"changedbyte", good_then([this](const std::string& f) {
         // Turns 1.9.4 into 1.9.5 by its last character, 4 places after the start of the match.
         // The result is still valid JSON of the same length from the right key, so nothing but
         // the signature can reveal it.
         std::string changed = good_;
         changed[changed.find("1.9.4") + 4] = '5';
         write(f, "platform.json", changed);
       }),
       "platform.json 的签名对不上：the signature does not match the data", key_text_},
  });
}

// These bodies are properly signed, so the reader itself has to refuse them. It is stricter than a
// plain JSON parse, which would accept a repeated key in silence. In "trailing" the object takes
// 19 columns and a space follows, so the stray x is at column 21. "short" has 63 digits where 64
// are needed.
TEST_F(ManifestRefusal, BodiesThatAreNoManifestSayWhatIsWrong) {
  expect_refusals({
      {"notjson", json("version: 1.9.4"),
       "platform.json 读不出：parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: 'v'",
       key_text_},
      {"bom", json("\xEF\xBB\xBF" + good_),
       "platform.json 读不出：unexpected byte-order mark at line 1 column 1", key_text_},
      {"duplicate",
       json(R"({"version":"1.9.4","min_desktop":"1.9.0","version":"1.9.5","sha256":{}})"),
       "platform.json 读不出：duplicate field `version`", key_text_},
      {"trailing", json(R"({"version":"1.9.4"} x)"),
       "platform.json 读不出：parse error at line 1, column 21: syntax error while parsing value - "
       R"(invalid literal; last read: '"1.9.4"} x'; expected end of input)",
       key_text_},
      {"type", json(R"({"version":194,"min_desktop":"1.9.0","sha256":{}})"),
       "platform.json 读不出：invalid type: a number, expected a string for `version`", key_text_},
      {"missing", json(R"({"version":"1.9.4","min_desktop":"1.9.0"})"),
       "platform.json 读不出：missing field `sha256`", key_text_},
      {"version", json(manifest_json("1.9")), "看不懂的版本号：1.9", key_text_},
      {"nosh",
       json(R"({"version":"1.9.4","min_desktop":"1.9.0","sha256":{"install.ps1":")" + kPs1 +
            R"(","wheel":")" + kWheel + R"("}})"),
       "platform.json 缺 sha256.install.sh", key_text_},
      {"short", json(manifest_json("1.9.4", std::string(63, 'a'))),
       "platform.json 的 sha256.install.sh 不是 sha256", key_text_},
  });
}

TEST_F(ManifestFetch, OneTimerCoversThePairAndTheFirstFailureEndsIt) {
  // The limit is four units, as the shell's is four seconds; a unit wide enough for a loaded
  // machine to keep the order of the events.
  constexpr auto unit = 1s;
  constexpr std::chrono::seconds limit{4};
  publish("", manifest_json("1.9.4"));
  // Measures with the steady clock, which changes of the system time do not move.
  const auto timed_fetch = [&] {
    const auto start = Clock::now();
    auto manifest = fetch("", limit);
    return std::pair(std::move(manifest), Clock::now() - start);
  };

  // Both files take 2 s. Fetched together they are done after 2 s; one after the other they would
  // need 4 s and run into the limit.
  server_.set_rule("/platform.json", DistServer::Rule::delayed(2 * unit));
  server_.set_rule("/platform.json.sig", DistServer::Rule::delayed(2 * unit));
  auto [both_early, _] = timed_fetch();
  EXPECT_TRUE(both_early) << both_early.error();

  // The manifest arrives at 3 s, the signature would at 5 s, so the timer ends the pair at 4 s.
  // The message names platform.json even though the signature is the late one.
  server_.set_rule("/platform.json", DistServer::Rule::delayed(3 * unit));
  server_.set_rule("/platform.json.sig", DistServer::Rule::delayed(5 * unit));
  auto [late, late_after] = timed_fetch();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "4 秒内没取到 platform.json");
  EXPECT_GE(late_after, 4 * unit);
  EXPECT_LT(late_after, 5 * unit);

  // The missing signature is known at once and must end the fetch without waiting 5 s for the
  // manifest, hence the bound of 2 s.
  server_.set_rule("/platform.json", DistServer::Rule::delayed(5 * unit));
  server_.set_rule("/platform.json.sig", DistServer::Rule::answer(404));
  auto [failed, failed_after] = timed_fetch();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "取不到 " + server_.url("platform.json.sig") + "：HTTP status 404");
  EXPECT_LT(failed_after, 2 * unit);
}

// Fractions are dropped, so 999 ms more do not change the second. Times before 1970 give 0, since
// a negative count would wrap to a huge value in the unsigned result.
TEST(CheckedAt, IsWholeSecondsSince1970AndZeroBefore) {
  using std::chrono::system_clock;
  const struct {
    system_clock::time_point time;
    std::uint64_t seconds;
  } cases[] = {
      {system_clock::time_point{}, 0},
      {system_clock::time_point{} + 1700000000s + 999ms, 1700000000},
      {system_clock::time_point{} - 1ms, 0},
      {system_clock::time_point{} - 86400s * 365 * 70, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(seconds_since_epoch(c.time), c.seconds);
}

// Adds a state file in a folder of its own and a good 1.9.4 at the base, so a test that publishes
// nothing itself still has a manifest to refresh from.
class NewestManifest : public ManifestFetch {
 protected:
  NewestManifest() { publish("", manifest_json("1.9.4")); }

  std::optional<Manifest> refresh() {
    return runtime_.block_on(refresh_newest_manifest(source(url_of(base_)), state_));
  }
  // The refresh gives nothing, logs only "manifest.unavailable" with `reason`, writes nothing.
  void expect_refused(const std::string& reason) {
    // The content is compared before and after, so even a change of checked_at alone would show.
    // Call remember first, so that there is a file to read.
    const std::string before = test::read_file(state_.path());
    test::LogTail log;
    EXPECT_EQ(refresh(), std::nullopt);
    EXPECT_EQ(test::read_file(state_.path()), before);
    const auto lines = log.matching("manifest.");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(test::without_stamp(lines[0]),
              "WARN ostrin::startup manifest.unavailable reason=" + reason);
  }
  // Port and check time get values that a refresh would not produce, so a lost or rewritten field
  // is noticed. `newest` is "<version> <base>", or nothing to clear the memory.
  void remember(std::optional<std::string> newest) {
    state_.update([&](ShellState& s) {
      s.port = 4321;
      s.checked_at = 5;
      s.newest_manifest = newest;
    });
  }

  const std::string base_ = server_.base_url();
  test::TempDir dir_;
  // Declared after dir_, whose path it needs.
  StateFile state_{dir_ / "shell.json"};
};

// 1.9.2 is refused because 1.9.3 was already seen from this base. 1.9.4rc1 is newer than 1.9.3 and
// still refused, as it is with nothing remembered: a pre-release is never taken as the newest.
TEST_F(NewestManifest, RefusesPreReleasesAndRollbacksWithoutWriting) {
  struct Case {
    std::string served;
    std::optional<std::string> remembered;
    std::string reason;
  } cases[] = {
      {"1.9.2", "1.9.3 " + base_, "最新的 platform.json 写的是 1.9.2，比见过的 1.9.3 旧"},
      {"1.9.4rc1", "1.9.3 " + base_, "最新的 platform.json 写的是预发布 1.9.4-rc.1"},
      {"1.9.4rc1", std::nullopt, "最新的 platform.json 写的是预发布 1.9.4-rc.1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.served + " after " + c.remembered.value_or("nothing"));
    publish("", manifest_json(c.served));
    remember(c.remembered);
    expect_refused(c.reason);
  }
}

// The remembered version counts only for the base stored with it: 1.9.9 from another address does
// not make 1.9.4 a rollback. Text that cannot be read counts as nothing remembered.
TEST_F(NewestManifest, RemembersOnlyNewerReleasesForTheSameBase) {
  struct Case {
    std::string served;
    std::string remembered;
    std::string newest_after;
  } cases[] = {
      // An equal version is not written again: its spelling stays.
      {"1.9.3", "v1.9.3 " + base_, "v1.9.3 " + base_},
      {"1.9.4", "1.9.3 " + base_, "1.9.4 " + base_},
      {"1.9.4", "1.9.9 https://elsewhere.example/fernwork/dist/", "1.9.4 " + base_},
      {"1.9.4", "garbage", "1.9.4 " + base_},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.served + " after " + c.remembered);
    publish("", manifest_json(c.served));
    remember(c.remembered);
    test::LogTail log;
    // Cut to whole seconds like checked_at itself. With the fraction kept, a refresh within the
    // same second could seem to lie before its own start.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto manifest = refresh();
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->version.display(), c.served);
    const ShellState state = state_.load();
    EXPECT_EQ(state.newest_manifest, c.newest_after);
    ASSERT_TRUE(state.checked_at);
    // The time moves on from the remembered 5 even where the version was equal and its text
    // stayed.
    EXPECT_GE(*state.checked_at, static_cast<std::uint64_t>(before));
    EXPECT_EQ(state.port, 4321);
    const auto lines = log.matching("manifest.");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(test::without_stamp(lines[0]),
              "INFO ostrin::startup manifest.ok version=" + c.served + " min_desktop=1.9.0");
  }
}

// Without a usable base there is nothing to ask: no request, no manifest line in the log, and no
// result.
TEST_F(NewestManifest, UnusableBaseOrFailedFetchChangesNothing) {
  remember("1.9.3 " + base_);
  const std::string before = test::read_file(state_.path());

  test::LogTail quiet;
  EXPECT_EQ(runtime_.block_on(
                refresh_newest_manifest(source(std::unexpected("CIRRIX_DIST 不是地址")), state_)),
            std::nullopt);
  // The fixture's reset emptied the request log and publishing writes files directly, so an entry
  // here could come only from the refresh.
  EXPECT_TRUE(server_.log().empty());
  EXPECT_TRUE(quiet.matching("manifest.").empty());

  // The manifest is good but its signature is missing; this failure is logged as unavailable, and
  // the state file stays as it was.
  server_.set_rule("/platform.json.sig", DistServer::Rule::answer(404));
  expect_refused("取不到 " + server_.url("platform.json.sig") + "：HTTP status 404");
}

// The folder is named by the compact spelling: asking for 1.9.4-rc.1 reads from 1.9.4rc1. The
// manifest found there must name the version asked for.
TEST_F(ManifestFetch, ReleaseManifestComesFromItsFolderAndMustNameIt) {
  const auto release = [&](const std::string& version, std::optional<Manifest> newest) {
    return runtime_.block_on(manifest_for_release(source(url_of(server_.base_url())),
                                                  Version::parse(version).value(), newest));
  };
  publish("1.9.4rc1", manifest_json("1.9.4rc1"));
  // A manifest for 1.9.4 in the folder of 1.9.5: correctly signed, but of another release, so it
  // must be refused.
  publish("1.9.5", manifest_json("1.9.4"));
  publish("1.9.6", manifest_json("1.9.6"));

  auto pre = release("1.9.4-rc.1", std::nullopt);
  ASSERT_TRUE(pre) << pre.error();
  EXPECT_EQ(pre->version.display(), "1.9.4-rc.1");

  EXPECT_EQ(release("1.9.5", std::nullopt).error(),
            server_.url("1.9.5/") + "platform.json 写的是 1.9.4，不是 1.9.5");

  // The newest manifest of this start is reused only for exactly its version.
  const Manifest newest{Version::parse("1.9.6").value(), Version::parse("1.9.0").value(),
                        std::string(64, 'd'), kPs1, kWheel};
  const std::size_t requests = server_.log().size();
  EXPECT_EQ(release("1.9.6", newest), newest);
  // No new request: the manifest was reused and not fetched again.
  EXPECT_EQ(server_.log().size(), requests);
  // One version off is enough to rule out reuse, so the next call has to fetch and bring the
  // published digest.
  Manifest older = newest;
  older.version = Version::parse("1.9.5").value();
  auto fetched = release("1.9.6", older);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->sha256_install_sh, kSh);

  // An error in place of the base is handed back word for word.
  EXPECT_EQ(runtime_
                .block_on(manifest_for_release(source(std::unexpected("no base")),
                                               Version::parse("1.9.6").value(), std::nullopt))
                .error(),
            "no base");
}

}  // namespace
}  // namespace ostrin
