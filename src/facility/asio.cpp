// Asio's own implementation (the scheduler, the reactor, timers, errors), compiled once here
// instead of inline in every unit that includes Asio.
#include <boost/asio/impl/src.hpp>
