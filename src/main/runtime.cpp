#include "main/runtime.h"

#include "main/tasks.h"
#include "skivo/tool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

namespace kv {

namespace asio = boost::asio;

Runtime::Runtime(Sender<AppEvent> events, std::size_t check_permits, std::size_t workers)
    : events_(std::move(events)),
      checks_(std::make_shared<FifoSemaphore>(std::max<std::size_t>(check_permits, 1))),
      sessions_(std::make_shared<db::SessionCache>()) {
    work_.emplace();
    db_.emplace();
    work_guard_.emplace(work_->get_executor());
    queries_.emplace(db_->executor());
    asio::co_spawn(db_->executor(), serve_queries(queries_->reader(), events_), asio::detached);
    workers = std::max<std::size_t>(workers, 2);
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work_->run(); });
}

void Runtime::start(const Effect& effect, const App& app) {
    if (const auto* run = effect.get<Effect::RunHealthTool>()) {
        const DatabaseState& db = app.databases[run->database];
        asio::co_spawn(*work_,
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
        asio::co_spawn(*work_, branch_tool_task(branch_tool_binary(), branch->database, branch->request, events_),
                       asio::detached);
    } else if (const auto* check = effect.get<Effect::CheckNewDatabase>()) {
        asio::co_spawn(*work_, check_new_database_task(check->candidate, app.ruvok_bin, events_, checks_),
                       asio::detached);
    }
}

void Runtime::spawn(asio::awaitable<void> task) { asio::co_spawn(*work_, std::move(task), asio::detached); }

void Runtime::shutdown() {
    if (threads_.empty()) return;
    work_guard_.reset();
    work_->stop();
    // Requests not started yet are dropped; a server waiting for one ends.
    queries_.reset();
    // No grace: what is still running is cancelled below, as on the pool.
    db_->stop(std::chrono::milliseconds(0));
    for (auto& t : threads_) t.join();
    threads_.clear();
    // Destroying a context destroys the tasks suspended in it: their children
    // are killed and their connections closed. The session cache goes before
    // the context its connections belong to.
    work_.reset();
    checks_.reset();
    sessions_.reset();
    db_.reset();
}

}  // namespace kv
