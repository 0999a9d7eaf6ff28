// The thread every database session lives on: an io_context of its own served
// by exactly one thread, so the round trips of a request never hand the event
// loop from one thread to another (each hand-off costs tens of microseconds a
// round trip). Connections, their drivers and the SessionCache belong here;
// SQL requests are handed to one long-lived coroutine on executor() (through
// an Inbox), which runs them in the order they were made.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace kv::db {

class IoThread {
public:
    // Starts the thread at once.
    IoThread();
    // stop() with the default grace.
    ~IoThread();
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    boost::asio::any_io_executor executor() { return ctx_.get_executor(); }
    bool running_in_this_thread() { return ctx_.get_executor().running_in_this_thread(); }

    // Whether `ex` is the executor of the database thread this is called on:
    // one thread serves it, so it never runs two handlers at once, and a
    // connection made on it needs no strand of its own. False on any other
    // thread or executor.
    static bool serves(const boost::asio::any_io_executor& ex);

    // Lets the work under way run out for at most `grace`: connections whose
    // handles are all gone say Terminate and close. Whatever is left then (a
    // connection still held, a server that does not answer) is stopped and
    // dropped with the context. Waits for the thread; idempotent; never from
    // the thread itself. Release the SessionCache and every task holding it
    // before, so the connections can end in order.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(500));
    // Stops the context at once and waits for the thread until `deadline`.
    // False when a handler still runs then: the thread is left to finish it,
    // and stop() (or the destructor) waits for it.
    bool stop_by(std::chrono::steady_clock::time_point deadline);

private:
    boost::asio::io_context ctx_{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::mutex mu_;
    std::condition_variable ran_out_cv_;
    bool ran_out_ = false;
    std::thread thread_;
};

}  // namespace kv::db
