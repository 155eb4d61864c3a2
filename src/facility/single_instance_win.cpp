#include "facility/win/single_instance.h"

#include <windows.h>

#include <sddl.h>

#include <chrono>
#include <exception>
#include <expected>
#include <future>
#include <thread>
#include <utility>

#include "facility/logging.h"
#include "facility/win/system.h"
#include "facility/win/user.h"

namespace ostrin::win {
namespace {

constexpr char kKnock[] = "knock";
constexpr char kAnswer[] = "here";
// How long a later launch tries to reach the holder, and how long one exchange may take.
constexpr auto kReachFor = std::chrono::seconds(5);
constexpr DWORD kExchangeMs = 2000;

// What the serving thread found.
struct Outcome {
  enum class Kind { Held, Serving, Failed } kind;
  std::string text;  // Failed: why
};

}  // namespace

struct InstanceLock::State {
  std::optional<std::string> problem;
  std::function<void()> knocked;
  std::wstring mutex_name, pipe_name;
  UniqueHandle mutex;
  UniqueHandle stop;  // set when the lock is dropped
  std::thread server;
};

InstanceLock::InstanceLock(std::unique_ptr<State> state) : state_(std::move(state)) {}

const std::optional<std::string>& InstanceLock::problem() const {
  return state_->problem;
}

InstanceLock::~InstanceLock() {
  if (state_->server.joinable()) {
    ::SetEvent(state_->stop.get());
    state_->server.join();
  }
}

namespace {

// Waits for the overlapped operation `overlapped` on `handle` until it completes, `stop` is
// set or `timeout_ms` passes; cancels it in the latter two cases. Whether it completed well.
bool finish(HANDLE handle, OVERLAPPED& overlapped, BOOL started, HANDLE stop, DWORD timeout_ms,
            DWORD* transferred) {
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
  const HANDLE waits[] = {overlapped.hEvent, stop};
  if (::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, timeout_ms) != WAIT_OBJECT_0)
    ::CancelIoEx(handle, &overlapped);
  return ::GetOverlappedResult(handle, &overlapped, transferred, TRUE) != 0;
}

// The pipe, for this user alone: its access list names the user's SID only. It refuses remote
// clients, and FILE_FLAG_FIRST_PIPE_INSTANCE refuses a name that another process made first.
std::expected<UniqueHandle, std::string> make_pipe(const std::wstring& name) {
  const auto sid = user_sid_text();
  if (!sid) return std::unexpected(sid.error());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring sddl = L"D:P(A;;GA;;;" + widen(*sid) + L")";
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
    return std::unexpected(last_error_text());
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  UniqueHandle pipe(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64, 64,
      0, &attributes));
  const DWORD error = ::GetLastError();
  ::LocalFree(descriptor);
  if (!pipe) return std::unexpected(narrow(name) + ": " + error_text(error));
  return pipe;
}

// Answers one connected client: reads its knock, runs `knocked`, answers.
void answer(InstanceLock::State& state, HANDLE pipe, HANDLE event) {
  char message[64];
  DWORD got = 0;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  BOOL started = ::ReadFile(pipe, message, sizeof message, nullptr, &overlapped);
  if (!finish(pipe, overlapped, started, state.stop.get(), kExchangeMs, &got) ||
      std::string_view(message, got) != kKnock)
    return;
  try {
    state.knocked();
  } catch (const std::exception& error) {
    log::error("ostrin", "instance.callback_failed where=second_launch error={}", error.what());
  } catch (...) {
    log::error("ostrin", "instance.callback_failed where=second_launch error=unknown");
  }
  overlapped = OVERLAPPED{};
  overlapped.hEvent = event;
  DWORD sent = 0;
  started = ::WriteFile(pipe, kAnswer, sizeof kAnswer - 1, nullptr, &overlapped);
  if (!finish(pipe, overlapped, started, state.stop.get(), kExchangeMs, &sent)) return;
  // Disconnecting drops an answer not read yet: first the client closes its end, which ends
  // this read.
  overlapped = OVERLAPPED{};
  overlapped.hEvent = event;
  started = ::ReadFile(pipe, message, sizeof message, nullptr, &overlapped);
  finish(pipe, overlapped, started, state.stop.get(), kExchangeMs, &got);
}

