// What every Windows implementation file of the facilities needs: owned handles, the system's
// text for an error code, and UTF-8 <-> UTF-16 at the API boundary.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <windows.h>

namespace ostrin::win {

/// Owns one kernel handle; closes it on destruction. Null and INVALID_HANDLE_VALUE mean none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const noexcept { return handle_; }
  explicit operator bool() const noexcept {
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
  }
  HANDLE release() noexcept { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) noexcept;

 private:
  HANDLE handle_ = nullptr;
};

/// The system's text for a Win32 or WinHTTP error code, in UTF-8, without the line end
/// ("Access is denied."); "error {code}" when the system has none.
std::string error_text(DWORD code);
/// error_text(GetLastError()).
std::string last_error_text();

/// UTF-16 of UTF-8 `text` (invalid sequences replaced by U+FFFD).
std::wstring widen(std::string_view text);
/// UTF-8 of UTF-16 `text` (unpaired surrogates replaced by U+FFFD).
std::string narrow(std::wstring_view text);
/// UTF-8 of `path`.
inline std::string utf8(const std::filesystem::path& path) {
  return narrow(path.wstring());
}

}  // namespace ostrin::win
