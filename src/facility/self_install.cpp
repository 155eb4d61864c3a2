// The parts of the install layout that are the same on every system.
#include "facility/self_install.h"

namespace ostrin {

bool is_folder_name(std::string_view version) {
  if (version.empty() || version.size() > 64 || version.front() == '.') return false;
  for (char c : version)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
          c == '-' || c == '+' || c == '_'))
      return false;
  return true;
}

}  // namespace ostrin
