#include "db/io_thread.h"

namespace kv::db {

IoThread::IoThread() : work_(boost::asio::make_work_guard(ctx_)) {
    thread_ = std::thread([this] {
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

}  // namespace kv::db
