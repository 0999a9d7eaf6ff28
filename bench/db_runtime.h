// Where the benchmarks run our side: the program's database thread
// (db::IoThread), or a pool of threads for comparison. The main thread hands it
// a coroutine and waits for the result.
#pragma once

#include "db/io_thread.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kvbench {

class DbRuntime {
public:
    explicit DbRuntime(int threads) {
        if (threads == 1) {
            db_.emplace();
            return;
        }
        pool_ = std::make_unique<boost::asio::io_context>(threads);
        guard_.emplace(boost::asio::make_work_guard(*pool_));
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { pool_->run(); });
    }
    // Every client must be gone by now: their drivers end with them.
    ~DbRuntime() {
        if (db_) db_->stop(std::chrono::seconds(5));
        guard_.reset();
        for (auto& t : threads_) t.join();
    }
    DbRuntime(const DbRuntime&) = delete;
    DbRuntime& operator=(const DbRuntime&) = delete;

    boost::asio::any_io_executor executor() {
        return db_ ? db_->executor() : boost::asio::any_io_executor(pool_->get_executor());
    }
    template <class T>
    T run(boost::asio::awaitable<T> body) {
        return boost::asio::co_spawn(executor(), std::move(body), boost::asio::use_future).get();
    }

private:
    std::optional<kv::db::IoThread> db_;
    std::unique_ptr<boost::asio::io_context> pool_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace kvbench
