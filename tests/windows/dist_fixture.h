// The distribution servers that dist_servers.sh runs natively beside Wine for the Windows tests
// (a ctest fixture), reached as localhost: their files, rules and request logs are files of the
// fixture's folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrin::test {

/// The fixture's folder, a Unix path, as Wine's drive Z: shows it.
std::filesystem::path servers_dir();

/// The whole of `file`; throws when it cannot be read.
std::string read_text(const std::filesystem::path& file);
/// `text` as the whole of `file`; throws when it cannot be written.
void write_text(const std::filesystem::path& file, const std::string& text);

/// One of the fixture's servers, "trusted" or "untrusted".
class Server {
 public:
  explicit Server(std::string name);

  std::filesystem::path root() const { return servers_dir() / name_; }
  /// "https://localhost:{port}/" + `path`.
  std::string url(const std::string& path) const;

  /// No files, no rules, an empty log.
  void reset();
  /// The rule for requests of `path` ("/bin"), in dist_server.py's form.
  void set_rule(const std::string& path, nlohmann::json rule);
  std::vector<std::string> log() const;
  /// Waits until the log holds `line`; whether it did before `limit`.
  bool wait_for_log(const std::string& line, std::chrono::milliseconds limit) const;

 private:
  std::filesystem::path log_file() const { return servers_dir() / (name_ + ".log"); }
  void write_rules();

  std::string name_;
  int port_;
  nlohmann::json rules_ = nlohmann::json::object();
};

}  // namespace ostrin::test
