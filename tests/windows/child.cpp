#include "windows/child.h"

#include <shellapi.h>

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

namespace ostrin::test {
namespace {

std::wstring quoted(const std::vector<std::wstring>& arguments) {
  wchar_t program[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, program, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(program, length) + L"\"";
  for (const auto& argument : arguments)
    line += L" \"" + argument + L"\"";
  return line;
}

// A fresh pipe name for one child's output.
std::wstring output_pipe_name() {
  static std::atomic<int> next{0};
  return L"\\\\.\\pipe\\ostrin-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(next++);
}

}  // namespace

std::optional<Child> Child::start(const std::vector<std::wstring>& arguments) {
  Child child;
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Output: a named pipe, so that this side can read it with a deadline (overlapped).
  const std::wstring name = output_pipe_name();
  child.output_.reset(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 65536, 0, nullptr));
  win::UniqueHandle child_output(
      ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherited, OPEN_EXISTING, 0, nullptr));
  HANDLE input_read = nullptr, input_write = nullptr;
  if (!child.output_ || !child_output || !::CreatePipe(&input_read, &input_write, &inherited, 0)) {
    ADD_FAILURE() << "pipes for a child: " << win::last_error_text();
    return std::nullopt;
  }
  win::UniqueHandle child_input(input_read);
  child.input_.reset(input_write);
  ::SetHandleInformation(input_write, HANDLE_FLAG_INHERIT, 0);
  child.read_done_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_input.get();
  startup.hStdOutput = child_output.get();
  startup.hStdError = child_output.get();
  PROCESS_INFORMATION info{};
  std::wstring line = quoted(arguments);
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &info)) {
    ADD_FAILURE() << "CreateProcessW: " << win::last_error_text();
    return std::nullopt;
  }
  ::CloseHandle(info.hThread);
  child.process_.reset(info.hProcess);
  return child;
}

Child::~Child() {
  if (process_ && !ended_) kill();
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    char buffer[4096];
    OVERLAPPED overlapped{};
    overlapped.hEvent = read_done_.get();
    ::ResetEvent(read_done_.get());
    DWORD got = 0;
    if (!::ReadFile(output_.get(), buffer, sizeof buffer, nullptr, &overlapped) &&
        ::GetLastError() != ERROR_IO_PENDING)
      return std::nullopt;  // the end of its output
    if (::WaitForSingleObject(read_done_.get(), static_cast<DWORD>(left.count())) != WAIT_OBJECT_0)
      ::CancelIoEx(output_.get(), &overlapped);
    // Fails when cancelled for the deadline and at the end of its output.
    if (!::GetOverlappedResult(output_.get(), &overlapped, &got, TRUE)) return std::nullopt;
    pending_.append(buffer, got);
  }
}

void Child::kill() {
  ::TerminateProcess(process_.get(), 137);
  ::WaitForSingleObject(process_.get(), INFINITE);
  ended_ = true;
}

std::optional<DWORD> Child::wait(std::chrono::milliseconds timeout) {
  if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
    return std::nullopt;
  ended_ = true;
  DWORD code = 0;
  ::GetExitCodeProcess(process_.get(), &code);
  return code;
}

std::vector<std::wstring> own_arguments() {
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::wstring> result(arguments + std::min(count, 1), arguments + count);
  ::LocalFree(arguments);
  return result;
}

void say(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

void wait_for_end_of_input() {
  char buffer[64];
  DWORD got = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
         got > 0) {
  }
}

}  // namespace ostrin::test
