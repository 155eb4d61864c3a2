// A stand-in for Windows PowerShell in the install runner's tests (Wine's own powershell.exe
// runs nothing and exits 0). It writes what it was given to the JSON file named by
// OSTRIN_STAND_IN_RECORD: its own path, its arguments, its working folder, the variables the
// install script is given and the text of the script named by CIRRIX_INSTALL_SCRIPT. Then it
// runs that script, which may use these PowerShell statements only, one per line:
//   Write-Output '<text>'                       a line to standard output
//   [Console]::Error.WriteLine('<text>')        a line to standard error
//   Start-Sleep -Milliseconds <n>
//   exit <code>
// ('' inside the quotes is one quote; blank lines and # comments are passed over). A script
// that ends without exit exits 1, as the runner's command makes PowerShell do; any other
// statement exits 99 with a line on standard error.
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "facility/file.h"
#include "facility/win/system.h"

namespace {

constexpr int kCannotRun = 99;

void put(DWORD stream, std::string_view text) {
  const HANDLE handle = ::GetStdHandle(stream);
  std::string line(text);
  line += "\r\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr))
      std::exit(3);
    rest.remove_prefix(written);
  }
}

std::optional<std::string> variable(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  const DWORD length =
      ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  value.resize(length);
  return ostrin::win::narrow(value);
}

std::string own_path() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return ostrin::win::narrow(path);
}

std::string working_folder() {
  std::wstring folder(32768, L'\0');
  folder.resize(::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
  return ostrin::win::narrow(folder);
}

nlohmann::json arguments() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  nlohmann::json list = nlohmann::json::array();
  for (int i = 1; i < count; ++i)
    list.push_back(ostrin::win::narrow(argv[i]));
  ::LocalFree(argv);
  return list;
}

// The text between `prefix` + "'" and the closing "')" or "'" that ends `line`; none when the
// line has another form.
std::optional<std::string> quoted(std::string_view line, std::string_view prefix,
                                  std::string_view suffix) {
  if (!line.starts_with(prefix) || !line.ends_with(suffix)) return std::nullopt;
  line = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  if (line.size() < 2 || line.front() != '\'' || line.back() != '\'') return std::nullopt;
  std::string text;
  for (std::size_t i = 1; i + 1 < line.size(); ++i) {
    if (line[i] == '\'' && (i + 2 >= line.size() || line[++i] != '\'')) return std::nullopt;
    text += line[i];
  }
  return text;
}

// Runs one statement; the exit code when it ends the script.
std::optional<int> run(std::string_view line) {
  if (line.empty() || line.starts_with('#')) return std::nullopt;
  if (auto text = quoted(line, "Write-Output ", "")) {
    put(STD_OUTPUT_HANDLE, *text);
    return std::nullopt;
  }
  if (auto text = quoted(line, "[Console]::Error.WriteLine(", ")")) {
    put(STD_ERROR_HANDLE, *text);
    return std::nullopt;
  }
  if (line.starts_with("Start-Sleep -Milliseconds ")) {
    ::Sleep(static_cast<DWORD>(std::stoul(std::string(line.substr(26)))));
    return std::nullopt;
  }
  if (line.starts_with("exit ")) return std::stoi(std::string(line.substr(5)));
  put(STD_ERROR_HANDLE, "stand-in: cannot run: " + std::string(line));
  return kCannotRun;
}

}  // namespace

int main() {
  const auto script_path = variable(L"CIRRIX_INSTALL_SCRIPT");
  std::string script;
  if (script_path) {
    auto bytes = ostrin::read_whole_file(ostrin::win::widen(*script_path));
    if (bytes) script = std::move(*bytes);
  }
  nlohmann::json record = {
      {"program", own_path()},
      {"arguments", arguments()},
      {"folder", working_folder()},
      {"script", script},
  };
  for (const auto* name : {L"CIRRIX_INSTALL_SCRIPT", L"CIRRIX_NO_SETUP", L"CIRRIX_WHEEL_SHA256",
                           L"PATH", L"PYTHONUTF8"})
    record["env"][ostrin::win::narrow(name)] = variable(name).value_or("(unset)");
  if (const auto file = variable(L"OSTRIN_STAND_IN_RECORD"))
    (void)ostrin::write_whole_file(ostrin::win::widen(*file), record.dump());

  std::istringstream lines(script);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with('\r')) line.pop_back();
    if (const auto code = run(line)) return *code;
  }
  return 1;
}
