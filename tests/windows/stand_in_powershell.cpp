// A stand-in for Windows PowerShell in the install runner's tests (Wine's own powershell.exe
// runs nothing and exits 0). It writes what it was given to the JSON file named by
// OSTRIN_STAND_IN_RECORD: its own path, its arguments, its working folder, the variables the
// install script is given and the text of the script named by CIRRIX_INSTALL_SCRIPT. Then it
// runs that script, which may use these PowerShell statements only, separated by lines or ;
//   Write-Output TEXT  (or echo TEXT)                      a line to standard output
//   [Console]::Error.WriteLine(TEXT)                       a line to standard error
//   Start-Sleep -Milliseconds N
//   exit CODE
//   New-Item -ItemType Directory -Force -Path TEXT | Out-Null
//   Copy-Item -LiteralPath TEXT -Destination TEXT
//   Set-Content -LiteralPath TEXT -Value TEXT
// where TEXT is '…' ('' stands for a quote), "…" or $env:NAME, and $env:NAME inside "…" is the
// variable's value. Blank statements and # comments are passed over. A script that ends
// without exit exits 1, as the runner's command makes PowerShell do; any other statement
// exits 99 with a line on standard error, a failed file statement exits 1.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "facility/file.h"
#include "facility/process.h"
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

// One statement's words: bare words, '…' ('' is a quote), "…" and bare $env:NAME, with every
// $env:NAME inside double quotes or bare replaced by the variable's value. None when a quote
// is not closed.
std::optional<std::vector<std::string>> words(std::string_view statement) {
  std::vector<std::string> out;
  const auto expand = [](std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size();) {
      if (text.substr(i).starts_with("$env:")) {
        std::size_t end = i + 5;
        while (end < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
          ++end;
        result += ostrin::environment_variable(text.substr(i + 5, end - i - 5)).value_or("");
        i = end;
      } else {
        result += text[i++];
      }
    }
    return result;
  };
  for (std::size_t i = 0; i < statement.size();) {
    const char c = statement[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '\'') {
      std::string text;
      for (++i;; ++i) {
        if (i >= statement.size()) return std::nullopt;
        if (statement[i] == '\'') {
          if (i + 1 < statement.size() && statement[i + 1] == '\'') {
            text += '\'';
            ++i;
            continue;
          }
          ++i;
          break;
        }
        text += statement[i];
      }
      out.push_back(std::move(text));
    } else if (c == '"') {
      const std::size_t end = statement.find('"', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out.push_back(expand(statement.substr(i + 1, end - i - 1)));
      i = end + 1;
    } else {
      std::size_t end = i;
      while (end < statement.size() && statement[end] != ' ' && statement[end] != '\t')
        ++end;
      out.push_back(expand(statement.substr(i, end - i)));
      i = end;
    }
  }
  return out;
}

// The script's statements: its lines, split at ; outside quotes.
std::vector<std::string> statements(std::string_view script) {
  std::vector<std::string> out(1);
  char quote = 0;
  for (char c : script) {
    if (quote == 0 && (c == ';' || c == '\n' || c == '\r')) {
      out.emplace_back();
      continue;
    }
    if (c == '\'' || c == '"') quote = quote == 0 ? c : (quote == c ? 0 : quote);
    out.back() += c;
  }
  return out;
}

int cannot_run(std::string_view statement) {
  put(STD_ERROR_HANDLE, "stand-in: cannot run: " + std::string(statement));
  return kCannotRun;
}

// Runs one statement; the exit code when it ends the script.
std::optional<int> run(std::string_view statement) {
  while (!statement.empty() && (statement.front() == ' ' || statement.front() == '\t'))
    statement.remove_prefix(1);
  while (!statement.empty() && (statement.back() == ' ' || statement.back() == '\t'))
    statement.remove_suffix(1);
  if (statement.starts_with("[Console]::Error.WriteLine(") && statement.ends_with(")")) {
    const auto inner = words(statement.substr(27, statement.size() - 28));
    if (!inner || inner->size() != 1) return cannot_run(statement);
    put(STD_ERROR_HANDLE, inner->front());
    return std::nullopt;
  }
  const auto w = words(statement);
  if (!w) return cannot_run(statement);
  const std::vector<std::string>& v = *w;
  if (v.empty() || v[0].starts_with('#')) return std::nullopt;
  // Whether the words are `form`, where an empty word stands for any one word.
  const auto is = [&](std::initializer_list<std::string_view> form) {
    return std::ranges::equal(v, form, [](const std::string& word, std::string_view wanted) {
      return wanted.empty() || word == wanted;
    });
  };
  const auto done = [](bool ok) { return ok ? std::nullopt : std::optional<int>(1); };
  if (is({"Write-Output", ""}) || is({"echo", ""})) {
    put(STD_OUTPUT_HANDLE, v[1]);
    return std::nullopt;
  }
  if (is({"Start-Sleep", "-Milliseconds", ""})) {
    ::Sleep(static_cast<DWORD>(std::stoul(v[2])));
    return std::nullopt;
  }
  if (is({"exit", ""})) return std::stoi(v[1]);
  if (is({"New-Item", "-ItemType", "Directory", "-Force", "-Path", "", "|", "Out-Null"})) {
    std::error_code error;
    std::filesystem::create_directories(ostrin::win::widen(v[5]), error);
    return done(!error);
  }
  if (is({"Copy-Item", "-LiteralPath", "", "-Destination", ""})) {
    std::error_code error;
    std::filesystem::copy_file(ostrin::win::widen(v[2]), ostrin::win::widen(v[4]),
                               std::filesystem::copy_options::overwrite_existing, error);
    return done(!error);
  }
  if (is({"Set-Content", "-LiteralPath", "", "-Value", ""}))
    return done(ostrin::write_whole_file(ostrin::win::widen(v[2]), v[4] + "\r\n").has_value());
  return cannot_run(statement);
}

}  // namespace

int main() {
  const auto script_path = ostrin::environment_variable("CIRRIX_INSTALL_SCRIPT");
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
  for (const auto* name :
       {"CIRRIX_INSTALL_SCRIPT", "CIRRIX_NO_SETUP", "CIRRIX_WHEEL_SHA256", "PATH", "PYTHONUTF8"})
    record["env"][name] = ostrin::environment_variable(name).value_or("(unset)");
  if (const auto file = ostrin::environment_variable("OSTRIN_STAND_IN_RECORD"))
    (void)ostrin::write_whole_file(ostrin::win::widen(*file), record.dump());

  for (const auto& statement : statements(script))
    if (const auto code = run(statement)) return *code;
  return 1;
}
