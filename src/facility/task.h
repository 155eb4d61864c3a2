// The two names every asynchronous declaration needs: a task (an Asio coroutine) and the
// executor it runs on. Kept apart from the runtime so headers that only declare tasks stay light.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ostrin {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

}  // namespace ostrin
