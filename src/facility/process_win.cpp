// Child processes on Windows. Each program runs in a job object of its own that kills every
// process in it when its last handle closes; the shell holds that handle alone (it is not
// inheritable), so the job ends with the Job, with the program and with the shell, however the
// shell ends. There is no helper process.
#include "facility/process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <random>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include "facility/win/system.h"

namespace ostrin {
namespace {

namespace fs = std::filesystem;
using win::UniqueHandle;

// The exit code TerminateJobObject gives the processes it ends.
constexpr UINT kTerminatedCode = 0xDEAD;
// Rounds of ending what a program left in its job: a process starting another while the job
// is being terminated needs a second one.
constexpr int kLeftoverRounds = 4;
constexpr DWORD kPipeBuffer = 64 * 1024;

// One argument as the CRT and CommandLineToArgvW split it again: bare when it has nothing to
// quote, else in quotes, where backslashes are literal except before a quote (2n + 1 of them
// stand for n backslashes and a quote) or before the closing quote (2n for n).
void append_quoted(std::wstring& line, std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

// The program's name always quoted: the first word follows simpler rules (no escapes), and a
// path holds no quote.
std::wstring command_line(const fs::path& program, const std::vector<std::string>& arguments) {
  std::wstring line = L"\"" + program.wstring() + L"\"";
  for (const auto& argument : arguments) {
    line += L' ';
    append_quoted(line, win::widen(argument));
  }
  return line;
}

// An entry's name; hidden entries such as "=C:=C:\folder" begin with '='.
std::wstring_view name_of(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

// Environment names compare without regard to case, ordinally (not by the user's locale).
int compare_names(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE);
}

std::vector<std::wstring> shell_environment() {
  std::vector<std::wstring> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += entries.back().size() + 1)
    entries.emplace_back(entry);
  ::FreeEnvironmentStringsW(block);
  return entries;
}

// The shell's environment with `changes`, as the block CreateProcessW takes: entries sorted by
// name, each ended by a NUL, the block by another.
std::wstring environment_block(const EnvChanges& changes) {
  std::vector<std::wstring> env = shell_environment();
  const auto drop = [&](std::wstring_view name) {
    std::erase_if(env, [&](const std::wstring& entry) {
      return compare_names(name_of(entry), name) == CSTR_EQUAL;
    });
  };
  for (const auto& name : changes.removals)
    drop(win::widen(name));
  for (const auto& [name, value] : changes.settings) {
    const std::wstring wide_name = win::widen(name);
    drop(wide_name);
    env.push_back(wide_name + L"=" + win::widen(value));
  }
  std::ranges::stable_sort(env, [](const std::wstring& a, const std::wstring& b) {
    return compare_names(name_of(a), name_of(b)) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& entry : env) {
    block += entry;
    block += L'\0';
  }
  if (env.empty()) block += L'\0';
  block += L'\0';
  return block;
}

struct PipeEnds {
  UniqueHandle shell;  // overlapped, not inheritable
  UniqueHandle child;  // inheritable
};

std::wstring unique_pipe_name() {
  static std::atomic<std::uint64_t> pipes{0};
  static const std::uint32_t salt = std::random_device()();
  return win::widen(
      fmt::format(R"(\\.\pipe\ostrin-{}-{:08x}-{})", ::GetCurrentProcessId(), salt, ++pipes));
}

// A pipe for one standard stream; `child_writes` for output and errors, else for input. A named
// pipe, since anonymous ones cannot be overlapped; the first instance of a fresh name, so that
// no other process holds its other end.
std::expected<PipeEnds, std::string> make_pipe(bool child_writes) {
  const std::wstring name = unique_pipe_name();
  PipeEnds ends;
  ends.shell.reset(::CreateNamedPipeW(
      name.c_str(),
      (child_writes ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
          FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBuffer,
      kPipeBuffer, 0, nullptr));
  if (!ends.shell) return std::unexpected(win::last_error_text());
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const DWORD access =
      child_writes ? GENERIC_WRITE | FILE_READ_ATTRIBUTES : GENERIC_READ | FILE_WRITE_ATTRIBUTES;
  ends.child.reset(::CreateFileW(name.c_str(), access, 0, &inherited, OPEN_EXISTING, 0, nullptr));
  if (!ends.child) return std::unexpected(win::last_error_text());
  return ends;
}

// The attribute that limits what a child inherits to `handles`.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (ready_) ::DeleteProcThreadAttributeList(list());
  }

  std::expected<LPPROC_THREAD_ATTRIBUTE_LIST, std::string> attributes() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size))
      return std::unexpected(win::last_error_text());
    ready_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      return std::unexpected(win::last_error_text());
    return list();
  }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

  std::vector<HANDLE> handles_;  // the attribute points here
  std::vector<std::byte> storage_;
  bool ready_ = false;
};

