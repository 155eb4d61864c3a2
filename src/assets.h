// The startup page's files, compiled into the program.
#pragma once

#include <vector>

#include "facility/app.h"

namespace ostrin {

/// index.html, splash.css and splash.js with their content types.
std::vector<Asset> embedded_assets();

}  // namespace ostrin
