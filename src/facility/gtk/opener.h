// The opener: web and mail addresses to the system's handler, files shown in the file manager.
// User-interface thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace ostrin::gtk {

/// Opens `url` with the system's default handler. Error: the system's text.
std::expected<void, std::string> open_uri(const std::string& url);

/// Asks the file manager to show `file` selected, else opens its folder, without waiting for
/// either; `done` gets the outcome later on this thread. Error: the system's text.
void reveal(const std::filesystem::path& file,
            std::function<void(std::expected<void, std::string>)> done);

}  // namespace ostrin::gtk
