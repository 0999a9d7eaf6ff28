#include "main/runtime.h"

#include "main/tasks.h"
#include "skivo/tool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

namespace kv {

namespace asio = boost::asio;

struct Runtime::Worker {
    // One thread runs it: handlers it queues for itself stay on that thread.
    boost::asio::io_context context{1};
    std::optional<Guard> guard{context.get_executor()};
    std::thread thread;
};

Runtime::Runtime(Sender<AppEvent> events, std::size_t check_permits, std::size_t workers)
    : events_(std::move(events)),
      checks_(std::make_shared<FifoSemaphore>(std::max<std::size_t>(check_permits, 1))),
      sessions_(std::make_shared<db::SessionCache>()) {
    db_.emplace();
    queries_.emplace(db_->executor());
    asio::co_spawn(db_->executor(), serve_queries(queries_->reader(), events_), asio::detached);
    workers = std::max<std::size_t>(workers, 2);
    for (std::size_t i = 0; i < workers; ++i) {
        workers_.push_back(std::make_unique<Worker>());
        Worker& w = *workers_.back();
        w.thread = std::thread([this, &w] {
            w.context.run();
            std::lock_guard lock(ended_m_);
            ++ended_;
            ended_cv_.notify_all();
        });
    }
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::next_worker() {
    Worker& w = *workers_[next_];
    next_ = (next_ + 1) % workers_.size();
    return w.context;
}

void Runtime::start(const Effect& effect, const App& app) {
    if (const auto* run = effect.get<Effect::RunHealthTool>()) {
        const DatabaseState& db = app.databases[run->database];
        asio::co_spawn(next_worker(),
                       health_tool_task(db.source, app.ruvok_bin, db.profile.ssh, run->command, run->database, run->job,
                                        events_, checks_),
                       asio::detached);
    } else if (const auto* sql = effect.get<Effect::RunSql>()) {
        const DatabaseState& db = app.databases[sql->request.database];
        // The database thread's server takes the requests in the order they
        // were made, one at a time.
        if (queries_) queries_->push(QueryJob{sql->request, db.source, db.profile.ssh, sessions_});
    } else if (const auto* branch = effect.get<Effect::RunBranchTool>()) {
        // SKIVO_BIN is read at every start, like the tool's other settings.
        asio::co_spawn(next_worker(), branch_tool_task(branch_tool_binary(), branch->database, branch->request, events_),
                       asio::detached);
    } else if (const auto* check = effect.get<Effect::CheckNewDatabase>()) {
        asio::co_spawn(next_worker(), check_new_database_task(check->candidate, app.ruvok_bin, events_, checks_),
                       asio::detached);
    }
}

void Runtime::spawn(asio::awaitable<void> task) { asio::co_spawn(next_worker(), std::move(task), asio::detached); }

void Runtime::stop_all() {
    for (auto& w : workers_) {
        w->guard.reset();
        w->context.stop();
    }
    // Requests not started yet are dropped; a server waiting for one ends.
    queries_.reset();
}

void Runtime::shutdown() {
    if (workers_.empty()) return;
    stop_all();
    finish();
}

bool Runtime::shutdown_by(std::chrono::steady_clock::time_point deadline) {
    if (workers_.empty()) return true;
    stop_all();
    if (!db_->stop_by(deadline)) return false;
    {
        std::unique_lock lock(ended_m_);
        if (!ended_cv_.wait_until(lock, deadline, [this] { return ended_ == workers_.size(); })) return false;
    }
    finish();
    return true;
}

void Runtime::finish() {
    // No grace: what is still running is cancelled below, as on the pool.
    db_->stop(std::chrono::milliseconds(0));
    for (auto& w : workers_) w->thread.join();
    // Destroying a context destroys the tasks suspended in it: their children
    // are killed and their connections closed. Every thread has ended first,
    // so a task destroyed on one context may still hand a permit to a waiter
    // on another. The session cache goes before the context its connections
    // belong to.
    workers_.clear();
    checks_.reset();
    sessions_.reset();
    db_.reset();
}

}  // namespace kv
