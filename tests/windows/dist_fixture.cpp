#include "windows/dist_fixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace ostrin::test {

namespace fs = std::filesystem;

fs::path servers_dir() {
  std::string path = OSTRIN_DIST_SERVERS_DIR;
  std::ranges::replace(path, '/', '\\');
  return fs::path("Z:" + path);
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

Server::Server(std::string name)
    : name_(std::move(name)), port_(std::stoi(read_text(servers_dir() / (name_ + ".port")))) {}

std::string Server::url(const std::string& path) const {
  return fmt::format("https://localhost:{}/{}", port_, path);
}

void Server::reset() {
  rules_ = nlohmann::json::object();
  write_rules();
  for (const auto& entry : fs::directory_iterator(root()))
    fs::remove_all(entry.path());
  write_text(log_file(), "");
}

void Server::set_rule(const std::string& path, nlohmann::json rule) {
  rules_[path] = std::move(rule);
  write_rules();
}

std::vector<std::string> Server::log() const {
  std::vector<std::string> lines;
  std::istringstream in(read_text(log_file()));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

bool Server::wait_for_log(const std::string& line, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto lines = log();
    if (std::ranges::find(lines, line) != lines.end()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A rename, so that the server never reads half a file.
void Server::write_rules() {
  const fs::path rules = servers_dir() / (name_ + ".rules.json");
  fs::path next = rules;
  next += ".next";
  write_text(next, rules_.dump());
  fs::rename(next, rules);
}

}  // namespace ostrin::test
