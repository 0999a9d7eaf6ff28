// Running a coroutine to its end on a small thread pool, as the program does.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>
#include <vector>

namespace kvtest {

// Runs an io_context on `threads` worker threads. The work guard keeps run() from returning while
// no handler is queued, so the workers stay up for coroutines the test spawns later.
class Pool {
public:
    explicit Pool(int threads = 2) : work_(boost::asio::make_work_guard(ctx_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
    }
    ~Pool() { stop(); }
    // Drops the guard first, then stops the context and joins. A second call, such as the
    // destructor's after an explicit stop, finds no joinable thread.
    void stop() {
        work_.reset();
        ctx_.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    boost::asio::io_context& ctx() { return ctx_; }
    boost::asio::any_io_executor executor() { return ctx_.get_executor(); }

    // Blocks the caller until the coroutine ends on a worker; get() returns its value or rethrows
    // what it threw.
    template <class T>
    T run(boost::asio::awaitable<T> a) {
        return boost::asio::co_spawn(ctx_, std::move(a), boost::asio::use_future).get();
    }
    void run(boost::asio::awaitable<void> a) { boost::asio::co_spawn(ctx_, std::move(a), boost::asio::use_future).get(); }

private:
    boost::asio::io_context ctx_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace kvtest
