#pragma once
// The Boost.Asio context behind a RunLoop, for code that owns sockets, resolvers or asio timers.
// Include this only in .cpp files: it pulls in Boost.Asio.
//
//   boost::asio::ip::tcp::socket socket(ioContextOf(*RunLoop::current()));
//
// Handlers of objects made on a loop's context run on that loop's thread while it runs. An object
// that owns such an object closes or cancels it when it is detached or destroyed, and its handlers
// hold weak references so that a late completion finds nothing and returns.

#include <boost/asio/io_context.hpp>

#include "platform/RunLoop.h"

boost::asio::io_context& ioContextOf(RunLoop& loop);
