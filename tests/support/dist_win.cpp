// The test peers under Wine. Tools are Unix programs, which Wine starts without pipes: each
// runs under sh with its output and exit code in files of a folder of its own. The
// distribution server is the fixture's "trusted" one (dist_servers.sh), whose certificate the
// fixture put in the Wine prefix's store.
#include "support/dist.h"

#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "facility/win/system.h"
#include "windows/dist_fixture.h"

namespace ostrin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kToolLimit = 60s;

// The Unix path Wine keeps `path` at.
std::string unix_path(const fs::path& path) {
  using Convert = char*(CDECL*)(LPCWSTR);
  static const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (convert == nullptr) throw std::runtime_error("no Unix tools outside Wine");
  char* name = convert(path.c_str());
  if (name == nullptr) throw std::runtime_error("no Unix path for " + win::utf8(path));
  std::string result(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return result;
}

bool is_windows_path(const std::string& text) {
  return text.size() > 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
         (text[2] == '\\' || text[2] == '/');
}

std::string sh_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::string run_tool(const std::vector<std::string>& argv) {
  const TempDir dir;
  std::string command;
  for (const auto& argument : argv)
    command +=
        sh_quoted(is_windows_path(argument) ? unix_path(win::widen(argument)) : argument) + " ";
  write_file(dir / "run.sh", fmt::format("PATH=/usr/local/bin:/usr/bin:/bin\ncd {} || exit 1\n"
                                         "{}>out 2>err\necho $? >code.tmp && mv code.tmp code\n",
                                         sh_quoted(unix_path(dir.path())), command));
  std::wstring line = L"Z:\\bin\\sh " + win::widen(unix_path(dir / "run.sh"));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &started))
    throw std::runtime_error(fmt::format("cannot run {}: {}", argv[0], win::last_error_text()));
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  // Wine gives no handle that tells a Unix program's end: its code file does.
  const auto deadline = std::chrono::steady_clock::now() + kToolLimit;
  while (!std::filesystem::exists(dir / "code")) {
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error(fmt::format("{} did not end within {} s", argv[0],
                                           std::chrono::seconds(kToolLimit).count()));
    std::this_thread::sleep_for(10ms);
  }
  if (const int code = std::stoi(read_file(dir / "code")); code != 0)
    throw std::runtime_error(
        fmt::format("{} exited with {}: {}", argv[0], code, read_file(dir / "err")));
  return read_file(dir / "out");
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  // An empty value removes a variable.
  ::_wputenv_s(win::widen(name_).c_str(), value ? win::widen(*value).c_str() : L"");
}

ScopedEnv::~ScopedEnv() {
  ::_wputenv_s(win::widen(name_).c_str(), old_ ? win::widen(*old_).c_str() : L"");
}

void trust_test_certificate() {}

struct DistServer::Process {};  // the fixture runs the server

DistServer::DistServer() : process_(std::make_unique<Process>()) {
  root_ = servers_dir() / "trusted";
  rules_file_ = servers_dir() / "trusted.rules.json";
  log_file_ = servers_dir() / "trusted.log";
  port_ = static_cast<std::uint16_t>(std::stoi(read_text(servers_dir() / "trusted.port")));
}

DistServer::~DistServer() = default;

std::string DistServer::base_url() const {
  return fmt::format("https://localhost:{}/", port_);
}

}  // namespace ostrin::test
