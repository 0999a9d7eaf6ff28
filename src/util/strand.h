// Running an asynchronous operation on a strand of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv {

// Awaits `op` with every handler it runs (the branches of an awaitable || or
// &&, their timers and the cancellation one branch sends the other) on a new
// strand over the caller's executor. Needed wherever such a group may be
// awaited on a pool of threads: there the branch that finishes first emits the
// cancellation while the other is still installing its handler on another
// thread. Cancelling the caller still cancels `op`, through the strand.
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> op) {
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    co_return co_await boost::asio::co_spawn(strand, std::move(op), boost::asio::use_awaitable);
}

}  // namespace kv
