// The background tasks the main loop starts, one per effect kind, and the
// monitor's ticker (main/ticker.h). Each owns copies of what it needs and
// reports only by sending its one result event; whatever goes wrong inside,
// that event is still sent, so no busy flag or job in flight can stick.
#pragma once

#include "app/events.h"
#include "db/session.h"
#include "util/channel.h"
#include "util/fifo_lock.h"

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

// One SQL request through the shared session cache; sends SqlDone.
boost::asio::awaitable<void> query_task(db::QueryRequest request, ConnectionSource source,
                                        std::optional<std::string> ssh, Sender<AppEvent> events,
                                        std::shared_ptr<db::SessionCache> cache);

// One run of the branching tool; sends BranchesListed for a list request and
// BranchOpened for a get.
boost::asio::awaitable<void> branch_tool_task(std::string program, std::size_t database, BranchRequest request,
                                              Sender<AppEvent> events);

}  // namespace kv
