/*
 * Runs each background job inside a catch-all and turns its outcome into exactly one event on the
 * channel. The awaited call's result lands in an optional. When an exception left it empty,
 * internal_error builds a TaskError of the task's kind from the caught exception. serve_queries
 * pulls QueryJobs from an inbox and awaits query_task for each in turn, passing its one Sender by
 * reference.
 */
#include "main/tasks.h"

#include "config/source.h"
#include "db/open_session.h"
#include "health/check.h"
#include "skivo/tool.h"

#include <exception>
#include <utility>

namespace kv {

namespace asio = boost::asio;

namespace {

// What a task reports when something it did not expect escaped it.
TaskError internal_error(TaskErrorKind kind, std::exception_ptr caught) {
    // The text stays as is when nothing was caught or the exception is not a std::exception;
    // throwing an int, say, gives "internal error: unknown failure".
    std::string what = "unknown failure";
    try {
        if (caught) std::rethrow_exception(caught);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    return task_error(kind, "internal error: " + what);
}

}  // namespace

asio::awaitable<void> health_tool_task(ConnectionSource source, std::string program, std::optional<std::string> ssh,
                                       HealthCommand command, std::size_t database, HealthJob job,
                                       Sender<AppEvent> events, std::shared_ptr<FifoSemaphore> checks) {
    std::exception_ptr caught;
    std::optional<std::expected<ToolReport, TaskError>> result;
    try {
        result = co_await checked_health_run(std::move(program), std::move(source), std::move(command), std::move(ssh),
                                           std::move(checks));
    } catch (...) {
        caught = std::current_exception();
    }
    // The optional is empty only when the await threw before the assignment, since a returned
    // value always sets it.
    if (!result) result = std::unexpected(internal_error(TaskErrorKind::UnexpectedOutput, caught));
    events.send(AppEvent::HealthDone{database, job, std::move(*result)});
}

asio::awaitable<void> check_new_database_task(DatabaseCandidate candidate, std::string program,
                                              Sender<AppEvent> events, std::shared_ptr<FifoSemaphore> checks) {
    std::exception_ptr caught;
    std::optional<std::expected<ToolReport, TaskError>> result;
    try {
        learn_secret(candidate.source);
        // A connection refused by db::unreadable_connection becomes the result at once, and
        // checked_health_run is never called.
        if (auto refused = db::unreadable_connection(candidate.source))
            result = std::unexpected(std::move(*refused));
        else
            result = co_await checked_health_run(std::move(program), candidate.source, HealthCommand::SchemaInspect{},
                                               std::nullopt, std::move(checks));
    } catch (...) {
        caught = std::current_exception();
    }
    if (!result) result = std::unexpected(internal_error(TaskErrorKind::UnexpectedOutput, caught));
    events.send(AppEvent::NewDatabaseChecked{std::move(candidate), std::move(*result)});
}

asio::awaitable<void> query_task(db::QueryRequest request, ConnectionSource source, std::optional<std::string> ssh,
                                 const Sender<AppEvent>& events, std::shared_ptr<db::SessionCache> cache,
                                 RunQueryFn run) {
    std::exception_ptr caught;
    std::optional<db::SqlDone> done;
    try {
        // database and purpose are copied into run rather than moved, so the fallback SqlDone
        // below can still use them.
        done = co_await run(std::move(cache), request.database, std::move(source), std::move(ssh), request.mode,
                            request.purpose, std::move(request.sql));
    } catch (...) {
        caught = std::current_exception();
    }
    if (!done)
        done = db::SqlDone{request.database, std::move(request.purpose),
                           std::unexpected(internal_error(TaskErrorKind::Postgres, caught))};
    events.send(std::move(*done));
}

asio::awaitable<void> serve_queries(InboxReader<QueryJob> jobs, Sender<AppEvent> events, RunQueryFn run) {
    for (;;) {
        std::optional<QueryJob> job;
        try {
            job = co_await jobs.next();
            // An empty job means the inbox has nothing more to give, and the server ends.
            if (!job) co_return;
            co_await query_task(std::move(job->request), std::move(job->source), std::move(job->ssh), events,
                                std::move(job->cache), run);
        } catch (...) {
            // query_task sends its result whatever happens inside it; what
            // still escapes (memory running out) must not end the server,
            // or every later request would wait for ever.
        }
    }
}

asio::awaitable<void> branch_tool_task(std::string program, std::size_t database, BranchRequest request,
                                       Sender<AppEvent> events) {
    // The kind of request is read before request is moved away, so the fallback knows which event
    // to send.
    const bool list = std::holds_alternative<BranchRequest::List>(request.value);
    std::exception_ptr caught;
    std::optional<BranchOutcome> outcome;
    try {
        outcome = co_await branches_task(std::move(program), database, std::move(request));
    } catch (...) {
        caught = std::current_exception();
    }
    if (!outcome) {
        auto error = std::unexpected(internal_error(TaskErrorKind::BranchToolFailed, caught));
        if (list) events.send(AppEvent::BranchesListed{database, error});
        else events.send(AppEvent::BranchOpened{database, error});
        co_return;
    }
    // Alternative 0 carries the branch list and anything else is the opened branch. Both events
    // use the database the outcome reports, not the argument.
    if (auto* branches = std::get_if<0>(&outcome->result))
        events.send(AppEvent::BranchesListed{outcome->database, std::move(*branches)});
    else
        events.send(AppEvent::BranchOpened{outcome->database, std::move(std::get<1>(outcome->result))});
}

}  // namespace kv
