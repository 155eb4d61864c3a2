// shell.json: the few facts the shell keeps between runs. Every load and update reads the file
// afresh under one lock; saves go through shell.json.tmp and a rename, so a crash never leaves
// a half-written file. Unreadable files count as empty; failed saves are logged and dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrin {

struct ShellState {
  std::optional<std::uint16_t> port;
  std::optional<std::string> setup_ok;
  std::optional<std::string> login_path;
  std::optional<std::uint64_t> checked_at;
  std::optional<std::string> newest_manifest;

  bool operator==(const ShellState&) const = default;
};

/// Strict reading: a key twice, a wrong type, a number out of range, an empty text or text
/// after the object is an error (the parser's text). Unknown keys are ignored.
std::expected<ShellState, std::string> parse_state(std::string_view json);
/// The file's exact layout: all five keys in order, absent ones null, no final line feed.
std::string serialize_state(const ShellState& state);

/// Handle on shell.json; safe to share between threads.
class StateFile {
 public:
  explicit StateFile(std::filesystem::path path);

  const std::filesystem::path& path() const noexcept { return path_; }
  /// The state on disk; empty when missing (silently) or unreadable (Warn "state.unreadable").
  ShellState load();
  /// Reads, changes and saves under the lock, so `change` decides on what is on disk now; a
  /// failed save logs Warn "state.unwritable" once the lock is released. `change` runs with
  /// the lock held: it must not use this StateFile, take another lock, log or wait.
  void update(const std::function<void(ShellState&)>& change);

 private:
  struct Read {
    ShellState state;
    std::string problem;  // why the file counts as empty; empty when it was read or missing
  };
  Read read_locked();
  void report_unreadable(const Read& read) const;
  std::expected<void, std::string> save_locked(const ShellState& state);

  std::filesystem::path path_;
  std::filesystem::path temporary_;
  std::mutex mutex_;
};

}  // namespace ostrin
