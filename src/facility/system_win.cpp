/*
 * Closes Windows handles, turns error codes into text and converts between UTF-8 and UTF-16.
 * System messages arrive as wide strings, so they go through the same conversion before they are
 * returned.
 */
#include "facility/win/system.h"

#include <winhttp.h>

#include <fmt/format.h>

namespace ostrin::win {

void UniqueHandle::reset(HANDLE handle) noexcept {
  if (*this) ::CloseHandle(handle_);
  handle_ = handle;
}

std::string error_text(DWORD code) {
  // WinHTTP's codes have their texts in its own module, once it is loaded.
  const HMODULE winhttp = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST
                              ? ::GetModuleHandleW(L"winhttp.dll")
                              : nullptr;
  const DWORD source =
      winhttp != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | source | FORMAT_MESSAGE_IGNORE_INSERTS,
                       winhttp, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // When no message is found, length is 0 and the view is empty, so the result is the bare number,
  // such as "error 99999".
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.remove_suffix(1);
  std::string result = text.empty() ? fmt::format("error {}", code) : narrow(text);
  ::LocalFree(buffer);
  return result;
}

std::string last_error_text() {
  // Call this before anything else that may change the thread's last error.
  return error_text(::GetLastError());
}

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // The first call only measures. With no flags set, invalid UTF-8 is replaced rather than
  // refused, and the explicit size means no terminator is counted.
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, result.data(), length);
  return result;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), length, nullptr, nullptr);
  return result;
}

}  // namespace ostrin::win
