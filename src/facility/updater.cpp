/*
 * Finds a newer release, downloads its package and lets it be installed only after its signature
 * has been checked. Making an updater validates the settings first; a check then reads the JSON
 * feed and yields an offer when the feed's version is newer. A download turns that offer into a
 * verified package, and installing accepts nothing else. Each step reports failure as a value with
 * a text, and the network steps work on their own copies of the client and settings.
 */
#include "facility/updater.h"

#include <set>

#include <fmt/format.h>

#include "build_config.h"
#include "facility/json_reader.h"
#include "facility/minisign.h"
#include "facility/process.h"
#include "facility/text.h"
#include "facility/url.h"

namespace ostrin::updater {

// Complete only in this source file, so a VerifiedPackage constructor that takes a Key can be
// called only with one made here, after verification.
class VerifiedPackage::Key {};

namespace {

constexpr std::string_view kFeedPath = "/fernwork/dist/desktop/latest.json";
constexpr std::string_view kVersionWord = "version:";

// The feed as events: the members it knows at depth 1, the targets at depth 2, their
// members at depth 3; anything else is skipped whole.
class FeedReader final : public JsonReader {
 public:
  Feed feed;
  // Presence is kept apart from the value, because an empty version string still counts as a
  // member that was given.
  bool has_version = false;
  bool has_platforms = false;

  bool string(string_t& value) override {
    // At depth 0 there is no current member, so a document that is a bare string goes on to the
    // type error instead of being ignored.
    if (skipping() || (depth() > 0 && !known())) return true;
    if (depth() == 1 && field_ == "version") {
      feed.version = std::move(value);
      has_version = true;
      return true;
    }
    if (depth() == 1 && field_ == "notes") return feed.notes = std::move(value), true;
    if (depth() == 1 && field_ == "pub_date") return feed.pub_date = std::move(value), true;
    if (depth() == 3 && member_ == "url") return package().url = std::move(value), true;
    if (depth() == 3 && member_ == "signature") return package().signature = std::move(value), true;
    return mistyped("a string");
  }
  bool start_object(std::size_t) override {
    if (skipping() || (depth() > 0 && !known())) return skip();
    // The depth is that of the surrounding object: 0 for the feed itself, 1 for the platforms map,
    // 2 for one target's entry. Each object entered gets its own set of seen names.
    if (depth() == 0 || (depth() == 1 && field_ == "platforms") || depth() == 2) {
      if (depth() == 1) has_platforms = true;
      // The entry must exist before its strings arrive, since package() looks it up with at. It
      // also lets complete() report an entry that has no members.
      if (depth() == 2) feed.platforms.emplace(target_, Package{});
      members_.emplace_back();
      return enter();
    }
    return mistyped("a map");
  }
  bool start_array(std::size_t) override {
    if (skipping() || (depth() > 0 && !known())) return skip();
    return mistyped("a sequence");
  }
  bool end_object() override { return leave_value(); }
  bool end_array() override { return leave_value(); }
  bool key(string_t& key) override {
    if (skipping()) return true;
    // This runs before the name is compared with the known ones, so a repeated unknown member
    // fails too. Only names inside a skipped value go unchecked.
    if (!members_.back().insert(key).second)
      return fail(fmt::format("duplicate member `{}`", path_with(key)));
    if (depth() == 1) field_ = key;
    if (depth() == 2) target_ = key;
    if (depth() == 3) member_ = key;
    return true;
  }

  // What a target's entry lacks, if anything.
  std::expected<void, std::string> complete() const {
    // Meaningful only after a successful read: presence can be judged once the whole document has
    // been seen.
    if (!has_version) return std::unexpected("missing member `version`");
    if (!has_platforms) return std::unexpected("missing member `platforms`");
    for (const auto& [target, package] : feed.platforms) {
      // The lookup succeeds because closing a target's entry has recorded its names, even when
      // there were none.
      const auto& members = platform_members_.at(target);
      for (std::string_view name : {"url", "signature"})
        if (!members.contains(name))
          return std::unexpected(fmt::format("missing member `platforms.{}.{}`", target, name));
    }
    return {};
  }

