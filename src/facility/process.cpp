// The parts of the process facility that are the same on every system.
#include "facility/process.h"

#include "build_config.h"

namespace ostrin {

// The old setting is erased and the new one appended, so a replaced name moves to the end of the
// order.
void EnvChanges::set(std::string name, std::string value) {
  std::erase_if(settings, [&](const auto& setting) { return setting.first == name; });
  settings.emplace_back(std::move(name), std::move(value));
}

// The pointer leads into `settings` and holds only until that vector is changed.
const std::string* EnvChanges::find(std::string_view name) const {
  for (const auto& [n, value] : settings)
    if (n == name) return &value;
  return nullptr;
}

std::optional<std::filesystem::path> own_folder() {
  auto executable = own_executable();
  if (!executable) return std::nullopt;
  return executable->parent_path();
}

std::filesystem::path job_helper_in(const std::filesystem::path& folder) {
  return installed_file_in(folder, build::kJobHelper);
}

std::filesystem::path installed_file_in(const std::filesystem::path& folder,
                                        const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path beside = folder / name;
  const fs::path installed = folder / build::kJobHelperFromBin / name;
  std::error_code ec;
  // The file beside the executable wins when both exist. With the error code passed, a path that
  // cannot be examined counts as no regular file instead of throwing.
  if (!fs::is_regular_file(beside, ec) && fs::is_regular_file(installed, ec)) return installed;
  return beside;
}

}  // namespace ostrin
