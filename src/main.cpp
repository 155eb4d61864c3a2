#include <cstdio>

#include "facility/folders.h"
#include "log.h"
#include "shell.h"

int main() {
  using namespace ostrin;
  const UserFolders folders = user_folders();
  if (auto logs = log_folder(folders)) log::install(*logs);
  auto config = resolve_config(process_environment, folders);
  if (!config) {
    log::error("ostrin", "shell.setup_failed error={}", config.error());
    std::fprintf(stderr, "ostrin: %s\n", config.error().c_str());
    return 1;
  }
  return 0;
}
