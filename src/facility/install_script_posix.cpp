/*
 * The script is sourced, so its own `exit` ends the shell before `exit 1`.
 */
#include "facility/install_script.h"

namespace ostrin {

std::string_view install_script_extension() {
  return "sh";
}

ScriptCommand install_script_command() {
  return {"/bin/sh", {"-c", ". \"$CIRRIX_INSTALL_SCRIPT\"; exit 1"}};
}

}  // namespace ostrin
