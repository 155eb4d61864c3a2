// The fake Platform for the Windows suites: the contract of tests/fixtures/fake_cirrix.py
// (read its description) as a program of the target, for the parts the core's suites use:
//   cirrix --version                    prints "cirrix {version}"
//   cirrix setup --no-serve --no-input  prints progress lines, exits
//   cirrix serve --host 127.0.0.1 --port N --until-stdin-closes
//                                       serves / and /health, prints the ready line, exits 3
//                                       when the port is taken, stops when its input ends
// The installed version is read from "{this program}.version"; behaviour from the JSON file
// named by FAKE_CIRRIX_CONFIG ("version": line, code, delay, stderr; "setup": lines, code,
// silent; "serve": lines, ready_line, ready_stream, exit_before_ready, close_output, delay,
// turns, health_delay, stop_delay, ignore_stdin, page), read afresh at every use; every
// invocation and request is appended to FAKE_CIRRIX_LOG ("run {arguments}", "GET {path}",
// "stopped"). Started with OSTRIN_TEST_MARK set, it first appends "{process id} {creation
// time}" to the file the variable names (the tests' process marker on Windows).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <windows.h>

#include "process_mark.h"

namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::filesystem::path self_path;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : value;
}

json config(const char* section) {
  const std::string path = env("FAKE_CIRRIX_CONFIG");
  if (path.empty()) return json::object();
  std::ifstream in(path);
  if (!in) return json::object();
  const json all = json::parse(in, nullptr, false);
  return all.is_object() && all.contains(section) ? all[section] : json::object();
}

void record(const std::string& line) {
  static std::mutex mutex;
  const std::string path = env("FAKE_CIRRIX_LOG");
  if (path.empty()) return;
  std::lock_guard lock(mutex);
  std::ofstream(path, std::ios::app | std::ios::binary) << line << "\n";
}

void say(const std::string& line, bool to_stderr = false) {
  std::FILE* stream = to_stderr ? stderr : stdout;
  std::fputs((line + "\n").c_str(), stream);
  std::fflush(stream);
}

void pause_for(const json& section, const char* key) {
  const double seconds = section.value(key, 0.0);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string installed_version() {
  std::filesystem::path file = self_path;
  std::ifstream in(file += ".version");
  std::string version;
  if (in >> version) return version;
  return "1.9.0";
}

int version() {
  const json c = config("version");
  pause_for(c, "delay");
  say(c.value("line", "cirrix " + installed_version()), c.value("stderr", false));
  return c.value("code", 0);
}

int setup() {
  const json c = config("setup");
  const std::vector<std::string> fallback = {"  ✓ Git  2.43", "  ✓ Claude Code", "  ✓ Codex"};
  for (const auto& line : c.value("lines", fallback))
    say(line);
  pause_for(c, "silent");
  return c.value("code", 0);
}

std::string answer(const std::string& path) {
  const json c = config("serve");
  std::string body =
      c.value("page", "<!doctype html><html><body><h1>fake service</h1></body></html>");
  std::string kind = "text/html; charset=utf-8";
  if (path == "/health") {
    pause_for(c, "health_delay");
    body = json{{"turns", c.value("turns", 0)}}.dump();
    kind = "application/json";
  }
  std::ostringstream out;
  out << "HTTP/1.1 200 OK\r\nContent-Type: " << kind << "\r\nContent-Length: " << body.size()
      << "\r\nConnection: close\r\n\r\n"
      << body;
  return out.str();
}

void serve_one(asio::ip::tcp::socket socket) {
  boost::system::error_code error;
  asio::streambuf request;
  asio::read_until(socket, request, "\r\n\r\n", error);
  if (error) return;
  std::istream lines(&request);
  std::string method, path;
  lines >> method >> path;
  record("GET " + path);
  asio::write(socket, asio::buffer(answer(path)), error);
}

// Closes both output streams, then runs `seconds` longer or until standard input ends.
[[noreturn]] void close_output(double seconds) {
  std::fclose(stdout);
  std::fclose(stderr);
  std::promise<void> input_ended;
  std::thread([&input_ended] {
    char buffer[4096];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    input_ended.set_value();
  }).detach();
  input_ended.get_future().wait_for(std::chrono::duration<double>(seconds));
  std::_Exit(0);  // the reader may still wait for input
}

int serve(unsigned short port) {
  const json c = config("serve");
  for (const auto& line : c.value("lines", std::vector<std::string>{}))
    say(line);
  pause_for(c, "delay");
  if (c.value("close_output", 0.0) > 0) close_output(c["close_output"].get<double>());
  if (c.contains("exit_before_ready") && !c["exit_before_ready"].is_null())
    return c["exit_before_ready"].get<int>();
  static asio::io_context io;
  static asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code error;
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(at.protocol());
  // Windows lets a second socket bind a taken port unless the first asks for exclusive use.
  acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true));
  if (acceptor.bind(at, error); error) {
    say("port " + std::to_string(port) + " is taken", true);
    return 3;
  }
  acceptor.listen();
  std::thread([] {
    for (;;) {
      asio::ip::tcp::socket socket(io);
      boost::system::error_code accept_error;
      acceptor.accept(socket, accept_error);
      if (!accept_error) std::thread(serve_one, std::move(socket)).detach();
    }
  }).detach();
  std::string ready = c.value("ready_line", "ok http://127.0.0.1:{port}/");
  if (const auto at_port = ready.find("{port}"); at_port != std::string::npos)
    ready.replace(at_port, 6, std::to_string(acceptor.local_endpoint().port()));
  say(ready, c.value("ready_stream", "stdout") == "stderr");
  if (c.value("ignore_stdin", false))
    for (;;)
      std::this_thread::sleep_for(std::chrono::seconds(60));
  char buffer[4096];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  pause_for(c, "stop_delay");
  record("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), MAX_PATH));
  self_path = self;
  ostrin::test::register_marker();
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string joined;
  for (const auto& arg : args)
    joined += (joined.empty() ? "" : " ") + arg;
  record("run " + joined);
  if (args == std::vector<std::string>{"--version"}) return version();
  if (args == std::vector<std::string>{"setup", "--no-serve", "--no-input"}) return setup();
  if (args.size() == 6 && args[0] == "serve" && args[1] == "--host" && args[2] == "127.0.0.1" &&
      args[3] == "--port" && args[5] == "--until-stdin-closes")
    return serve(static_cast<unsigned short>(std::stoi(args[4])));
  say("cirrix: unknown command: " + joined, true);
  return 2;
}
