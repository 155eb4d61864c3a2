// Prints its process id, then replaces itself with argv[1] given argv[2...] as arguments; when
// that fails, prints the error and exits 0, so that the test reads it.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "facility/restart.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::printf("%d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  const std::vector<std::string> arguments(argv + 2, argv + argc);
  const std::string error = ostrin::replace_process(argv[1], arguments);
  std::printf("%s\n", error.c_str());
  return 0;
}
