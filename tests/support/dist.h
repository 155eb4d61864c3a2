// Test peers for the signed distribution: the real minisign tool, and a local HTTPS
// distribution server (tests/fixtures/dist_server.py), on Linux a child of the test process
// trusted through SSL_CERT_FILE, on Windows the tests' fixture server that Wine reaches and
// trusts. Failures of the tools throw std::runtime_error, which fails the test.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/support.h"

namespace ostrin::test {

/// Runs `argv` (found on PATH) to its end and returns its standard output. Under Wine the tool is
/// a Unix program and arguments that are absolute Windows paths are given as Unix paths.
std::string run_tool(const std::vector<std::string>& argv);

/// Standard base64 of `bytes`, by coreutils' base64.
std::string base64_of(const std::string& bytes);

/// Sets an environment variable (none: unsets it) and restores the old value on destruction.
/// Only while no other thread reads the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// A key pair made by the real minisign tool, without a password.
class MinisignKey {
 public:
  MinisignKey();
  /// The public-key file's text.
  std::string public_key_file() const;
  /// The key identifier as minisign names it in the public key's comment.
  std::string key_id() const;
  /// Base64 of the public-key file: the form the shell is given.
  std::string public_key_base64() const;
  /// The secret-key file (no password), for a tool that signs by itself.
  std::filesystem::path secret_key_file() const { return dir_ / "key.sec"; }
  /// The signature file's text for `file`, made by `minisign -S` (legacy: the "-l" form).
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "test signature") const;

 private:
  TempDir dir_;
};

/// Writes `bytes` to `file` and, beside it, `file`.sig: base64 of its minisign signature.
void publish_signed(const std::filesystem::path& file, const std::string& bytes,
                    const MinisignKey& key, bool legacy = false);

/// Sets SSL_CERT_FILE to a certificate for 127.0.0.1 that openssl made once for this process.
/// The first DistServer calls it; make HTTP clients after that. Nothing on Windows, where the
/// fixture trusts its server in the Wine prefix's store.
void trust_test_certificate();

/// The distribution server on loopback with an OS-chosen port, serving files under root().
class DistServer {
 public:
  /// How a body ends early: the connection is then closed without the TLS close_notify, as a
  /// dead server or a dropped connection leaves it, unless the rule asks for one.
  enum class Cut {
    None,
    AtChunkBoundary,  // half the body in whole chunks, no last chunk
    NoLastChunk,      // the whole body in chunks, no last chunk
    InsideChunk,      // one chunk announced for the whole body, half of it sent
    ShortOfLength,    // Content-Length of the whole, half of it sent
    NoBody,           // Content-Length of the whole, no byte of it
  };

  struct Rule {
    int status = 0;                      // non-zero: answer this status
    std::chrono::milliseconds delay{0};  // before answering
    bool stall = false;                  // half the body, then nothing
    std::string redirect;                // non-empty: 302 to this path
    bool no_length = false;              // the body without Content-Length, ended by closing
    bool chunked = false;                // the whole body in chunks and the last chunk
    Cut cut = Cut::None;                 // the body cut short this way
    bool close_notify = false;           // with a cut: the TLS session ended properly
    bool kept_once = false;  // "kept" on a kept connection, which closes under the next request

    static Rule answer(int status);
    static Rule delayed(std::chrono::milliseconds delay);
    static Rule stalled();
    static Rule unannounced();
    static Rule redirect_to(std::string path);
    static Rule in_chunks();
    static Rule cut_short(Cut cut, bool close_notify = false);
    static Rule kept_then_dropped();
  };

  DistServer();
  ~DistServer();
  DistServer(const DistServer&) = delete;
  DistServer& operator=(const DistServer&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::uint16_t port() const { return port_; }
  /// "https://127.0.0.1:{port}/" ("localhost" on Windows, the name its certificate holds)
  std::string base_url() const;
  /// base_url() + `path` (without a leading "/").
  std::string url(const std::string& path) const;

  /// Back to a fresh state: no files, no rules, an empty log.
  void reset();
  /// The rule for requests of `path` ("/platform.json"); replaces an earlier one.
  void set_rule(const std::string& path, const Rule& rule);
  /// The log lines so far: "GET {path} ua={user agent}", "LEFT {path}".
  std::vector<std::string> log() const;
  /// Waits until the log holds `line`; whether it did before `limit`.
  bool wait_for_log(const std::string& line, std::chrono::milliseconds limit) const;

 private:
  struct Process;  // what runs the server: a child of this process, or the tests' fixture
  void write_rules();

  std::unique_ptr<Process> process_;
  std::filesystem::path root_;
  std::filesystem::path rules_file_;  // read by the server at each request
  std::filesystem::path log_file_;
  std::vector<std::pair<std::string, Rule>> rules_;
  std::uint16_t port_ = 0;
};

/// One key pair for the whole test process (making one takes a while).
const MinisignKey& shared_key();

/// One server for the whole test process (starting one takes a while); reset() it per test.
DistServer& shared_dist_server();

}  // namespace ostrin::test
