// The startup page's files, compiled into the program.
#pragma once

#include <string_view>
#include <vector>

#include "facility/app.h"

namespace ostrin {

/// index.html, splash.css and splash.js with their content types.
std::vector<Asset> embedded_assets();
/// The pages' content security policy, sent with every one of their files.
std::string_view page_content_security_policy();
/// The application icon (icons/com.brackenfold.ostrin.svg) as PNG, at 32, 48, 128 and 256 px.
std::vector<std::string_view> app_icon_pngs();
/// The pages' background colour ("#RRGGBB"), dark or light, as splash.css states it.
std::string_view page_background(bool dark);

}  // namespace ostrin
