// The background tasks the main loop starts, one per effect kind, and the
// monitor's ticker (main/ticker.h). Each owns copies of what it needs and
// reports only by sending its one result event; whatever goes wrong inside,
// that event is still sent, so no busy flag or job in flight can stick.
#pragma once

#include "app/events.h"
#include "db/session.h"
#include "util/channel.h"
#include "util/fifo_lock.h"
#include "util/inbox.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace kv {

// Runs the health-check tool under one permit of `checks` and sends HealthDone.
boost::asio::awaitable<void> health_tool_task(ConnectionSource source, std::string program,
                                              std::optional<std::string> ssh, HealthCommand command,
                                              std::size_t database, HealthJob job, Sender<AppEvent> events,
                                              std::shared_ptr<FifoSemaphore> checks);

// The Add Database dialog's connection test: a schema inspect under one
// permit, straight to the database (the dialog has no jump host); sends
// NewDatabaseChecked with the candidate unchanged.
boost::asio::awaitable<void> check_new_database_task(DatabaseCandidate candidate, std::string program,
                                                     Sender<AppEvent> events, std::shared_ptr<FifoSemaphore> checks);

// The body of every SQL request (db::run_query); tests hand in one that fails.
using RunQueryFn = boost::asio::awaitable<db::SqlDone> (*)(std::shared_ptr<db::SessionCache>, std::size_t,
                                                           ConnectionSource, std::optional<std::string>, WriteMode,
                                                           db::DataPurpose, std::string);

// One SQL request through the shared session cache; sends SqlDone.
boost::asio::awaitable<void> query_task(db::QueryRequest request, ConnectionSource source,
                                        std::optional<std::string> ssh, const Sender<AppEvent>& events,
                                        std::shared_ptr<db::SessionCache> cache, RunQueryFn run = &db::run_query);

// What query_task receives, handed to the database thread.
struct QueryJob {
    db::QueryRequest request;
    ConnectionSource source;
    std::optional<std::string> ssh;
    std::shared_ptr<db::SessionCache> cache;
};

// The database thread's one server of SQL requests, co_spawned once: it takes
// the jobs in the order they were handed over and runs each as query_task,
// one after the other, until the inbox is closed. One request at a time is
// what the session cache's lock allows anyway; a resumed coroutine costs a
// request far less than a coroutine spawned for it.
boost::asio::awaitable<void> serve_queries(InboxReader<QueryJob> jobs, Sender<AppEvent> events,
                                           RunQueryFn run = &db::run_query);

// One run of the branching tool; sends BranchesListed for a list request and
// BranchOpened for a get.
boost::asio::awaitable<void> branch_tool_task(std::string program, std::size_t database, BranchRequest request,
                                              Sender<AppEvent> events);

}  // namespace kv
