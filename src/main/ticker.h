// The monitor's ticker: one Tick at once, then one per period on a fixed
// schedule; ticks missed while nobody was listening are skipped, not made up.
#pragma once

#include "app/events.h"
#include "util/channel.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace kv {

// The deadline after the tick due at `deadline` was taken at `now`: the
// following point of the schedule when the tick came within one period,
// otherwise the first point of the schedule after `now`. So a long stall gives
// one tick, not a burst, and the schedule never drifts.
std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point deadline,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::steady_clock::duration period);

// Sends Tick until a send fails.
boost::asio::awaitable<void> monitor_ticker_task(std::chrono::steady_clock::duration period, Sender<AppEvent> events);

}  // namespace kv
