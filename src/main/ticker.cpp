/*
 * Produces Tick events on a fixed schedule, computing each next deadline with next_tick and
 * stopping when the channel refuses a send.
 */
#include "main/ticker.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv {

namespace asio = boost::asio;
using std::chrono::steady_clock;

steady_clock::time_point next_tick(steady_clock::time_point deadline, steady_clock::time_point now,
                                   steady_clock::duration period) {
    // A non-positive period yields now, so the timer fires again at once.
    if (period <= steady_clock::duration::zero()) return now;
    if (now < deadline + period) return deadline + period;
    // Example with period 10 and deadline 0: a tick taken at now 12 gives 20, while one taken at
    // 37 gives 37+10-7 = 40.
    return now + period - (now - deadline) % period;
}

asio::awaitable<void> monitor_ticker_task(steady_clock::duration period, Sender<AppEvent> events) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto deadline = steady_clock::now();
    for (;;) {
        timer.expires_at(deadline);
        co_await timer.async_wait(asio::use_awaitable);
        if (!events.send(AppEvent::Tick{})) co_return;
        deadline = next_tick(deadline, steady_clock::now(), period);
    }
}

}  // namespace kv
