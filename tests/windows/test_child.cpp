// A small Windows program the tests start as a child. Its first argument names what it does:
//   lines COUNT        "out I" to standard output, "err I" to standard error, I = 1..COUNT
//   exit CODE          exits with CODE
//   echo               "ready", then standard input to standard output until end of file
//   family FILE [eof]  starts itself in "sleep" mode, writes "PID GRANDCHILD-PID" to FILE,
//                      then sleeps, or with "eof" reads standard input to its end and exits 0
//   sleep              ignores standard input and sleeps (60 s at most, then exits 124)
//   args ARG...        its arguments after the mode as CommandLineToArgvW splits them
//   crt-args ARG...    the same as the C runtime splits them (argv)
//   env NAME...        each environment entry whose name is NAME in any case, or "NAME unset"
//   env-sorted PREFIX  "sorted" when the entries whose names begin with PREFIX (in any case)
//                      come sorted by name, else the first pair out of order (Wine adds
//                      entries of its own, unsorted)
//   cwd                its working folder
//   signalled VALUE... for each handle value (decimal): "signalled" when it is an open handle
//                      in the signalled state, else "no"; exits with the count signalled
// Started with OSTRIN_TEST_MARK set, it first registers in the tests' process marker.
// Output goes a line per item through WriteFile, byte for byte (no text-mode line ends), in
// UTF-8.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "process_mark.h"

namespace {

constexpr DWORD kLongestSleepMs = 60'000;
constexpr int kSleptTooLong = 124;

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), length, nullptr, nullptr);
  return result;
}

void put(DWORD stream, std::string_view text) {
  const HANDLE handle = ::GetStdHandle(stream);
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
      std::exit(3);
    text.remove_prefix(written);
  }
}

void line(std::string_view text) {
  put(STD_OUTPUT_HANDLE, std::string(text) + "\n");
}

// The arguments after the mode, as CommandLineToArgvW gives them.
std::vector<std::wstring> wide_arguments() {
  int count = 0;
  wchar_t** split = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::wstring> arguments(split + std::min(count, 2), split + count);
  ::LocalFree(split);
  return arguments;
}

std::wstring own_path() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

std::vector<std::wstring> environment() {
  std::vector<std::wstring> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += entries.back().size() + 1)
    entries.emplace_back(entry);
  ::FreeEnvironmentStringsW(block);
  return entries;
}

std::wstring_view name_of(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

int compare_names(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE);
}

// Both streams written by turns, a few kilobytes at a time.
int lines(int count) {
  std::string out, err;
  for (int i = 1; i <= count; ++i) {
    out += "out " + std::to_string(i) + "\n";
    err += "err " + std::to_string(i) + "\n";
    if (out.size() < 4096 && i < count) continue;
    put(STD_OUTPUT_HANDLE, out);
    put(STD_ERROR_HANDLE, err);
    out.clear();
    err.clear();
  }
  return 0;
}

// Copies standard input to standard output; false when reading fails other than at its end.
bool copy_input(bool echo) {
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
         got > 0) {
    if (echo) put(STD_OUTPUT_HANDLE, std::string_view(buffer, got));
  }
  const DWORD error = ::GetLastError();
  return got == 0 || error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF;
}

int echo() {
  line("ready");
  return copy_input(true) ? 0 : 4;
}

int sleep_bounded() {
  ::Sleep(kLongestSleepMs);
  return kSleptTooLong;
}

// Written under another name first, so that a reader never sees half of it.
bool write_file(const std::wstring& path, std::string_view text) {
  const std::wstring part = path + L".part";
  HANDLE file = ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok =
      ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
      written == text.size();
  ::CloseHandle(file);
  return ok && ::MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

int family(const std::vector<std::wstring>& arguments) {
  if (arguments.empty()) return 2;
  const std::wstring self = own_path();
  std::wstring command = L"\"" + self + L"\" sleep";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION grandchild{};
  if (!::CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &grandchild))
    return 5;
  ::CloseHandle(grandchild.hThread);
  ::CloseHandle(grandchild.hProcess);
  const std::string pids =
      std::to_string(::GetCurrentProcessId()) + " " + std::to_string(grandchild.dwProcessId);
  if (!write_file(arguments[0], pids)) return 6;
  if (arguments.size() > 1 && arguments[1] == L"eof") return copy_input(false) ? 0 : 4;
  return sleep_bounded();
}

int print_environment(const std::vector<std::wstring>& names) {
  const std::vector<std::wstring> env = environment();
  for (const auto& name : names) {
    bool found = false;
    for (const auto& entry : env) {
      if (compare_names(name_of(entry), name) != CSTR_EQUAL) continue;
      line(utf8(entry));
      found = true;
    }
    if (!found) line(utf8(name) + " unset");
  }
  return 0;
}

int check_sorted(const std::wstring& prefix) {
  std::vector<std::wstring> env = environment();
  std::erase_if(env, [&](const std::wstring& entry) {
    return compare_names(std::wstring_view(entry).substr(0, prefix.size()), prefix) != CSTR_EQUAL;
  });
  for (std::size_t i = 1; i < env.size(); ++i) {
    if (compare_names(name_of(env[i - 1]), name_of(env[i])) == CSTR_GREATER_THAN) {
      line("unsorted: " + utf8(name_of(env[i - 1])) + " before " + utf8(name_of(env[i])));
      return 0;
    }
  }
  line("sorted");
  return 0;
}

int print_folder() {
  std::wstring folder(32768, L'\0');
  folder.resize(::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
  line(utf8(folder));
  return 0;
}

int print_signalled(const std::vector<std::wstring>& values) {
  int signalled = 0;
  for (const auto& value : values) {
    const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(value)));
    DWORD flags = 0;
    const bool set =
        ::GetHandleInformation(handle, &flags) && ::WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
    line(set ? "signalled" : "no");
    signalled += set ? 1 : 0;
  }
  return signalled;
}

}  // namespace

int main(int argc, char** argv) {
  ostrin::test::register_marker();
  if (argc < 2) return 2;
  const std::string_view mode = argv[1];
  const std::vector<std::wstring> arguments = wide_arguments();
  if (mode == "lines" && argc == 3) return lines(std::atoi(argv[2]));
  if (mode == "exit" && argc == 3) return static_cast<int>(std::strtoul(argv[2], nullptr, 10));
  if (mode == "echo") return echo();
  if (mode == "family") return family(arguments);
  if (mode == "sleep") return sleep_bounded();
  if (mode == "env") return print_environment(arguments);
  if (mode == "env-sorted" && arguments.size() == 1) return check_sorted(arguments[0]);
  if (mode == "cwd") return print_folder();
  if (mode == "signalled") return print_signalled(arguments);
  if (mode == "args") {
    for (const auto& argument : arguments)
      line(utf8(argument));
    return 0;
  }
  if (mode == "crt-args") {
    for (int i = 2; i < argc; ++i)
      line(argv[i]);
    return 0;
  }
  return 2;
}
