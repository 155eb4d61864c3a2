#include "support/dist.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "facility/fd.h"

extern char** environ;

namespace ostrin::test {
namespace {

struct Pipe {
  UniqueFd read, write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + errno_text(errno));
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Starts `argv` with the given standard streams (-1: the test's own).
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  std::vector<char*> args;
  for (auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(fmt::format("cannot run {}: {}", argv[0], errno_text(rc)));
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads from both descriptors until both reach their end.
void drain(int out_fd, std::string& out, int err_fd, std::string& err) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::string* sinks[] = {&out, &err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll: " + errno_text(errno));
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// One certificate for 127.0.0.1 per test process.
struct Certificate {
  Certificate() {
    run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
              cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
              "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  }
  TempDir dir;
  std::filesystem::path cert = dir / "cert.pem";
  std::filesystem::path key = dir / "key.pem";
};

const Certificate& certificate() {
  static const Certificate made;
  return made;
}

}  // namespace

std::string run_tool(const std::vector<std::string>& argv) {
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  const pid_t pid = spawn(argv, -1, out.write.get(), err.write.get());
  out.write.reset();
  err.write.reset();
  std::string output, errors;
  drain(out.read.get(), output, err.read.get(), errors);
  if (const int code = wait_exit(pid); code != 0)
    throw std::runtime_error(fmt::format("{} exited with {}: {}", argv[0], code, errors));
  return output;
}

std::string base64_of(const std::string& bytes) {
  TempDir dir;
  write_file(dir / "bytes", bytes);
  return run_tool({"base64", "-w0", (dir / "bytes").string()});
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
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
  const std::string comment = file.substr(0, file.find('\n'));
  return comment.substr(comment.rfind(' ') + 1);
}

std::string MinisignKey::public_key_base64() const {
  return base64_of(public_key_file());
}

std::string MinisignKey::sign(const std::filesystem::path& file, bool legacy,
                              const std::string& trusted_comment) const {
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
  auto sig = file;
  sig += ".sig";
  write_file(sig, base64_of(key.sign(file, legacy)));
}

void trust_test_certificate() {
  const std::string cert = certificate().cert.string();
  const char* current = std::getenv("SSL_CERT_FILE");
  if (current == nullptr || cert != current) ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
}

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

DistServer::DistServer() {
  trust_test_certificate();
  const Certificate& c = certificate();
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  pid_ = spawn({"python3", OSTRIN_TEST_SOURCE_DIR "/fixtures/dist_server.py", "--root",
                root().string(), "--cert", c.cert.string(), "--key", c.key.string(), "--rules",
                (work_ / "rules.json").string(), "--log", (work_ / "requests.log").string()},
               in.read.get(), out.write.get(), -1);
  out.write.reset();
  stdin_ = std::move(in.write);

  // The first line says where it listens.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{out.read.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[64];
    const ssize_t n = ::read(out.read.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  if (!line.starts_with("port ")) {
    ::kill(pid_, SIGKILL);
    wait_exit(pid_);
    throw std::runtime_error("the distribution server did not start: " + line);
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

DistServer::~DistServer() {
  stdin_.reset();  // the server ends when its standard input does
  wait_exit(pid_);
}

std::string DistServer::base_url() const {
  return fmt::format("https://127.0.0.1:{}/", port_);
}

std::string DistServer::url(const std::string& path) const {
  return base_url() + path;
}

void DistServer::reset() {
  rules_.clear();
  write_rules();
  for (auto& entry : std::filesystem::directory_iterator(root()))
    std::filesystem::remove_all(entry.path());
  write_file(work_ / "requests.log", "");
}

void DistServer::set_rule(const std::string& path, const Rule& rule) {
  std::erase_if(rules_, [&](auto& entry) { return entry.first == path; });
  rules_.emplace_back(path, rule);
  write_rules();
}

void DistServer::write_rules() {
  nlohmann::json all = nlohmann::json::object();
  for (auto& [p, r] : rules_) {
    nlohmann::json entry = nlohmann::json::object();
    if (r.status != 0) entry["status"] = r.status;
    if (r.delay.count() > 0) entry["delay"] = static_cast<double>(r.delay.count()) / 1000.0;
    if (r.stall) entry["stall"] = true;
    if (r.no_length) entry["no_length"] = true;
    if (!r.redirect.empty()) entry["redirect"] = r.redirect;
    if (r.chunked) entry["chunked"] = true;
    if (r.kept_once) entry["kept_once"] = true;
    if (r.cut != Cut::None) {
      static constexpr const char* kShapes[] = {
          "", "chunk_boundary", "no_last_chunk", "inside_chunk", "short", "no_body"};
      entry["cut"] = kShapes[static_cast<int>(r.cut)];
      if (r.close_notify) entry["close_notify"] = true;
    }
    all[p] = entry;
  }
  // A rename, so that the server never reads half a file.
  write_file(work_ / "rules.json.tmp", all.dump());
  std::filesystem::rename(work_ / "rules.json.tmp", work_ / "rules.json");
}

std::vector<std::string> DistServer::log() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(work_ / "requests.log"));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

bool DistServer::wait_for_log(const std::string& line, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (auto& seen : log())
      if (seen == line) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

const MinisignKey& shared_key() {
  static const MinisignKey key;
  return key;
}

DistServer& shared_dist_server() {
  static DistServer server;
  return server;
}

}  // namespace ostrin::test
