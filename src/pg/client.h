// The PostgreSQL protocol v3 client: start-up over any byte stream (TLS inside
// it when asked), a cheap handle that posts requests, and a driver that owns
// the stream and must be run on a task of its own until the connection ends.
//
//   auto conn = co_await pg::connect(ex, cfg, &tls);       // or connect_stream(...)
//   co_spawn(ex, [d = std::move(conn->driver)]() mutable { return d.run(); }, detached);
//   co_await conn->client.simple_query("START TRANSACTION");
//
// `connect` composes the transport (every host and address in order,
// target_session_attrs, connect_timeout) with the start-up of
// `connect_stream`; the program's own TLS-then-plain policy and its deadlines
// sit above both. Every asynchronous function returns its error as a value and
// never throws; a coroutine awaiting one of them may be cancelled, which
// closes the connection (its protocol state is unknown from then on).
#pragma once

#include "pg/pg_error.h"
#include "pg/stream.h"
#include "pg/tls.h"
#include "pg/wire_types.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::pg {

struct ConnConfig;

namespace detail {
struct Inner;
struct HandleRef;
}  // namespace detail

// One data row as a view; valid only during the row callback.
class Row {
public:
    Row(std::span<const Column> columns, std::span<const Cell> cells) : columns_(columns), cells_(cells) {}
    std::size_t size() const { return cells_.size(); }
    const Cell& operator[](std::size_t i) const { return cells_[i]; }
    // The cell's bytes; nullopt for SQL NULL.
    std::optional<std::span<const std::byte>> value(std::size_t i) const {
        if (cells_[i].is_null()) return std::nullopt;
        return cells_[i].bytes();
    }
    Format format(std::size_t i) const { return columns_[i].format; }
    std::span<const Column> columns() const { return columns_; }

private:
    std::span<const Column> columns_;
    std::span<const Cell> cells_;
};

// What a statement ended with.
struct CommandStatus {
    std::string tag;           // the CommandComplete tag ("SELECT 3", "COMMIT", "ROLLBACK", ...)
    bool empty_query = false;  // the text held no statement at all
};

// The outcome of an extended query.
struct QueryOutcome {
    bool returns_rows = false;    // a row description was sent (false: NoData)
    std::vector<Column> columns;  // as described, each with the format chosen for it
    std::uint64_t rows = 0;       // data rows delivered to the callback
    CommandStatus status;
};

// How an extended query hands its results over. Every callback runs on the
// connection's executor while the caller awaits the query, never concurrently
// with the caller; none may throw.
struct QueryHandler {
    // The result format of a column, by its type OID; unset: binary for every column.
    std::function<Format(std::uint32_t type_oid)> format;
    // Called once with the described columns (and chosen formats) before any
    // row; not called for a statement without a result set.
    std::function<void(std::span<const Column>)> on_columns;
    // Called for every data row, in order. Nothing is collected by the client.
    std::function<void(const Row&)> on_row;
    // The most of one value that on_row is shown: a longer value arrives cut to
    // its first max_value_bytes bytes (Cell::len still tells its length), and a
    // row too large to buffer is then read as it arrives, so a query that only
    // shows the start of its values never holds a large one whole.
    std::size_t max_value_bytes = std::numeric_limits<std::size_t>::max();
};

// A statement run inside a transaction that its guard opens for it (see
// Transaction::run).
struct GuardedQuery {
    std::string sql;  // one statement without parameters, run as Client::query runs it
    QueryHandler handler;
    // Called on the connection's executor, like the handler's callbacks: once
    // the opening has succeeded, and once the statement's last answer is in
    // (only when COMMIT went out with it).
    std::function<void()> on_opened;
    std::function<void()> on_statement_end;
};

// What each part of a guarded statement ended with.
struct GuardedOutcome {
    PgResult<CommandStatus> opening;
    // Unset when the opening failed: the statement was then never run.
    std::optional<PgResult<QueryOutcome>> statement;
    // Set when COMMIT went out with the statement (a statement that describes
    // rows) and ran; otherwise the caller ends the transaction itself.
    std::optional<PgResult<CommandStatus>> commit;
    // When the statement's last answer arrived, before COMMIT's.
    std::chrono::steady_clock::time_point statement_end;
};

struct BackendKey {
    std::int32_t process_id = 0;
    std::int32_t secret_key = 0;
};

class Transaction;

// A cheap, copyable handle on one connection. Requests queue in order and run
// one at a time; any thread may use a handle. When the last copy is released,
// the client says Terminate and closes the stream.
class Client {
public:
    Client() = default;

    // True once the connection has ended: end of stream, an I/O or protocol
    // error, a FATAL from the server, close(), or a driver that stopped.
    bool is_closed() const;

    // Closes the connection at once (for client-side deadlines): pending and
    // later requests fail with "connection closed". Never blocks.
    void close();

    // Runs a text with the simple query protocol, for fixed statements: only
    // the last statement's status is kept, rows are dropped; the first error
    // the server sends is the result. COPY is refused (see query()).
    boost::asio::awaitable<PgResult<CommandStatus>> simple_query(std::string sql);

    // Runs one statement without parameters with the extended protocol: Parse
    // (unnamed) and Describe, then Bind with each column's format from
    // handler.format, Execute and Sync. Rows stream to handler.on_row. A COPY
    // FROM STDIN is answered with CopyFail (a server error follows); a COPY TO
    // STDOUT is drained and then reported as "unexpected message from server".
    // Pass the handler by name or as QueryHandler(), never as a braced {}:
    // g++ 12 destroys a braced temporary inside a co_await expression twice.
    boost::asio::awaitable<PgResult<QueryOutcome>> query(std::string sql, QueryHandler handler);

