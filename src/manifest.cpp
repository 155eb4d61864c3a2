/*
 * Downloads a release's JSON manifest with its signature, verifies the signature over the bytes
 * received and only then parses them into versions and digests. The refresh of the newest manifest
 * and the lookup for one release share this path: two parallel requests under one time limit, then
 * verification, then parsing. The refresh also refuses pre-releases and anything older than the
 * version remembered in the state file for the same base, while the lookup insists on the exact
 * release asked for. Parsing first collects raw fields from reader events and interprets their
 * values afterwards.
 */
#include "manifest.h"

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <set>

#include <fmt/format.h>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/url/parse.hpp>

#include "facility/install_script.h"
#include "facility/json_reader.h"
#include "facility/minisign.h"
#include "facility/text.h"
#include "facility/timeout.h"
#include "log.h"

// GCC 12 pairs the inlined frame allocation of Asio's awaitables with the wrong operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrin {
namespace {

constexpr std::string_view kManifestTarget = "ostrin::startup";
constexpr std::string_view kFile = "platform.json";
constexpr std::string_view kSigFile = "platform.json.sig";
constexpr std::size_t kManifestMaxBytes = 1 << 20;  // per file
// The order must match the digests array in parse_manifest, which pairs the two by index.
constexpr std::array<std::string_view, 3> kDigestKeys = {"install.sh", "install.ps1", "wheel"};

enum class Field { Version, MinDesktop, Sha256, Other };

// The fields as read, before their values are interpreted.
struct RawManifest {
  // An absent field stays empty here, which parse_manifest tells apart from a field holding an
  // empty string.
  std::optional<std::string> version;
  std::optional<std::string> min_desktop;
  // std::less<> lets the map be searched with a string_view, without building a std::string for
  // each lookup.
  std::optional<std::map<std::string, std::string, std::less<>>> sha256;
};

// Follows the JSON by two pieces of state: depth(), which is 0 at the top-level value, 1 among its
// fields and 2 inside `sha256`, and field_, the last field name met at depth 1. Each value
// callback uses the pair to decide whether to store the value, refuse it or pass over it as part
// of an unknown field.
class ManifestReader final : public JsonReader {
 public:
  RawManifest raw;

  bool string(string_t& value) override {
    if (depth() == 1 && field_ == Field::Version) {
      raw.version = std::move(value);
      return true;
    }
    if (depth() == 1 && field_ == Field::MinDesktop) {
      raw.min_desktop = std::move(value);
      return true;
    }
    if (depth() == 2 && field_ == Field::Sha256) {
      // The map exists by now because start_object created it, and key() has already refused a
      // repeated name, so this emplace does not silently drop a second value.
      raw.sha256->emplace(digest_key_, std::move(value));
      return true;
    }
    // Reached by a string as the top-level value, one given for `sha256`, or one inside an unknown
    // field; only the last is accepted.
    return type_check("a string");
  }
  bool start_object(std::size_t) override {
    // Created before any key arrives, so an empty `sha256` object counts as present and is refused
    // later for its first absent digest, not as a missing field.
    if (depth() == 1 && field_ == Field::Sha256) raw.sha256.emplace();
    return nested("a map");
  }
  bool start_array(std::size_t) override { return nested("a sequence"); }
  bool key(string_t& key) override {
    if (depth() == 1) {
      field_ = key == "version"       ? Field::Version
               : key == "min_desktop" ? Field::MinDesktop
               : key == "sha256"      ? Field::Sha256
                                      : Field::Other;
      // A repeated known field is an error instead of letting the first or last value win. Unknown
      // fields may repeat, since their values are not used.
      if (field_ != Field::Other && !seen_.insert(field_).second)
        return fail(fmt::format("duplicate field `{}`", key));
    } else if (depth() == 2 && field_ == Field::Sha256) {
      // Applies to every name inside `sha256`, including those that kDigestKeys does not list.
      if (raw.sha256->contains(key))
        return fail(fmt::format("duplicate key `{}` in `sha256`", key));
      digest_key_ = key;
    }
    return true;
  }

