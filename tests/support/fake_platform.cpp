/*
 * Gives each test a fake Platform in two temporary folders: one is the home that an install fills,
 * the other holds the configuration and the log. The fake learns of these paths through the
 * environment variables that add_to sets, so a child started without them can't find this test's
 * files.
 */
#include "support/fake_platform.h"

#include <cstdlib>
#include <optional>
#include <sstream>

#include "platform_env.h"

namespace ostrin::test {

namespace {

// What an install copies to cli(): the Python fake on Linux, the built program on Windows.
std::filesystem::path fake_source() {
#ifdef _WIN32
  return OSTRIN_FAKE_CIRRIX;
#else
  return std::filesystem::path(OSTRIN_TEST_SOURCE_DIR) / "fixtures" / "fake_cirrix.py";
#endif
}

}  // namespace

Version v(const char* text) {
  return Version::parse(text).value();
}

FakePlatform::FakePlatform() {
  // Starts the log empty, so log() gives no lines until the fake has written some.
  write_file(work_ / "log", "");
}

void FakePlatform::add_to(EnvChanges& env) const {
  env.set("CIRRIX_HOME", home().string());
  env.set("FAKE_CIRRIX_SOURCE", fake_source().string());
  env.set("FAKE_CIRRIX_CONFIG", (work_ / "config.json").string());
  env.set("FAKE_CIRRIX_LOG", (work_ / "log").string());
}

EnvChanges FakePlatform::child_env() const {
  const char* path = std::getenv("PATH");
  // An unset PATH is passed on as none, which keeps it distinct from an empty one.
  EnvChanges env = platform_child_env({}, path ? std::optional<std::string>(path) : std::nullopt);
  add_to(env);
  return env;
}

void FakePlatform::configure(const nlohmann::json& config) const {
  write_file(work_ / "config.json", config.dump());
}

void FakePlatform::install(const std::string& version) const {
  std::filesystem::create_directories(cli().parent_path());
  std::filesystem::copy_file(fake_source(), cli(),
                             std::filesystem::copy_options::overwrite_existing);
  auto version_file = cli();
  // Appends to the file name itself, so cirrix.exe gets cirrix.exe.version beside it, the name
  // install_script's scripts write too.
  version_file += ".version";
  write_file(version_file, version + "\n");
}

std::vector<std::string> FakePlatform::log() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(work_ / "log"));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

}  // namespace ostrin::test
