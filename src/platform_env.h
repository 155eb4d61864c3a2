// The environment every Platform child receives, as changes to the shell's own.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "facility/process.h"

namespace ostrin {

/// The Platform child environment: the Python, virtual-environment and job variables
/// removed; PYTHONUTF8, PYTHONUNBUFFERED, NO_COLOR, UV_NO_PROGRESS set to 1; PATH set to
/// `first` followed by the entries of `inherited_path` (the shell's own PATH). A directory
/// containing the list separator (":", on Windows ";") cannot be on a PATH list and is left
/// out.
EnvChanges platform_child_env(std::span<const std::filesystem::path> first,
                              const std::optional<std::string>& inherited_path);

/// `env` with `dir` put first on its PATH setting; unchanged when there is no setting
/// named exactly PATH or `dir` contains the list separator.
EnvChanges put_first_on_path(EnvChanges env, const std::filesystem::path& dir);

}  // namespace ostrin