 private:
  std::string_view field_name() const {
    switch (field_) {
      case Field::Version:
        return "version";
      case Field::MinDesktop:
        return "min_desktop";
      // Stands for Sha256 only: type_check rules out Other before it asks for a name.
      default:
        return "sha256";
    }
  }
  // A value where the reader expects a given type, or inside ignored content.
  bool type_check(std::string_view got) {
    if (depth() == 0) return fail(fmt::format("invalid type: {}, expected an object", got));
    if (depth() == 1 && field_ != Field::Other) {
      const bool map = field_ == Field::Sha256;
      return fail(fmt::format("invalid type: {}, expected {} for `{}`", got,
                              map ? "a map of strings" : "a string", field_name()));
    }
    if (depth() == 2 && field_ == Field::Sha256)
      return fail(
          fmt::format("invalid type: {}, expected a string for `sha256.{}`", got, digest_key_));
    // What remains lies under an unknown field, at whatever depth. Nothing under `sha256` gets
    // deeper than 2, because a nested value there has already failed above.
    return true;
  }
  bool scalar(const JsonScalar& value) override { return type_check(described(value)); }
  bool nested(std::string_view got) {
    // Only two maps are wanted: the top-level object and the one under `sha256`. Any other
    // container goes through type_check, so an object given for `version` fails with "invalid
    // type: a map, expected a string for `version`". Containers in ignored content are still
    // entered, so that depth() stays right for the fields after them.
    const bool top = depth() == 0 && got == "a map";
    const bool digests = depth() == 1 && field_ == Field::Sha256 && got == "a map";
    if (!top && !digests && !type_check(got)) return false;
    return enter();
  }

