// Running a call that might block for ever (a FIFO with no writer, an endless
// device) without hanging the test: the call runs on a thread of its own, and
// the test goes on without it once the bound has passed.
#pragma once

#include "support/eventually.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

namespace kvtest {

// The result of `call`, or nothing when it took longer than `bound`. The
// thread is left behind in that case; the caller should make the call return
// (say by opening the FIFO's other end) before failing.
template <class F>
std::optional<std::invoke_result_t<F>> within(std::chrono::milliseconds bound, F call) {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    std::thread([promise, call = std::move(call)]() mutable { promise->set_value(call()); }).detach();
    if (future.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return future.get();
}

}  // namespace kvtest
