#include "db/io_thread.h"

namespace kv::db {

namespace {

// The context the calling thread serves, on a database thread.
thread_local const boost::asio::io_context* served = nullptr;

}  // namespace

IoThread::IoThread() : work_(boost::asio::make_work_guard(ctx_)) {
    thread_ = std::thread([this] {
        served = &ctx_;
        // Every task catches what it throws; whatever still escapes a handler
        // must not end the thread while other connections need it.
        for (;;) {
            try {
                ctx_.run();
                break;
            } catch (...) {
            }
        }
        std::lock_guard lock(mu_);
        ran_out_ = true;
        ran_out_cv_.notify_all();
    });
}

IoThread::~IoThread() { stop(); }

bool IoThread::serves(const boost::asio::any_io_executor& ex) {
    const auto* io = ex.target<boost::asio::io_context::executor_type>();
    return io && served && &io->context() == served;
}

void IoThread::stop(std::chrono::milliseconds grace) {
    if (!thread_.joinable()) return;
    work_.reset();
    {
        std::unique_lock lock(mu_);
        ran_out_cv_.wait_for(lock, grace, [this] { return ran_out_; });
    }
    ctx_.stop();
    thread_.join();
}

bool IoThread::stop_by(std::chrono::steady_clock::time_point deadline) {
    if (!thread_.joinable()) return true;
    work_.reset();
    ctx_.stop();
    {
        std::unique_lock lock(mu_);
        if (!ran_out_cv_.wait_until(lock, deadline, [this] { return ran_out_; })) return false;
    }
    thread_.join();
    return true;
}

}  // namespace kv::db
