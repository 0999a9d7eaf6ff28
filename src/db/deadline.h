// Racing one asynchronous step against a timer. Internal to the db unit: it
// pulls in Asio's awaitable operators, so only the units that race include it.
#pragma once

#include "util/strand.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace kv::db::detail {

template <class T>
boost::asio::awaitable<std::optional<T>> race_timer(boost::asio::awaitable<T> step,
                                                    std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto r = co_await (std::move(step) || timer.async_wait(boost::asio::use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

// The step's result, or nullopt when `limit` passed first; the step is then
// cancelled, and whatever it had opened is closed by its own cancellation.
// The race runs on a strand of its own: on a pool of threads, the side that
// finishes first can otherwise fail to cancel the other, and the race then
// lasts until the timer expires (a step that ended after 1 s was seen taking
// the whole limit).
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> step,
                                                std::chrono::steady_clock::duration limit) {
    co_return co_await on_own_strand(race_timer(std::move(step), limit));
}

}  // namespace kv::db::detail
