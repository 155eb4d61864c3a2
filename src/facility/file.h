// Files: append-only logs, whole-file reads and atomic replacement. Errors carry the
// system's own text ("Permission denied").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ostrin {

/// A file open for appending. Not thread-safe: its owner serialises the writes.
class AppendFile {
 public:
  /// Opens `path` for appending, creating it when missing and never truncating it.
  static std::expected<AppendFile, std::string> open(const std::filesystem::path& path);
  AppendFile(AppendFile&&) noexcept;
  AppendFile& operator=(AppendFile&&) noexcept;
  ~AppendFile();

  /// The file's length when it was opened.
  std::uint64_t size_at_open() const { return size_at_open_; }

  /// Appends `bytes` with one write call. A write that stops part-way is an error too.
  std::expected<void, std::string> write(std::string_view bytes);

 private:
  struct Native;  // the system's handle
  AppendFile(std::unique_ptr<Native> native, std::uint64_t size);
  std::unique_ptr<Native> native_;
  std::uint64_t size_at_open_ = 0;
};

struct ReadError {
  bool missing = false;  // the file does not exist
  std::string text;
};

/// Whether a symbolic link as the last part of a path is followed or is an error.
enum class Links { Follow, Refuse };

/// The whole content of `path`.
std::expected<std::string, ReadError> read_whole_file(const std::filesystem::path& path,
                                                      Links links = Links::Follow);

/// Writes `bytes` to `temporary` (created or truncated) and syncs it, renames it over
/// `target`, then syncs the folder, so that `target` is either the old file or the new one,
/// also after a power loss. After a failed rename `temporary` stays behind with the new
/// content. Error: the system's text (after the rename: sync_folder's).
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              const std::filesystem::path& temporary,
                                              std::string_view bytes);

/// Writes `bytes` to `path`, created or truncated.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::string_view bytes);

/// Writes `bytes` to `path` as a new file with permission bits `mode`, following no symbolic
/// link: a file or link already there (left by an earlier run, or planted) is removed first,
/// once.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                std::string_view bytes, unsigned mode);

/// Removes the file `path`; fine when it is missing.
std::expected<void, std::string> remove_file(const std::filesystem::path& path);

/// Whether `path` names a regular file (after symbolic links).
bool is_file(const std::filesystem::path& path);

/// Whether anything stands at `path`: a file, a folder, anything else; with Links::Refuse a
/// symbolic link counts itself, also one whose target is missing. False too when the system
/// cannot tell (no permission to look).
bool path_exists(const std::filesystem::path& path, Links links = Links::Follow);

/// Renames `from` to `to`, replacing `to`.
std::expected<void, std::string> rename_file(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

/// Syncs the entries of `folder` ("" is the working folder) to the disk, so that what was
/// renamed, linked or created in it stays so after a power loss. A file system that cannot
/// sync a folder leaves nothing to do. Error: "{folder}: {the system's text}".
std::expected<void, std::string> sync_folder(const std::filesystem::path& folder,
                                             Links links = Links::Follow);

/// Creates `folder` with all missing parents; fine when it exists.
[[nodiscard]] std::expected<void, std::string> make_folders(const std::filesystem::path& folder);

/// Why a folder is not one only this user can enter.
struct FolderRefusal {
  enum class Kind {
    System,  // not made or not opened: `text` is the system's text ("Not a directory")
    Link,    // a symbolic link stands in its place
    Owner,   // another user owns it: `owner`
    Access,  // group or others have permission bits: `mode`
  };
  Kind kind = Kind::System;
  std::string text;
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;  // the permission bits, 0777 at most
};

/// Makes `folder` one only this (effective) user can enter: creates it with mode 0700 (and
/// its missing parents as make_folders does) unless it exists, then checks what is there
/// without following a link: a folder, owned by the user, with no group or other bits.
[[nodiscard]] std::expected<void, FolderRefusal> make_private_folder(
    const std::filesystem::path& folder);

}  // namespace ostrin