 private:
  // Whether the current member is one the feed defines at this depth.
  bool known() const {
    // Depth 1 tests the feed's own members; the last line serves the members of a target's entry.
    if (depth() == 1)
      return field_ == "version" || field_ == "notes" || field_ == "pub_date" ||
             field_ == "platforms";
    if (depth() == 2) return true;  // every target of `platforms`
    return member_ == "url" || member_ == "signature";
  }
  bool scalar(const JsonScalar& value) override {
    const bool optional = depth() == 1 && (field_ == "notes" || field_ == "pub_date");
    // A null counts as absent for these two members. For version it is a type error.
    if (optional && std::holds_alternative<std::nullptr_t>(value)) return true;
    if (skipping() || (depth() > 0 && !known())) return true;
    return mistyped(described(value));
  }
  bool mistyped(std::string_view got) {
    // At depth 0 there is no member to name, so the message has no path. Elsewhere it does: a
    // number for notes gives "expected a string for `notes`".
    if (depth() == 0) return fail(fmt::format("invalid type: {}, expected an object", got));
    const bool map = depth() == 1 && field_ == "platforms";
    const bool entry = depth() == 2;
    return fail(fmt::format("invalid type: {}, expected {} for `{}`", got,
                            map || entry ? "a map" : "a string", path_with({})));
  }
  // Builds the dotted path for messages, such as platforms.linux-x86_64.url at depth 3. An empty
  // key stands for the current member at this depth.
  std::string path_with(std::string_view key) const {
    std::string path = depth() >= 2 ? "platforms." : "";
    if (depth() >= 3) path += target_ + ".";
    if (key.empty()) key = depth() == 1 ? field_ : depth() == 2 ? target_ : member_;
    return path + std::string(key);
  }
  Package& package() { return feed.platforms.at(target_); }
  bool skipping() const { return skipped_ > 0; }
  // Counts nesting inside an ignored value, and leave_value counts it back. For an unknown member
  // holding [{}], skipped_ goes 1, 2, 1, 0, and reading resumes after the closing bracket.
  bool skip() {
    ++skipped_;
    return true;
  }
  bool leave_value() {
    if (skipping()) {
      --skipped_;
      return true;
    }
    // The names are copied before the set is popped, and the depth is read before the base class
    // closes the object.
    if (depth() == 3) platform_members_[target_] = members_.back();
    members_.pop_back();
    return JsonReader::end_object();
  }

