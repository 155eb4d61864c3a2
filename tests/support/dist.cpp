/*
 * Makes signed test files with outside tools and steers a test HTTPS server through files on disk.
 * The key, signature and base64 helpers each run a tool and hand back text, which publish_signed
 * combines into a file and its signature. The server is told what to do by a JSON rules file,
 * rewritten whole on each change, and what it saw is read back from its log file. The two shared
 * objects at the end live for the process, so a test that uses the server has to reset it first.
 */
#include "support/dist.h"

#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace ostrin::test {

std::string base64_of(const std::string& bytes) {
  // The bytes go through a file because run_tool passes only arguments. With -w0 the output has no
  // line breaks, not even a final one: "abc" gives exactly "YWJj".
  TempDir dir;
  write_file(dir / "bytes", bytes);
  return run_tool({"base64", "-w0", (dir / "bytes").string()});
}

MinisignKey::MinisignKey() {
  run_tool({"minisign", "-G", "-W", "-f", "-p", (dir_ / "key.pub").string(), "-s",
            (dir_ / "key.sec").string()});
}

std::string MinisignKey::public_key_file() const {
  return read_file(dir_ / "key.pub");
}

std::string MinisignKey::key_id() const {
  const std::string file = public_key_file();
  // The identifier is the last word of the first line: a line ending in "public key 1A2B" gives
  // "1A2B". Without a space, rfind gives npos, npos + 1 wraps to 0 and the whole line is returned.
  const std::string comment = file.substr(0, file.find('\n'));
  return comment.substr(comment.rfind(' ') + 1);
}

std::string MinisignKey::public_key_base64() const {
  return base64_of(public_key_file());
}

std::string MinisignKey::sign(const std::filesystem::path& file, bool legacy,
                              const std::string& trusted_comment) const {
  // Each call on the same key overwrites this one file, so the text is returned instead of the
  // path, and calls on one key must not overlap.
  const auto signature = dir_ / "last.minisig";
  std::vector<std::string> argv = {"minisign", "-S",           "-s", (dir_ / "key.sec").string(),
                                   "-m",       file.string(),  "-x", signature.string(),
                                   "-t",       trusted_comment};
  if (legacy) argv.push_back("-l");
  run_tool(argv);
  return read_file(signature);
}

void publish_signed(const std::filesystem::path& file, const std::string& bytes,
                    const MinisignKey& key, bool legacy) {
  std::filesystem::create_directories(file.parent_path());
  write_file(file, bytes);
  // Appending keeps the extension: "platform.json" becomes "platform.json.sig". The file itself
  // must be written first, since minisign reads it from disk.
  auto sig = file;
  sig += ".sig";
  write_file(sig, base64_of(key.sign(file, legacy)));
}

// Like the factories below, starts from a default Rule, which asks for nothing special, and sets
// only what it is named for. Callers can set further fields on the result to combine effects.
DistServer::Rule DistServer::Rule::answer(int status) {
  Rule rule;
  rule.status = status;
  return rule;
}
DistServer::Rule DistServer::Rule::delayed(std::chrono::milliseconds delay) {
  Rule rule;
  rule.delay = delay;
  return rule;
}
DistServer::Rule DistServer::Rule::stalled() {
  Rule rule;
  rule.stall = true;
  return rule;
}
DistServer::Rule DistServer::Rule::unannounced() {
  Rule rule;
  rule.no_length = true;
  return rule;
}
DistServer::Rule DistServer::Rule::redirect_to(std::string path) {
  Rule rule;
  rule.redirect = std::move(path);
  return rule;
}

DistServer::Rule DistServer::Rule::in_chunks() {
  Rule rule;
  rule.chunked = true;
  return rule;
}
DistServer::Rule DistServer::Rule::cut_short(Cut cut, bool close_notify) {
  Rule rule;
  rule.cut = cut;
  rule.close_notify = close_notify;
  return rule;
}

DistServer::Rule DistServer::Rule::kept_then_dropped() {
  Rule rule;
  rule.kept_once = true;
  return rule;
}

std::string DistServer::url(const std::string& path) const {
  return base_url() + path;
}

void DistServer::reset() {
  rules_.clear();
  write_rules();
  // Only the children are removed. The directory itself stays, because the server was started with
  // its path.
  for (auto& entry : std::filesystem::directory_iterator(root()))
    std::filesystem::remove_all(entry.path());
  write_file(log_file_, "");
}

void DistServer::set_rule(const std::string& path, const Rule& rule) {
  // Dropping the earlier entry first keeps at most one rule per path. Paths are compared exactly,
  // leading "/" included.
  std::erase_if(rules_, [&](auto& entry) { return entry.first == path; });
  rules_.emplace_back(path, rule);
  write_rules();
}

void DistServer::write_rules() {
  nlohmann::json all = nlohmann::json::object();
  for (auto& [p, r] : rules_) {
    nlohmann::json entry = nlohmann::json::object();
    if (r.status != 0) entry["status"] = r.status;
    // The file holds seconds, so 250 ms is written as 0.25.
    if (r.delay.count() > 0) entry["delay"] = static_cast<double>(r.delay.count()) / 1000.0;
    if (r.stall) entry["stall"] = true;
    if (r.no_length) entry["no_length"] = true;
    if (!r.redirect.empty()) entry["redirect"] = r.redirect;
    if (r.chunked) entry["chunked"] = true;
    if (r.kept_once) entry["kept_once"] = true;
    if (r.cut != Cut::None) {
      // Indexed by the value of Cut, so both lists must keep the same order: InsideChunk is 3 and
      // picks "inside_chunk". The empty first entry stands for None, which the condition above
      // excludes.
      static constexpr const char* kShapes[] = {
          "", "chunk_boundary", "no_last_chunk", "inside_chunk", "short", "no_body"};
      entry["cut"] = kShapes[static_cast<int>(r.cut)];
      if (r.close_notify) entry["close_notify"] = true;
    }
    all[p] = entry;
  }
  // A rename, so that the server never reads half a file.
  auto next = rules_file_;
  next += ".tmp";
  write_file(next, all.dump());
  std::filesystem::rename(next, rules_file_);
}

std::vector<std::string> DistServer::log() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(log_file_));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

bool DistServer::wait_for_log(const std::string& line, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The log is read before the clock is checked, so even a zero limit looks once. A line has to
    // match in full.
    for (auto& seen : log())
      if (seen == line) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

const MinisignKey& shared_key() {
  // Made on the first call; the language makes that initialization happen once even when threads
  // race for it.
  static const MinisignKey key;
  return key;
}

DistServer& shared_dist_server() {
  static DistServer server;
  return server;
}

}  // namespace ostrin::test
