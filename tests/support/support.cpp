#include "support/support.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ostrin::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrin-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

LogTail::LogTail() {
  std::error_code ec;
  start_ = std::filesystem::file_size(test_log_file(), ec);
  if (ec) start_ = 0;
}

std::vector<std::string> LogTail::lines() const {
  const std::string all = read_file(test_log_file());
  std::vector<std::string> out;
  std::istringstream in(all.size() > start_ ? all.substr(start_) : std::string());
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

std::vector<std::string> LogTail::matching(const std::string& needle) const {
  std::vector<std::string> out;
  for (auto& line : lines())
    if (without_stamp(line).find(needle) != std::string::npos) out.push_back(line);
  return out;
}

std::string without_stamp(const std::string& line) {
  const auto space = line.find(' ');
  return space == std::string::npos ? line : line.substr(space + 1);
}

}  // namespace ostrin::test
