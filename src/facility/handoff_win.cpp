#include "facility/handoff.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/system/system_error.hpp>

#include "facility/win/system.h"

namespace ostrin {

struct Doorbell::Native {
  win::UniqueHandle event;  // manual reset: once set, it stays set
};

Doorbell::Doorbell(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Doorbell::Doorbell(Doorbell&&) noexcept = default;
Doorbell::~Doorbell() = default;

std::expected<Doorbell, std::string> Doorbell::make() {
  win::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return std::unexpected(win::last_error_text());
  return Doorbell(std::make_unique<Native>(std::move(event)));
}

void Doorbell::ring() noexcept {
  ::SetEvent(native_->event.get());
}

namespace {

// The object handle's wait takes no cancellation slot of its own: a cancellation signal
// cancels the handle's waits instead, and its handler is cleared once the wait completes.
auto wait_cancellably(asio::windows::object_handle& handle) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&handle](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
          slot.assign([&handle](asio::cancellation_type) {
            boost::system::error_code ignored;
            handle.cancel(ignored);
          });
        auto executor = asio::get_associated_executor(handler, handle.get_executor());
        handle.async_wait(asio::bind_executor(
            executor,
            [handler = std::move(handler), slot](boost::system::error_code error) mutable {
              if (slot.is_connected()) slot.clear();
              std::move(handler)(error);
            }));
      },
      asio::use_awaitable);
}

}  // namespace

Task<> Doorbell::wait() const {
  // A handle of its own: the object handle closes what it holds.
  HANDLE watched = nullptr;
  const HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, native_->event.get(), self, &watched, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
    throw boost::system::system_error(static_cast<int>(::GetLastError()),
                                      boost::system::system_category(), "DuplicateHandle");
  asio::windows::object_handle bell(co_await asio::this_coro::executor, watched);
  co_await wait_cancellably(bell);
}

}  // namespace ostrin
