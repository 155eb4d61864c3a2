#include "facility/restart.h"

#include <unistd.h>

#include <cerrno>

#include "facility/fd.h"

namespace ostrin {

std::string replace_process(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));  // execv copies, never writes
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return errno_text(errno);
}

}  // namespace ostrin
