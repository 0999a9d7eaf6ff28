// Running SQL requests: one at a time across all databases, each inside its
// own guarded transaction, on a connection per database that later requests
// reuse while it stays open.
#pragma once

#include "config/source.h"
#include "db/open_session.h"
#include "db/request.h"
#include "db/server_text.h"
#include "db/sql_done.h"
#include "pg/client.h"
#include "util/fifo_lock.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kv::db {

class RequestWatchdog;

// The open connection of one database, with what the session learnt about it.
struct CachedSession {
    pg::Client client;
    // Catalogue names of the types that are not built in, by OID.
    std::map<std::uint32_t, std::string> type_names;
};

// The program's one cache of open connections, shared by every SQL request.
// Held (by reference counting) by the main loop and each request in flight.
class SessionCache {
public:
    // Client-side bounds on the transaction's steps, so a peer that stops
    // answering cannot hold every other request up for ever.
    struct Limits {
        std::chrono::milliseconds statement{45000};
        std::chrono::milliseconds control{10000};  // each set-up statement, COMMIT, ROLLBACK
    };

    SessionCache() = default;
    explicit SessionCache(Limits limits, ConnectOptions connect = {})
        : limits_(limits), connect_(std::move(connect)) {}
    SessionCache(const SessionCache&) = delete;
    SessionCache& operator=(const SessionCache&) = delete;
    ~SessionCache();

    const Limits& limits() const { return limits_; }
    // For tests and diagnostics: whether `database` has a cached connection
    // that is still open, and how many requests wait for the lock.
    bool holds_open(std::size_t database) const;
    std::size_t waiting() const { return lock_.waiting(); }
    bool busy() const { return lock_.locked(); }

private:
    friend boost::asio::awaitable<SqlDone> run_query(std::shared_ptr<SessionCache>, std::size_t,
                                                     ConnectionSource, std::optional<std::string>,
                                                     WriteMode, DataPurpose, std::string);
    // The database's cached session while its connection is open; a closed
    // one is dropped. Called with lock_ held, as are the two below.
    CachedSession* open_entry(std::size_t database);
    CachedSession& keep(std::size_t database, pg::Client client);
    // Closes and drops the database's session: one that stopped answering is
    // closed, not just forgotten.
    void forget(std::size_t database);

    Limits limits_;
    ConnectOptions connect_;
    FifoLock lock_;
    // Changed only while lock_ is held; map_mu_ lets holds_open() look in.
    mutable std::mutex map_mu_;
    std::map<std::size_t, CachedSession> entries_;
    // Bounds the steps of every request, made on the first one's executor.
    std::shared_ptr<RequestWatchdog> watchdog_;
};

// The body of every SQL request. Never fails: every outcome is the one SqlDone
// returned. The cache's lock is held from the start until the transaction has
// ended, and is released on every path, also when the request is dropped.
boost::asio::awaitable<SqlDone> run_query(std::shared_ptr<SessionCache> cache, std::size_t database,
                                          ConnectionSource source, std::optional<std::string> ssh,
                                          WriteMode mode, DataPurpose purpose, std::string sql);


// The fixed statements of the guarded transaction.
inline constexpr std::string_view START_SQL = "START TRANSACTION";
inline constexpr std::string_view READ_ONLY_SQL = "SET TRANSACTION READ ONLY";
inline constexpr std::string_view READ_WRITE_SQL = "SET TRANSACTION READ WRITE";
inline constexpr std::string_view STATEMENT_TIMEOUT_SQL = "SET LOCAL statement_timeout = '30s'";
inline constexpr std::string_view IDLE_TIMEOUT_SQL = "SET LOCAL idle_in_transaction_session_timeout = '60s'";

}  // namespace kv::db