std::expected<UniqueHandle, std::string> make_job_object() {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return std::unexpected(win::last_error_text());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
    return std::unexpected(win::last_error_text());
  return job;
}

struct Launched {
  UniqueHandle job, process;
  DWORD pid = 0;
  UniqueHandle input, output, errors;
};

struct StandardPipes {
  PipeEnds input, output, errors;
};

std::expected<StandardPipes, std::string> make_standard_pipes() {
  auto input = make_pipe(false);
  if (!input) return std::unexpected(input.error());
  auto output = make_pipe(true);
  if (!output) return std::unexpected(output.error());
  auto errors = make_pipe(true);
  if (!errors) return std::unexpected(errors.error());
  return StandardPipes{std::move(*input), std::move(*output), std::move(*errors)};
}

// Creates the process suspended, places it in `job` and only then lets it run, so that
// nothing it starts escapes the job.
std::expected<PROCESS_INFORMATION, std::string> create_in_job(const ProcessSpec& request,
                                                              const StandardPipes& pipes,
                                                              HANDLE job) {
  std::error_code ec;
  fs::path program =
      request.program.is_absolute() ? request.program : fs::absolute(request.program, ec);
  if (ec) return std::unexpected(ec.message());
  program.make_preferred();
  std::wstring line = command_line(program, request.arguments);
  std::wstring env = environment_block(request.env);
  InheritedHandles inherited(
      {pipes.input.child.get(), pipes.output.child.get(), pipes.errors.child.get()});
  auto attributes = inherited.attributes();
  if (!attributes) return std::unexpected(attributes.error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = pipes.input.child.get();
  startup.StartupInfo.hStdOutput = pipes.output.child.get();
  startup.StartupInfo.hStdError = pipes.errors.child.get();
  startup.lpAttributeList = *attributes;
  const std::wstring folder = request.folder.wstring();
  PROCESS_INFORMATION created{};
  // The program's path is given on its own: it is never searched for on PATH.
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT,
                        env.data(), folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo,
                        &created))
    return std::unexpected(win::last_error_text());
  UniqueHandle thread(created.hThread);
  if (!::AssignProcessToJobObject(job, created.hProcess) ||
      ::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const std::string error = win::last_error_text();
    ::TerminateProcess(created.hProcess, kTerminatedCode);
    ::CloseHandle(created.hProcess);
    return std::unexpected(error);
  }
  return created;
}

std::expected<Launched, std::string> launch(const ProcessSpec& request) {
  auto job = make_job_object();
  if (!job) return std::unexpected(job.error());
  auto pipes = make_standard_pipes();
  if (!pipes) return std::unexpected(pipes.error());
  auto created = create_in_job(request, *pipes, job->get());
  if (!created) return std::unexpected(created.error());
  // The child's ends close here, so that each stream ends once the job's processes closed it.
  return Launched{std::move(*job),
                  UniqueHandle(created->hProcess),
                  created->dwProcessId,
                  std::move(pipes->input.shell),
                  std::move(pipes->output.shell),
                  std::move(pipes->errors.shell)};
}

// Handles on the live processes of `job`. Each is checked to be in the job after it was
// opened: a process id may have been reused since the list was made.
std::vector<UniqueHandle> processes_in(HANDLE job) {
  std::vector<ULONG_PTR> buffer(64);
  for (;;) {
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
    if (::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                    static_cast<DWORD>(buffer.size() * sizeof(ULONG_PTR)), nullptr))
      break;
    if (::GetLastError() != ERROR_MORE_DATA || buffer.size() > 65536) return {};
    buffer.resize(buffer.size() * 4);
  }
  const auto* list = reinterpret_cast<const JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
  std::vector<UniqueHandle> found;
  for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
    UniqueHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                       static_cast<DWORD>(list->ProcessIdList[i])));
    BOOL in_job = FALSE;
    if (!process || !::IsProcessInJob(process.get(), job, &in_job) || !in_job) continue;
    if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) continue;
    found.push_back(std::move(process));
  }
  return found;
}

// Ends what is left in `job` and waits for each of those processes to be gone.
Task<> end_leftovers(HANDLE job) {
  const Executor executor = co_await asio::this_coro::executor;
  for (int round = 0; round < kLeftoverRounds; ++round) {
    std::vector<UniqueHandle> left = processes_in(job);
    ::TerminateJobObject(job, kTerminatedCode);
    if (left.empty()) co_return;
    for (auto& process : left) {
      asio::windows::object_handle watch(executor, process.release());
      co_await watch.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

}  // namespace

std::optional<fs::path> own_executable() {
  std::wstring name(MAX_PATH, L'\0');
  while (name.size() <= 32768) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0) return std::nullopt;
    if (length < name.size()) {
      name.resize(length);
      return fs::path(name);
    }
    name.resize(name.size() * 2);  // cut short: a longer buffer
  }
  return std::nullopt;
}

