// The background side of the full-screen program: a pool of worker threads
// for the companion tools, the ticker and the signal watcher, and one thread
// of its own for every database round trip, so a connection's work never
// hops between threads and SQL requests start in the order they were made.
// Each worker runs an I/O context of its own and a task stays on the worker
// it was given: a tool run's pipes, exit and timer wake that one thread, not
// whichever of the pool happens to be idle.
#pragma once

#include "app/events.h"
#include "db/io_thread.h"
#include "db/session.h"
#include "main/loop.h"
#include "main/tasks.h"
#include "util/channel.h"
#include "util/fifo_lock.h"
#include "util/inbox.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kv {

class Runtime : public TaskStarter {
public:
    // `check_permits` bounds the health-tool runs at once; `workers` is at least 2.
    Runtime(Sender<AppEvent> events, std::size_t check_permits, std::size_t workers = 2);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime() override;

    // The task of `effect`, with copies of the database's connection source,
    // jump host and the health tool's program taken from `app` now.
    void start(const Effect& effect, const App& app) override;
    // Any other background coroutine (the ticker, the signal watcher).
    void spawn(boost::asio::awaitable<void> task);

    // Cancels every task still running (killing the children of tool runs and
    // closing database connections) and ends the threads. Later calls do nothing.
    void shutdown();
    // The same, unless a thread is still inside a piece of work at `deadline`
    // (a handler cannot be interrupted): then nothing is joined or destroyed,
    // false says so, and the threads run on until shutdown() or the
    // destructor waits for them, or the process leaves without either.
    bool shutdown_by(std::chrono::steady_clock::time_point deadline);

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    struct Worker;

    // The next worker's context, in turn.
    boost::asio::io_context& next_worker();
    // Asks every context to stop and drops the requests not started yet.
    void stop_all();
    // Joins the threads and destroys what ran on them.
    void finish();

    std::vector<std::unique_ptr<Worker>> workers_;
    // How many workers have left their context's run loop.
    std::mutex ended_m_;
    std::condition_variable ended_cv_;
    std::size_t ended_ = 0;
    std::size_t next_ = 0;
    std::optional<db::IoThread> db_;
    // SQL requests on their way to the database thread's server.
    std::optional<Inbox<QueryJob>> queries_;
    Sender<AppEvent> events_;
    std::shared_ptr<FifoSemaphore> checks_;
    std::shared_ptr<db::SessionCache> sessions_;
};

}  // namespace kv
