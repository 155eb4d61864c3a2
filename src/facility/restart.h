// The restart into an installed update: this process replaced by another program.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ostrin {

/// Runs `program` in place of this process, with `arguments` (the first one the name it is
/// started under) and this process's environment; descriptors marked close-on-exec are closed,
/// every other thread ends. Returns only when that failed: the system's text.
std::string replace_process(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments);

}  // namespace ostrin
