// The opener: web and mail addresses to the system's handler, files shown in the file manager.
// User-interface thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace ostrin::gtk {

/// Gets the outcome of an opening later on the user-interface thread. Error: the system's text.
using Done = std::function<void(std::expected<void, std::string>)>;

/// Opens `url` with the system's default handler, without waiting for it.
void open_uri(const std::string& url, Done done);

/// Asks the file manager to show `file` selected, else opens its folder, without waiting for
/// either.
void reveal(const std::filesystem::path& file, Done done);

}  // namespace ostrin::gtk