    // A guard for a transaction opened with start() (see Transaction).
    Transaction transaction();

    // A run-time parameter the server reported (server_version, TimeZone,
    // standard_conforming_strings, ...), as last reported.
    std::optional<std::string> parameter(std::string_view name) const;
    std::map<std::string, std::string> parameters() const;
    BackendKey backend_key() const;
    // As of the last ReadyForQuery.
    TransactionStatus transaction_status() const;
    // Whether the stream is TLS-protected, and whether SCRAM channel binding was used.
    bool tls_in_use() const;
    bool channel_bound() const;

    explicit operator bool() const { return static_cast<bool>(ref_); }

private:
    friend struct detail::Inner;
    friend class Driver;
    friend class Transaction;
    friend class StartupAccess;
    explicit Client(std::shared_ptr<detail::HandleRef> ref) : ref_(std::move(ref)) {}
    std::shared_ptr<detail::HandleRef> ref_;
};

// A transaction's guard. start() sends the opening statement; from then on
// the guard, when released before commit() or rollback() ran, sends
// "ROLLBACK" without waiting for its answer, so the next request finds the
// session outside any transaction.
class Transaction {
public:
    explicit Transaction(Client client) : client_(std::move(client)) {}
    Transaction(Transaction&& o) noexcept : client_(std::move(o.client_)), armed_(o.armed_) { o.armed_ = false; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    boost::asio::awaitable<PgResult<CommandStatus>> start(std::string sql = "START TRANSACTION");
    // Opens the transaction with the `opening` statements and runs the
    // statement in it, in two batches of the extended protocol instead of one
    // round trip per step: the opening statements with the statement's Parse
    // and Describe, then Bind and Execute, followed by "COMMIT" when the
    // statement describes rows. Inside a batch the server stops at the first
    // failure and skips the rest: a statement behind a failed opening is never
    // parsed, and a COMMIT behind a failed statement never runs. The outcome,
    // written into `outcome` (a fresh one) part by part, is the one of sending
    // each step after the previous one's answer. A COMMIT that was answered
    // disarms the guard; without one the caller commits or rolls back as after
    // query(). An error returned means the request could not be made at all,
    // and `outcome` then says nothing. The opening texts, `outcome` and the
    // guard are used until the returned awaitable completes: they must live
    // that long (fixed statements and the caller's own frame, as a rule).
    boost::asio::awaitable<PgResult<void>> run(std::span<const std::string_view> opening, GuardedQuery query,
                                               GuardedOutcome& outcome);
    // Both disarm the guard whatever their outcome. A COMMIT the server turns
    // into a rollback succeeds with the tag "ROLLBACK": callers check the tag.
    boost::asio::awaitable<PgResult<CommandStatus>> commit();
    boost::asio::awaitable<PgResult<CommandStatus>> rollback();

    bool armed() const { return armed_; }

private:
    Client client_;
    bool armed_ = false;
};

// Owns the stream; run() reads and writes until the connection ends. Must be
// awaited on a task of its own. Releasing it unrun closes the connection.
class Driver {
public:
    Driver() = default;
    Driver(Driver&&) noexcept = default;
    Driver& operator=(Driver&&) noexcept;
    ~Driver();
    // Finishes when the connection ends: Ok for an orderly end (Terminate after
    // the last handle went, or close()), the cause otherwise. The stream is
    // released before it returns (for a tunnel: the child goes with it).
    boost::asio::awaitable<PgResult<void>> run();

private:
    friend class StartupAccess;
    explicit Driver(std::shared_ptr<detail::Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<detail::Inner> inner_;
};

struct Connection {
    Client client;
    Driver driver;
};

// Whether the executor a connection runs on may run two of its handlers at
// the same time. By default the connection keeps its own handlers apart with
// a strand; an executor that never runs two handlers at once (an io_context
// served by a single thread) needs none, and without one every message is
// spared the strand's queue.
enum class HandlerConcurrency { Concurrent, OneAtATime };

// Start-up over a stream already connected to the server: TLS as cfg.sslmode
// asks (with `tls`, whose connector is made only once the server has agreed
// to TLS; none given means no TLS, and sslmode=require then fails),
// the start-up message (protocol 3.0, client_encoding UTF8), authentication,
// then ReadyForQuery; with target_session_attrs=read-write a read-only
// session is refused. `host` is the name or address the server's certificate
// must carry (empty for a Unix socket, where TLS is refused). cfg.connect_timeout
// bounds the whole start-up ("timeout waiting for server"). `concurrency`
// describes the stream's executor.
boost::asio::awaitable<PgResult<Connection>> connect_stream(
    ByteStreamPtr stream, const ConnConfig& cfg, TlsOnDemand tls, std::string host,
    HandlerConcurrency concurrency = HandlerConcurrency::Concurrent);

// Opens the transport for each host of cfg in order (every address of a name
// in turn) and runs connect_stream on it; the first session that starts (and,
// for target_session_attrs=read-write, is writable) wins, otherwise the last
// host's error is returned. An unconnectable configuration fails first with
// "invalid configuration". cfg.connect_timeout bounds each host's attempt.
// When `tls` cannot make its connector, no further host is tried. `cfg` is
// read until the returned awaitable completes: it must live that long.
// `concurrency` describes `ex`.
boost::asio::awaitable<PgResult<Connection>> connect(boost::asio::any_io_executor ex, const ConnConfig& cfg,
                                                     TlsOnDemand tls,
                                                     HandlerConcurrency concurrency = HandlerConcurrency::Concurrent);

}  // namespace kv::pg
