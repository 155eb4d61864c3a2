/*
 * Picks one running instance among several launches. An exclusive lock on a file decides the
 * winner, which then serves a Unix socket; a loser connects to that socket, and the bare
 * connection is the whole message. take_or_knock gives an object to a launch that should run and
 * null to one whose knock got through. The socket's handler keeps a raw pointer to the State,
 * which stays at one heap address while its owning pointer moves.
 */
#include "facility/gtk/single_instance.h"

#include <cerrno>
#include <chrono>
#include <expected>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/file.h>
#include <unistd.h>

#include "facility/fd.h"
#include "facility/file.h"
#include "facility/glib.h"

namespace ostrin::gtk {

struct InstanceLock::State {
  UniqueFd lock;  // holds the lock while open
  std::optional<std::string> problem;
  std::filesystem::path socket_path;
  GRef<GSocketService> service;
  std::function<void()> knocked;
};

InstanceLock::InstanceLock(std::unique_ptr<State> state) : state_(std::move(state)) {}

const std::optional<std::string>& InstanceLock::problem() const {
  return state_->problem;
}

InstanceLock::~InstanceLock() {
  // Set only when listening succeeded, so a launch running on its own never removes another
  // instance's socket file. The file goes while the lock is still held: the descriptor closes with
  // state_, after this body, so no later launch can have bound its own socket at that path yet.
  if (state_->service) {
    g_socket_service_stop(state_->service.get());
    g_socket_listener_close(G_SOCKET_LISTENER(state_->service.get()));
    g_signal_handlers_disconnect_by_data(state_->service.get(), state_.get());
    ::unlink(state_->socket_path.c_str());
  }
}

namespace {

// Serves the socket on which later launches knock. Error: why it cannot.
std::expected<void, std::string> listen(InstanceLock::State& state, GSocketAddress* address);

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::take_or_knock(const std::filesystem::path& folder,
                                                          const std::string& identifier,
                                                          std::function<void()> knocked) {
  auto state = std::make_unique<State>();
  // Moves the state out, so a call to it must be the function's last step.
  const auto alone = [&](std::string problem) {
    state->problem = std::move(problem);
    return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(state)));
  };
  if (auto made = make_folders(folder); !made) return alone(made.error());
  state->socket_path = folder / (identifier + ".sock");
  state->knocked = std::move(knocked);
  const auto lock_path = folder / (identifier + ".lock");
  // Close-on-exec matters here: a child that inherited the descriptor would share the lock and
  // keep it held after this process ends.
  state->lock.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!state->lock) return alone(lock_path.string() + ": " + errno_text(errno));
  GRef<GSocketAddress> address(g_unix_socket_address_new(state->socket_path.c_str()));

  // Does not wait for the holder. The kernel drops the lock when its holder dies, so a leftover
  // lock file blocks nobody.
  if (::flock(state->lock.get(), LOCK_EX | LOCK_NB) == 0) {
    // Only the lock's holder may get here, since listen deletes whatever socket file it finds.
    if (auto listening = listen(*state, address.get()); !listening) return alone(listening.error());
    return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(state)));
  }

  // Another instance holds the lock; it may not listen yet, so knock for a while.
  state->lock.reset();
  GRef<GSocketClient> client(g_socket_client_new());
  // 50 attempts with 100 ms pauses give the holder about 5 s to start listening.
  for (int attempt = 0; attempt < 50; ++attempt) {
    GRef<GSocketConnection> connection(g_socket_client_connect(
        client.get(), G_SOCKET_CONNECTABLE(address.get()), nullptr, nullptr));
    if (connection) {
      g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The lock was released above and no service exists, so this object owns only its problem text.
  return alone("the instance holding " + lock_path.string() + " does not answer");
}

namespace {

std::expected<void, std::string> listen(InstanceLock::State& state, GSocketAddress* address) {
  ::unlink(state.socket_path.c_str());  // left by an instance that died
  state.service.reset(g_socket_service_new());
  GError* raw = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(state.service.get()), address,
                                     G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                     nullptr, &raw)) {
    GErrorPtr error(raw);
    state.service.reset();
    return std::unexpected(state.socket_path.string() + ": " + error_text(error.get()));
  }
  g_signal_connect(state.service.get(), "incoming",
                   G_CALLBACK(+[](GSocketService*, GSocketConnection*, GObject*,
                                  gpointer data) noexcept -> gboolean {
                     guarded("second launch", static_cast<InstanceLock::State*>(data)->knocked);
                     return FALSE;  // the connection is closed; the knock was all it said
                   }),
                   &state);
  g_socket_service_start(state.service.get());
  return {};
}

}  // namespace

}  // namespace ostrin::gtk