  // The latest key seen at depths 1, 2 and 3. A deeper key leaves the outer ones in place, which
  // is what lets path_with name the full path.
  std::string field_, target_, member_;
  std::vector<std::set<std::string, std::less<>>> members_;  // seen per open object
  // Outlives members_, whose sets are gone by the time complete() runs.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> platform_members_;
  int skipped_ = 0;  // depth inside an ignored value
};

// The text is base64 around a whole key file, so it is decoded first and the result is then parsed
// as that file.
std::expected<minisign::PublicKey, std::string> read_public_key(std::string_view base64_text) {
  auto file = minisign::base64_decode(trim_ascii(base64_text));
  if (!file) return std::unexpected(fmt::format("the public key is not base64: {}", file.error()));
  auto key = minisign::parse_public_key(*file);
  if (!key) return std::unexpected(fmt::format("the public key is unreadable: {}", key.error()));
  return key;
}

bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Two things must hold: the signature matches these exact bytes, and the signer's stated version
// is the offered one. Without the second, a genuinely signed package of another release would pass
// under this offer's version.
std::expected<void, std::string> verify_package(const Settings& settings, const Offer& offer,
                                                std::string_view package) {
  auto key = read_public_key(settings.public_key);
  if (!key) return std::unexpected(key.error());
  auto file = minisign::base64_decode(trim_ascii(offer.package.signature));
  if (!file) return std::unexpected(fmt::format("the signature is not base64: {}", file.error()));
  auto signature = minisign::parse_signature(*file);
  if (!signature)
    return std::unexpected(fmt::format("the signature is unreadable: {}", signature.error()));
  if (auto valid = minisign::verify(*key, *signature, package); !valid)
    return std::unexpected(fmt::format("the signature does not verify: {}", valid.error()));
  // Only after the global signature held is the trusted comment the signer's.
  return check_signed_version(signature->trusted_comment, offer.version);
}

}  // namespace

// The result is looked up as a key under platforms in the feed, so it must match the feed's
// spelling exactly.
std::string_view current_target() {
#if defined(_WIN32) && defined(__x86_64__)
  return "windows-x86_64";
#elif defined(_WIN32)
  return "";
#elif defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "";
#endif
}

Settings builtin_settings() {
  Settings settings;
  settings.feed_url = fmt::format("{}{}", build::kDistOrigin, kFeedPath);
  settings.public_key = build::kUpdaterPubkey;
  settings.target = std::string(current_target());
  // A failed lookup is not reported here; the empty path goes on to InstallRoot::find in
  // Updater::make.
  settings.executable = own_executable().value_or(std::filesystem::path());
#if defined(_WIN32)
  // None yet besides the executable: the web view's loader comes with the Windows host.
  settings.package_files = {};
#else
  settings.package_files = {build::kJobHelper, build::kEngineModule};
#endif
  // The override replaces the origin alone and keeps the feed path. An address that is not https
  // is still refused by Updater::make.
  if (auto origin = build::test_updater_setting("OSTRIN_TEST_DIST_ORIGIN"))
    settings.feed_url = fmt::format("{}{}", *origin, kFeedPath);
  if (auto key = build::test_updater_setting("OSTRIN_TEST_UPDATER_PUBKEY"))
    settings.public_key = std::move(*key);
  return settings;
}

std::expected<Feed, std::string> parse_feed(std::string_view json) {
  FeedReader reader;
  // Syntax, type and duplicate errors end the read itself, so a missing member is reported only
  // for a feed that is otherwise well formed.
  if (auto read = reader.read(json); !read) return std::unexpected(read.error());
  if (auto complete = reader.complete(); !complete) return std::unexpected(complete.error());
  return std::move(reader.feed);
}

// Takes the words of the comment that start with "version:". From "file:a version:1.2.0" it gets
// 1.2.0, which must equal the offered version character for character, so an offer of 1.2 fails.
// Repeating the same version is accepted, while two different ones are refused.
std::expected<void, std::string> check_signed_version(std::string_view trusted_comment,
                                                      std::string_view version) {
  std::optional<std::string_view> stated;
  std::string_view rest = trusted_comment;
  while (!rest.empty()) {
    std::size_t start = 0;
    while (start < rest.size() && is_ascii_space(rest[start]))
      ++start;
    std::size_t end = start;
    while (end < rest.size() && !is_ascii_space(rest[end]))
      ++end;
    // White space at the end gives an empty word, which fails the prefix test. Each round removes
    // at least one character, so the loop ends.
    const std::string_view word = rest.substr(start, end - start);
    rest.remove_prefix(end);
    if (!word.starts_with(kVersionWord)) continue;
    const std::string_view value = word.substr(kVersionWord.size());
    if (stated && *stated != value)
      return std::unexpected(
          fmt::format("the signature states two versions, {} and {}", *stated, value));
    stated = value;
  }
  // A bare "version:" with nothing after it counts as stating none.
  if (!stated || stated->empty()) return std::unexpected("the signature states no version");
  if (*stated != version)
    return std::unexpected(
        fmt::format("the signature is for version {}, not {}", *stated, version));
  return {};
}

std::expected<Updater, CheckFailure> Updater::make(HttpClient client, Settings settings) {
  const auto other = [](std::string text) {
    return std::unexpected(CheckFailure{CheckFailure::Kind::Other, std::move(text)});
  };
  if (scheme_of(settings.feed_url) != "https")
    return other(fmt::format("the feed address is not https: {}", settings.feed_url));
  // Parsed only to refuse a bad key early; the result is dropped, and verify_package reads the key
  // again from the settings.
  if (auto key = read_public_key(settings.public_key); !key) return other(key.error());
  if (settings.target.empty()) return other("no releases are made for this processor");
  auto root = InstallRoot::find(settings.executable);
  if (!root) {
    // Only OtherLayout becomes NotOurs; other reasons for finding no root are reported as Other.
    const bool ours = root.error().kind != NoInstallRoot::Kind::OtherLayout;
    return std::unexpected(CheckFailure{
        ours ? CheckFailure::Kind::Other : CheckFailure::Kind::NotOurs, root.error().text});
  }
  return Updater(std::move(client), std::move(settings), std::move(*root));
}

namespace {

// The tasks take everything by value: an updater may go before its task first runs.
Task<std::expected<std::optional<Offer>, std::string>> check_feed(HttpClient client,
                                                                  Settings settings,
                                                                  IsNewer is_newer) {
  // Named, not a temporary in the co_await: GCC 12 may destroy such a temporary twice.
  GetOptions options{
      .max_bytes = kFeedMaxBytes, .limit = settings.feed_limit, .stall_limit = {}, .observer = {}};
  auto response = co_await client.get(settings.feed_url, std::move(options));
  if (!response)
    co_return std::unexpected(fmt::format("{}: {}", settings.feed_url, response.error()));
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected(
        fmt::format("{}: {}", settings.feed_url, http_status_text(response->status)));
  auto feed = parse_feed(response->body);
  if (!feed) co_return std::unexpected(fmt::format("{}: {}", settings.feed_url, feed.error()));
  // The version is judged before the target is looked up, so a feed that is not newer gives no
  // offer, not an error, even when it lacks a package for this target.
  auto newer = is_newer(feed->version);
  if (!newer) co_return std::unexpected(newer.error());
  if (!*newer) co_return std::nullopt;
  auto entry = feed->platforms.find(settings.target);
  if (entry == feed->platforms.end())
    co_return std::unexpected(
        fmt::format("release {} has no package for {}", feed->version, settings.target));
  // Updater::make checked the feed's address only. This one comes from the feed's content and
  // needs its own check.
  if (scheme_of(entry->second.url) != "https")
    co_return std::unexpected(
        fmt::format("the package address is not https: {}", entry->second.url));
  // The entry still points into platforms, which is not moved as a whole, so all three moves take
  // from live, separate parts of the feed.
  co_return Offer{std::move(feed->version), std::move(feed->notes), std::move(entry->second)};
}

Task<std::expected<VerifiedPackage, DownloadFailure>> download_package(HttpClient client,
                                                                       Settings settings,
                                                                       Offer offer,
                                                                       ChunkObserver observer) {
  using Kind = DownloadFailure::Kind;
  GetOptions options{.max_bytes = kPackageMaxBytes,
                     .limit = {},
                     .stall_limit = settings.stall_limit,
                     .observer = std::move(observer)};
  auto response = co_await client.get(offer.package.url, std::move(options));
  if (!response)
    co_return std::unexpected(
        DownloadFailure{Kind::Other, fmt::format("{}: {}", offer.package.url, response.error())});
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected(DownloadFailure{
        Kind::Other, fmt::format("{}: {}", offer.package.url, http_status_text(response->status))});
  // The body is checked in memory and the same bytes are then moved into the result.
  // Kind::Signature covers every failure of verify_package, including an unreadable key and a
  // version that differs.
  if (auto valid = verify_package(settings, offer, response->body); !valid)
    co_return std::unexpected(DownloadFailure{Kind::Signature, std::move(valid.error())});
  co_return VerifiedPackage(VerifiedPackage::Key{}, std::move(response->body));
}

}  // namespace

Task<std::expected<std::optional<Offer>, std::string>> Updater::check(IsNewer is_newer) const {
  // Not a coroutine itself: one would read the members through this when it first runs, while this
  // call copies them at once.
  return check_feed(client_, settings_, std::move(is_newer));
}

Task<std::expected<VerifiedPackage, DownloadFailure>> Updater::download(
    Offer offer, ChunkObserver observer) const {
  return download_package(client_, settings_, std::move(offer), std::move(observer));
}

std::expected<std::filesystem::path, std::string> Updater::install(
    const Offer& offer, const VerifiedPackage& package) const {
  // The offer must be the one this package was downloaded for, because its version is not compared
  // with the package again here.
  return root_.install(offer.version, package.bytes(), settings_.package_files);
}

}  // namespace ostrin::updater