// Windows needs no helper: the job object keeps the job together.
fs::path default_job_helper() {
  return {};
}

struct InputPipe::Native {
  UniqueHandle handle;
};

InputPipe::InputPipe(std::unique_ptr<Native> native) : native_(std::move(native)) {}
InputPipe::InputPipe(InputPipe&&) noexcept = default;
InputPipe& InputPipe::operator=(InputPipe&&) noexcept = default;
InputPipe::~InputPipe() = default;

InputPipe::operator bool() const noexcept {
  return native_ && native_->handle;
}

void InputPipe::close() noexcept {
  native_.reset();
}

struct Job::Native {
  UniqueHandle job;  // the only handle on it: closing it kills every process of the job
  UniqueHandle process;
  DWORD pid = 0;
  bool terminated = false;  // by the shell
  bool seen_end = false;
};

Job::Job(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Job::Job(Job&&) noexcept = default;

Job::~Job() {
  if (!native_ || native_->seen_end) return;
  native_->job.reset();
  // Gone once it returns, as a reaped child is: it holds no file any more. The wait is short,
  // as the system ends the process at once.
  ::WaitForSingleObject(native_->process.get(), 2000);
}

std::uint32_t Job::pid() const {
  return native_->pid;
}

std::expected<void, std::string> Job::terminate() {
  if (native_->seen_end) return {};
  if (!::TerminateJobObject(native_->job.get(), kTerminatedCode))
    return std::unexpected(win::last_error_text());
  native_->terminated = true;
  return {};
}

// There is no helper on Windows: the job ends as terminate() ends it.
void Job::kill_helper() {
  (void)terminate();
}

Task<std::expected<std::optional<int>, std::string>> Job::ended() {
  HANDLE watched = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), native_->process.get(), ::GetCurrentProcess(),
                         &watched, 0, FALSE, DUPLICATE_SAME_ACCESS))
    co_return std::unexpected(win::last_error_text());
  asio::windows::object_handle watch(co_await asio::this_coro::executor, watched);
  // Asio's wait on a handle ignores a cancellation of the task (by `ended() || kill`, a
  // timeout): the task's slot cancels the wait itself.
  asio::cancellation_slot slot = (co_await asio::this_coro::cancellation_state).slot();
  if (slot.is_connected()) slot.assign([&watch](asio::cancellation_type) { watch.cancel(); });
  auto [ec] = co_await watch.async_wait(asio::as_tuple(asio::use_awaitable));
  if (slot.is_connected()) slot.clear();
  if (ec) co_return std::unexpected(ec.message());
  DWORD code = 0;
  if (!::GetExitCodeProcess(native_->process.get(), &code))
    co_return std::unexpected(win::last_error_text());
  // The program's end takes the rest of its job down.
  co_await end_leftovers(native_->job.get());
  native_->seen_end = true;
  if (native_->terminated && code == kTerminatedCode) co_return std::optional<int>();
  co_return std::optional<int>(static_cast<int>(code));
}

struct OutputPipe::Stream {
  Stream(Executor executor, HANDLE handle) : handle(std::move(executor), handle) {}
  asio::windows::stream_handle handle;
};

OutputPipe::OutputPipe(std::unique_ptr<Stream> stream) : pipe_(std::move(stream)) {}
OutputPipe::OutputPipe(OutputPipe&&) noexcept = default;
OutputPipe::~OutputPipe() = default;

Task<std::expected<std::size_t, std::string>> OutputPipe::read_some(std::span<char> buffer) {
  auto [ec, n] = co_await pipe_->handle.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                        asio::as_tuple(asio::use_awaitable));
  // Every writer closed its end: the pipe reports it broken.
  if (ec == asio::error::eof || ec == asio::error::broken_pipe) co_return 0;
  if (ec) co_return std::unexpected(ec.message());
  co_return n;
}

// `helper` is not used: Windows runs the program directly (see default_job_helper). Creation
// takes a few milliseconds of this worker.
Task<std::expected<StartedJob, std::string>> start_job(ProcessSpec request, fs::path /*helper*/) {
  const Executor executor = co_await asio::this_coro::executor;
  auto launched = launch(request);
  if (!launched) co_return std::unexpected(launched.error());
  auto native = std::make_unique<Job::Native>();
  native->job = std::move(launched->job);
  native->process = std::move(launched->process);
  native->pid = launched->pid;
  auto stream = [&](UniqueHandle& handle) {
    return OutputPipe(std::make_unique<OutputPipe::Stream>(executor, handle.release()));
  };
  co_return StartedJob{Job(std::move(native)),
                       InputPipe(std::make_unique<InputPipe::Native>(std::move(launched->input))),
                       stream(launched->output), stream(launched->errors)};
}

}  // namespace ostrin