  Field field_ = Field::Other;
  std::set<Field> seen_;
  std::string digest_key_;
};

// Trims white space, decodes base64 and requires UTF-8.
std::expected<std::string, std::string> decode_base64_text(std::string_view name,
                                                           std::string_view text) {
  auto bytes = minisign::base64_decode(trim_ascii(text));
  if (!bytes) return std::unexpected(fmt::format("{} 不是 base64：{}", name, bytes.error()));
  // Valid UTF-8 is exactly what survives the lossy conversion unchanged.
  if (utf8_lossy(*bytes) != *bytes) return std::unexpected(fmt::format("{} 不是文本", name));
  return bytes;
}

std::expected<minisign::PublicKey, std::string> read_public_key(std::string_view base64_text) {
  // There are two layers: the configured text is base64 around a whole minisign key file, and the
  // decoded file is what parse_public_key reads. Signatures are wrapped the same way.
  auto file = decode_base64_text("公钥", base64_text);
  if (!file) return std::unexpected(file.error());
  auto key = minisign::parse_public_key(*file);
  if (!key) return std::unexpected(fmt::format("公钥读不出：{}", key.error()));
  return key;
}

std::expected<minisign::Signature, std::string> read_signature(std::string_view name,
                                                               std::string_view base64_text) {
  auto file = decode_base64_text(name, base64_text);
  if (!file) return std::unexpected(file.error());
  auto signature = minisign::parse_signature(*file);
  if (!signature) return std::unexpected(fmt::format("{} 读不出：{}", name, signature.error()));
  return signature;
}

bool is_sha256(std::string_view digest) {
  // A SHA-256 digest is 32 bytes, hence 64 hex digits. Either letter case is accepted here because
  // parse_manifest lowers the digest before storing it.
  if (digest.size() != 64) return false;
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // Mapping A to F is enough, since is_sha256 has already limited the text to hex digits.
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::expected<Manifest, std::string> parse_manifest(std::string_view json) {
  ManifestReader reader;
  const auto read = reader.read(json);
  const auto unreadable = [](std::string_view why) {
    return std::unexpected(fmt::format("{} 读不出：{}", kFile, why));
  };
  if (!read) return unreadable(read.error());
  RawManifest& raw = reader.raw;
  // Missing fields are reported before any value is interpreted, so a manifest with a malformed
  // version and no `sha256` is refused for the missing field.
  if (!raw.version) return unreadable("missing field `version`");
  if (!raw.min_desktop) return unreadable("missing field `min_desktop`");
  if (!raw.sha256) return unreadable("missing field `sha256`");

  Manifest manifest;
  auto version = Version::parse(*raw.version);
  if (!version) return std::unexpected(version.error().text());
  manifest.version = *version;
  auto min_desktop = Version::parse(*raw.min_desktop);
  if (!min_desktop) return std::unexpected(min_desktop.error().text());
  manifest.min_desktop = *min_desktop;

  std::string* digests[] = {&manifest.sha256_install_sh, &manifest.sha256_install_ps1,
                            &manifest.sha256_wheel};
  // All three digests are required on every system, although each runs only one of the scripts.
  // Additional names in the map are ignored.
  for (std::size_t i = 0; i < kDigestKeys.size(); ++i) {
    auto found = raw.sha256->find(kDigestKeys[i]);
    if (found == raw.sha256->end())
      return std::unexpected(fmt::format("{} 缺 sha256.{}", kFile, kDigestKeys[i]));
    if (!is_sha256(found->second))
      return std::unexpected(fmt::format("{} 的 sha256.{} 不是 sha256", kFile, kDigestKeys[i]));
    *digests[i] = lower(found->second);
  }
  return manifest;
}

namespace {

// A failed request of the pair; its text ends the fetch at once.
struct FetchFailure {
  std::string text;
};

// Takes its arguments by value so that the coroutine owns them while suspended. It throws instead
// of returning an error because the parallel group recognises a failed request by its exception.
Task<std::string> fetch_body(HttpClient client, std::string url) {
  auto response = co_await client.get(url, kManifestMaxBytes);
  if (!response) throw FetchFailure{fmt::format("取不到 {}：{}", url, response.error())};
  if (response->status >= 400 && response->status <= 599)
    throw FetchFailure{fmt::format("取不到 {}：{}", url, http_status_text(response->status))};
  co_return std::move(response->body);
}

struct Bodies {
  std::string json;
  std::string signature;
};

// Both bodies, or the first failure; the other request is cancelled then.
Task<std::expected<Bodies, std::string>> fetch_both(HttpClient client, std::string json_url,
                                                    std::string sig_url) {
  auto executor = co_await asio::this_coro::executor;
  // The group yields the indexes in order of completion, then an exception and a result for each
  // request. Index 0 is the JSON and 1 the signature, which the errors array must follow. If the
  // signature request fails first, order is {1, 0} and errors[1] supplies the text; the cancelled
  // JSON request is not looked at.
  auto [order, json_error, json, sig_error, signature] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, fetch_body(client, std::move(json_url)), asio::deferred),
          asio::co_spawn(executor, fetch_body(client, std::move(sig_url)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
  // In the order they finished: the first failure wins; a cancelled request fails after it.
  const std::exception_ptr errors[] = {json_error, sig_error};
  for (std::size_t index : order) {
    if (!errors[index]) continue;
    try {
      // Rethrowing is how the exception's content is reached. Anything other than a FetchFailure
      // leaves this coroutine as an exception.
      std::rethrow_exception(errors[index]);
    } catch (FetchFailure& failure) {
      co_return std::unexpected(std::move(failure.text));
    }
  }
  co_return Bodies{std::move(json), std::move(signature)};
}

// The directory must end in a slash, because resolving a relative reference replaces everything
// after the last one: "platform.json" against "/dist/" gives "/dist/platform.json", but against
// "/dist" it gives "/platform.json".
std::expected<boost::urls::url, std::string> resolve(const boost::urls::url& directory,
                                                     std::string_view relative) {
  auto reference = boost::urls::parse_relative_ref(relative);
  boost::urls::url out;
  if (!reference) return std::unexpected(reference.error().message());
  if (auto done = boost::urls::resolve(directory, *reference, out); !done)
    return std::unexpected(done.error().message());
  return out;
}

// Reads the state's "{version} {base}" entry, split at the first space. The version counts only
// for the base it was seen at, so after a change of base there is no lower bound until a manifest
// from the new one is accepted. An entry that cannot be read is treated as never seen.
std::optional<Version> remembered_version(const std::optional<std::string>& newest,
                                          std::string_view base) {
  if (!newest) return std::nullopt;
  const auto space = newest->find(' ');
  if (space == std::string::npos || std::string_view(*newest).substr(space + 1) != base)
    return std::nullopt;
  auto version = Version::parse(std::string_view(*newest).substr(0, space));
  if (!version) return std::nullopt;
  return *version;
}

}  // namespace

std::uint64_t seconds_since_epoch(std::chrono::system_clock::time_point time) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  // A clock set before 1970 gives 0; a plain cast would wrap the negative count round to a huge
  // number.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::expected<Manifest, std::string> verify_manifest(std::string_view public_key,
                                                     std::string_view json,
                                                     std::string_view signature) {
  auto key = read_public_key(public_key);
  if (!key) return std::unexpected(key.error());
  auto sig = read_signature(kSigFile, utf8_lossy(signature));
  if (!sig) return std::unexpected(sig.error());
  // Verified over the JSON exactly as received, so the text must not be reformatted or converted
  // before this call. Parsing waits until it succeeds.
  if (auto valid = minisign::verify(*key, *sig, json); !valid)
    return std::unexpected(fmt::format("{} 的签名对不上：{}", kFile, valid.error()));
  return parse_manifest(json);
}

Task<std::expected<Manifest, std::string>> fetch_manifest(HttpClient client,
                                                          boost::urls::url directory,
                                                          std::string public_key,
                                                          std::chrono::seconds limit) {
  auto json_url = resolve(directory, kFile);
  if (!json_url)
    co_return std::unexpected(
        fmt::format("取不到 {}{}：{}", directory.buffer(), kFile, json_url.error()));
  auto sig_url = resolve(directory, kSigFile);
  if (!sig_url)
    co_return std::unexpected(
        fmt::format("取不到 {}{}：{}", directory.buffer(), kSigFile, sig_url.error()));

  // The limit covers both requests together. The result has two layers: the outer one is empty
  // when time ran out, the inner one holds the first request's failure.
  auto bodies = co_await with_timeout(fetch_both(std::move(client), std::string(json_url->buffer()),
                                                 std::string(sig_url->buffer())),
                                      limit);
  if (!bodies) co_return std::unexpected(fmt::format("{} 秒内没取到 {}", limit.count(), kFile));
  if (!*bodies) co_return std::unexpected(std::move(bodies->error()));
  co_return verify_manifest(public_key, (*bodies)->json, (*bodies)->signature);
}

// The state file is taken by reference and used again after the download, so it must outlive this
// task. Every refusal ends as an empty result; the caller does not learn the reason.
Task<std::optional<Manifest>> refresh_newest_manifest(ManifestSource source, StateFile& state) {
  if (!source.base) co_return std::nullopt;
  const std::string base(source.base->buffer());
  const auto remembered = remembered_version(state.load().newest_manifest, base);

  auto fetched =
      co_await fetch_manifest(source.client, *source.base, source.public_key, source.limit);
  // Reads the version out of `fetched`, so it may be called only while that holds a manifest. The
  // assignments below are sound because the text is built before the error replaces the manifest.
  const auto older_than = [&](const Version& seen) {
    return fmt::format("最新的 {} 写的是 {}，比见过的 {} 旧", kFile, fetched->version.display(),
                       seen.display());
  };
  // A pre-release is refused however new it is, and before the state is touched, so it cannot
  // become the remembered version.
  if (fetched && fetched->version.is_prerelease()) {
    fetched = std::unexpected(
        fmt::format("最新的 {} 写的是预发布 {}", kFile, fetched->version.display()));
  } else if (fetched && remembered && fetched->version < *remembered) {
    fetched = std::unexpected(older_than(*remembered));
  }
  if (fetched) {
    // Decided again on what the file holds now: another writer may have moved it forward.
    std::optional<Version> newer_on_disk;
    const std::uint64_t checked_at = seconds_since_epoch(std::chrono::system_clock::now());
    state.update([&](ShellState& s) {
      const auto seen = remembered_version(s.newest_manifest, base);
      // Returns before anything is changed, so a refused manifest does not move checked_at either.
      if (seen && fetched->version < *seen) {
        newer_on_disk = seen;
        return;
      }
      // Written only on a first sight or a step forward; fetching the same version again just
      // renews checked_at.
      if (!seen || *seen < fetched->version)
        s.newest_manifest = fmt::format("{} {}", fetched->version.display(), base);
      s.checked_at = checked_at;
    });
    // Set after the update, not inside it, because the callback still reads the fetched version.
    if (newer_on_disk) fetched = std::unexpected(older_than(*newer_on_disk));
  }
  if (!fetched) {
    log::warn(kManifestTarget, "manifest.unavailable reason={}", fetched.error());
    co_return std::nullopt;
  }
  log::info(kManifestTarget, "manifest.ok version={} min_desktop={}", fetched->version.display(),
            fetched->min_desktop.display());
  co_return std::move(*fetched);
}

Task<std::expected<Manifest, std::string>> manifest_for_release(ManifestSource source,
                                                                Version release,
                                                                std::optional<Manifest> newest) {
  // The newest manifest is reused without a request when it already describes this release.
  if (newest && newest->version == release) co_return std::move(*newest);
  if (!source.base) co_return std::unexpected(source.base.error());
  // The added slash makes the release's name a directory, so the file names resolve inside it.
  auto directory = resolve(*source.base, release.distribution() + "/");
  if (!directory)
    co_return std::unexpected(fmt::format("取不到 {}{}/：{}", source.base->buffer(),
                                          release.distribution(), directory.error()));

  auto manifest =
      co_await fetch_manifest(source.client, *directory, source.public_key, source.limit);
  // A valid signature shows who signed the manifest, not which release folder it belongs in.
  // Without this comparison, a genuine manifest of another release found here would supply the
  // wrong digests.
  if (manifest && manifest->version != release)
    co_return std::unexpected(fmt::format("{}{} 写的是 {}，不是 {}", directory->buffer(), kFile,
                                          manifest->version.display(), release.display()));
  co_return manifest;
}

// Returns a reference into the manifest, so the manifest must stay alive while the digest is used.
// Any extension other than "ps1" selects the shell script's digest.
const std::string& install_script_digest(const Manifest& manifest) {
  return install_script_extension() == "ps1" ? manifest.sha256_install_ps1
                                             : manifest.sha256_install_sh;
}

}  // namespace ostrin