// Connects later launches one at a time until the lock is dropped.
void serve(InstanceLock::State& state, HANDLE pipe) {
  const UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  while (::WaitForSingleObject(state.stop.get(), 0) == WAIT_TIMEOUT) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    DWORD ignored = 0;
    const BOOL started = ::ConnectNamedPipe(pipe, &overlapped);
    // ERROR_PIPE_CONNECTED: a client came between the disconnect and this call.
    if (started || ::GetLastError() == ERROR_PIPE_CONNECTED ||
        finish(pipe, overlapped, started, state.stop.get(), INFINITE, &ignored))
      answer(state, pipe, event.get());
    else
      ::WaitForSingleObject(state.stop.get(), 100);  // not to spin on an error that stays
    ::DisconnectNamedPipe(pipe);
  }
}

// The serving thread: it takes the mutex (a mutex belongs to a thread) and holds it until the
// lock is dropped.
void run(InstanceLock::State& state, std::promise<Outcome> started) {
  const DWORD taken = ::WaitForSingleObject(state.mutex.get(), 0);
  if (taken == WAIT_TIMEOUT) return started.set_value({Outcome::Kind::Held, {}});
  if (taken == WAIT_FAILED) return started.set_value({Outcome::Kind::Failed, last_error_text()});
  // WAIT_OBJECT_0, or WAIT_ABANDONED: the last holder ended without releasing it.
  auto pipe = make_pipe(state.pipe_name);
  if (!pipe) {
    started.set_value({Outcome::Kind::Failed, pipe.error()});
    ::WaitForSingleObject(state.stop.get(), INFINITE);
  } else {
    started.set_value({Outcome::Kind::Serving, {}});
    serve(state, pipe->get());
  }
  ::ReleaseMutex(state.mutex.get());
}

// Knocks on the holder's pipe until it answers or kReachFor passes; the holder may not serve
// it yet. Whether it answered.
bool knock(const std::wstring& name);

// A name without backslashes, which object names cannot hold.
std::wstring object_name(const std::string& identifier, const std::string& sid) {
  std::wstring name = widen(identifier + "-" + sid);
  for (auto& c : name)
    if (c == L'\\') c = L'_';
  return name;
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::take_or_knock(const std::string& identifier,
                                                          std::function<void()> knocked) {
  auto state = std::make_unique<State>();
  const auto alone = [&](std::string problem) {
    state->problem = std::move(problem);
    return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(state)));
  };
  const auto sid = user_sid_text();
  if (!sid) return alone(sid.error());
  // Local\ holds one name per session; the pipe's namespace is the machine's, so its name
  // carries the session too.
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  const std::wstring name = object_name(identifier, *sid);
  state->mutex_name = L"Local\\" + name;
  state->pipe_name = L"\\\\.\\pipe\\" + name + L"-" + std::to_wstring(session);
  state->knocked = std::move(knocked);
  state->mutex.reset(::CreateMutexW(nullptr, FALSE, state->mutex_name.c_str()));
  state->stop.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->mutex || !state->stop)
    return alone(narrow(state->mutex_name) + ": " + last_error_text());

  std::promise<Outcome> started;
  auto outcome = started.get_future();
  state->server = std::thread(run, std::ref(*state), std::move(started));
  const Outcome found = outcome.get();
  if (found.kind == Outcome::Kind::Serving)
    return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(state)));
  if (found.kind == Outcome::Kind::Failed) return alone(found.text);

  state->server.join();  // another instance holds it
  if (!knock(state->pipe_name))
    return alone("the instance holding " + narrow(state->mutex_name) + " does not answer");
  return nullptr;
}

namespace {

// One knock and its answer, bounded. Whether the holder answered.
bool exchange(HANDLE pipe) {
  const UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!event || !::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) return false;
  char reply[16];
  DWORD got = 0;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  const BOOL started = ::TransactNamedPipe(pipe, const_cast<char*>(kKnock), sizeof kKnock - 1,
                                           reply, sizeof reply, nullptr, &overlapped);
  return finish(pipe, overlapped, started, nullptr, kExchangeMs, &got) &&
         std::string_view(reply, got) == kAnswer;
}

bool knock(const std::wstring& name) {
  const auto deadline = std::chrono::steady_clock::now() + kReachFor;
  do {
    // Identification only: a process that made the pipe in the holder's place learns who
    // knocked but cannot act as this user.
    UniqueHandle pipe(::CreateFileW(
        name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) {
      if (exchange(pipe.get())) return true;
    } else if (::GetLastError() == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(name.c_str(), kExchangeMs);  // another launch is being answered
      continue;
    }
    // Not served yet, or the answer did not come: try again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace

}  // namespace ostrin::win
