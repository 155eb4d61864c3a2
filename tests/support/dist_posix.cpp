// The test peers on Linux: tools as child processes, the distribution server as a child of
// each test process, trusted through SSL_CERT_FILE.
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
#include <stdexcept>

#include <fmt/format.h>

#include "facility/fd.h"

// POSIX leaves this declaration to the program. Passing it to posix_spawnp gives children the
// variables as they are at that moment, including those set by ScopedEnv.
extern char** environ;

namespace ostrin::test {
namespace {

struct Pipe {
  UniqueFd read, write;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec keeps these descriptors out of children, apart from the copies that spawn makes
  // with dup2, which lose the flag. A child that inherited a stray write end would hold the pipe
  // open, and its reader would never see the end.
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
  // The pointers refer to the strings in `argv`, which outlive the call. posix_spawnp wants a null
  // pointer after the last one.
  for (auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno, hence `rc` here.
  if (rc != 0) throw std::runtime_error(fmt::format("cannot run {}: {}", argv[0], errno_text(rc)));
  return pid;
}

// Reaps the child and folds both kinds of ending into one number, as shells do: a normal exit
// gives its code, death by signal gives 128 plus the signal, so SIGKILL (9) gives 137. A wait
// interrupted by a signal is started again.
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
      // Any event leads to a read, not just POLLIN: a closed write end may be reported as POLLHUP
      // alone, and the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished stream drops out while the other goes on.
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
  // The initializers run in declaration order and before the constructor's body, so `dir` has to
  // stay above the two paths built from it.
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
  // The parent's copies must be closed before draining; while they are open, the pipes never reach
  // their end and drain would not return.
  out.write.reset();
  err.write.reset();
  std::string output, errors;
  drain(out.read.get(), output, err.read.get(), errors);
  // Waiting comes after draining, since a child stuck on a full pipe would never exit. Error
  // output is used only for the exception's text; on success it is dropped.
  if (const int code = wait_exit(pid); code != 0)
    throw std::runtime_error(fmt::format("{} exited with {}: {}", argv[0], code, errors));
  return output;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change below, which may invalidate the pointer from getenv. An unset
  // variable leaves `old_` empty, which differs from one set to "", so the destructor can restore
  // either state.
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

void trust_test_certificate() {
  const std::string cert = certificate().cert.string();
  const char* current = std::getenv("SSL_CERT_FILE");
  // Later servers find the value in place and leave the environment untouched.
  if (current == nullptr || cert != current) ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
}

struct DistServer::Process {
  TempDir root;
  TempDir work;
  UniqueFd stdin;  // the server ends with it, even when this process dies
  pid_t pid = -1;
};

DistServer::DistServer() : process_(std::make_unique<Process>()) {
  trust_test_certificate();
  // The static certificate is complete before a static server's constructor ends, so at exit it is
  // destroyed after that server.
  const Certificate& c = certificate();
  root_ = process_->root.path();
  rules_file_ = process_->work / "rules.json";
  log_file_ = process_->work / "requests.log";
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  process_->pid = spawn({"python3", OSTRIN_TEST_SOURCE_DIR "/fixtures/dist_server.py", "--root",
                         root_.string(), "--cert", c.cert.string(), "--key", c.key.string(),
                         "--rules", rules_file_.string(), "--log", log_file_.string()},
                        in.read.get(), out.write.get(), -1);
  // With this copy closed, a server that dies early ends the pipe and the read below returns 0,
  // instead of waiting out the deadline.
  out.write.reset();
  process_->stdin = std::move(in.write);

  // The first line says where it listens.
  std::string line;
  // One limit of 20 seconds covers the whole line, however many pieces it arrives in; each poll
  // gets only the time left.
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
  // A constructor that throws gets no destructor call, so the child has to be killed and reaped
  // here.
  if (!line.starts_with("port ")) {
    ::kill(process_->pid, SIGKILL);
    wait_exit(process_->pid);
    throw std::runtime_error("the distribution server did not start: " + line);
  }
  // Skips the five characters of "port "; stoi stops at the newline, so "port 40123\n" gives
  // 40123.
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

DistServer::~DistServer() {
  // This must precede the wait, which would otherwise block on a server still waiting for its
  // input to end. The directories in Process are destroyed only after the server has exited.
  process_->stdin.reset();  // the server ends when its standard input does
  wait_exit(process_->pid);
}

std::string DistServer::base_url() const {
  return fmt::format("https://127.0.0.1:{}/", port_);
}

}  // namespace ostrin::test
