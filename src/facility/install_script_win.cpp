#include "facility/install_script.h"

#include "facility/win/system.h"

namespace ostrin {

std::string_view install_script_extension() {
  return "ps1";
}

// Windows PowerShell from the system's own folder, never from PATH. The script is read as
// UTF-8 whatever its byte-order mark, and one that ends without an exit statement exits 1.
ScriptCommand install_script_command() {
  std::wstring root(MAX_PATH, L'\0');
  const DWORD length =
      ::GetEnvironmentVariableW(L"SystemRoot", root.data(), static_cast<DWORD>(root.size()));
  root.resize(length > 0 && length < root.size() ? length : 0);
  const std::filesystem::path folder(root.empty() ? std::wstring(L"C:\\Windows") : root);
  return {folder / L"System32" / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe",
          {"-NoProfile", "-NonInteractive", "-Command",
           "& ([ScriptBlock]::Create([IO.File]::ReadAllText($env:CIRRIX_INSTALL_SCRIPT, "
           "[Text.Encoding]::UTF8))); exit 1"}};
}

}  // namespace ostrin
