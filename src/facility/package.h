// An update package: one tar archive (plain, gzip or xz) holding the files of one version of
// the shell, read with libarchive. Errors are English descriptions for the callers' logs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ostrin::package {

/// What one package may hold: a release of the shell unpacks to about 20 MB (a sanitizer build
/// for tests to about 75 MB), so these stop a runaway package well before it fills the disk.
struct Limits {
  std::size_t max_entries = 1000;
  std::uint64_t max_bytes = std::uint64_t{160} << 20;       // of all files together, unpacked
  std::uint64_t max_entry_bytes = std::uint64_t{96} << 20;  // of one file, unpacked
};

/// Writes the folders and regular files of `archive` into `folder`, which exists and is
/// empty, with modes 0755 (folders and files with an execute bit) or 0644, and syncs every
/// file and folder written. The whole archive is read first: an entry whose path is absolute
/// or climbs with "..", a link (symbolic or hard), a device, FIFO or socket, a path given
/// twice, an unreadable archive or one beyond `limits` leaves `folder` untouched. Error: why.
std::expected<void, std::string> unpack(std::string_view archive,
                                        const std::filesystem::path& folder, Limits limits = {});

}  // namespace ostrin::package
