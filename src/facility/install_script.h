// How this system runs a release's install script: its file extension ("sh", "ps1") and the
// interpreter's command line. The command runs the script named by CIRRIX_INSTALL_SCRIPT in
// the child's environment; a script that ends without an explicit exit exits 1.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostrin {

struct ScriptCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
};

/// The extension of the install script this system runs, without the dot.
std::string_view install_script_extension();

/// The interpreter's command.
ScriptCommand install_script_command();

}  // namespace ostrin
