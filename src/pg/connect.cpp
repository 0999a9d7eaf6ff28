// Connecting: start-up over a caller's stream, or over the transport for each
// host of the configuration in turn.
#include "pg/client.h"
#include "pg/conninfo.h"
#include "pg/startup.h"
#include "pg/transport.h"
#include "util/strand.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv::pg {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<Clock::time_point> attempt_deadline(const ConnConfig& cfg) {
    if (!cfg.connect_timeout || cfg.connect_timeout->count() <= 0) return std::nullopt;
    return Clock::now() + *cfg.connect_timeout;
}

asio::awaitable<PgResult<ByteStreamPtr>> open_before(asio::any_io_executor ex, const HostSpec& host,
                                                     const TransportOptions& opts, Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(ex, deadline);
    auto r = co_await (open_transport(ex, host, opts) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return pg_fail(PgError::timeout());
    auto& s = std::get<0>(r);
    if (!s) co_return pg_fail(PgError::from(s.error(), PgError::Kind::Connect));
    co_return std::move(*s);
}

asio::awaitable<PgResult<ByteStreamPtr>> open(asio::any_io_executor ex, const HostSpec& host, const ConnConfig& cfg,
                                              std::optional<Clock::time_point> deadline) {
    auto opts = TransportOptions::from(cfg);
    if (!deadline) {
        auto s = co_await open_transport(ex, host, opts);
        if (!s) co_return pg_fail(PgError::from(s.error(), PgError::Kind::Connect));
        co_return std::move(*s);
    }
    // The caller may be on a pool of threads.
    co_return co_await on_own_strand(open_before(ex, host, opts, *deadline));
}

asio::awaitable<PgResult<Connection>> start_on_stream(ByteStreamPtr stream, const ConnConfig& cfg, TlsOnDemand tls,
                                                      std::string host, HandlerConcurrency concurrency) {
    try {
        co_return co_await detail::startup(std::move(stream), cfg, tls, std::move(host), attempt_deadline(cfg),
                                           concurrency);
    } catch (...) {
        co_return pg_fail(PgError::io("start-up failed"));
    }
}

// Failures that name the place they happened at: the socket would not open,
// the server there would not do (a read-only session), or it did not answer
// in time.
bool names_place(const PgError& e) {
    return e.kind() == PgError::Kind::Connect || e.kind() == PgError::Kind::Timeout;
}

// What went wrong at one place, without the place: a refused socket's cause,
// or "timeout waiting for server".
OutsideText what_failed(const PgError& e) {
    OutsideText out = e.kind() == PgError::Kind::Connect ? OutsideText() : OutsideText::read(e.text());
    for (const auto& c : e.causes()) {
        if (!out.empty()) out.append(": ");
        out.append(c);
    }
    return out;
}

// The error of a host list whose every place failed that way, each place with
// its own cause, in list order: "error connecting to server at a:1: cause;
// at b:2: cause".
PgError every_place(const std::vector<std::pair<std::string, PgError>>& failed) {
    if (failed.size() == 1) return PgError(failed.front().second).at(failed.front().first);
    PgError all = PgError::connect({});
    all.at(failed.front().first);
    OutsideText causes = what_failed(failed.front().second);
    for (std::size_t i = 1; i < failed.size(); ++i) {
        const OutsideText what = what_failed(failed[i].second);
        causes.append("; at " + failed[i].first);
        if (!what.empty()) causes.append(": ").append(what);
    }
    if (!causes.empty()) all.caused_by(std::move(causes));
    return all;
}

asio::awaitable<PgResult<Connection>> connect_hosts(asio::any_io_executor ex, const ConnConfig& cfg,
                                                    TlsOnDemand tls, HandlerConcurrency concurrency) {
    try {
        if (auto ok = cfg.check_connectable(); !ok) co_return pg_fail(PgError::from(ok.error(), PgError::Kind::Config));
        auto hosts = cfg.host_specs();
        if (hosts.empty()) co_return pg_fail(PgError::config("host missing"));
        std::optional<PgError> last;
        // Every place tried, while each failure is one that names its place.
        std::vector<std::pair<std::string, PgError>> failed;
        bool every_one_named = true;
        auto failure = [&](PgError e, const HostSpec& h) {
            if (names_place(e)) {
                failed.emplace_back(h.place(), e);
                e.at(h.place());
            } else {
                every_one_named = false;
            }
            last = std::move(e);
        };
        for (const auto& h : hosts) {
            auto deadline = attempt_deadline(cfg);
            auto stream = co_await open(ex, h, cfg, deadline);
            if (!stream) {
                failure(std::move(stream.error()), h);
                continue;
            }
            // The name the certificate must carry: the host as written, or
            // the address when only that was given.
            std::string verify = h.kind == Host::Kind::Unix ? h.host : (h.host.empty() ? h.hostaddr : h.host);
            auto conn =
                co_await detail::startup(std::move(*stream), cfg, tls, std::move(verify), deadline, concurrency);
            if (conn) co_return std::move(*conn);
            if (tls.failed()) co_return pg_fail(conn.error());
            failure(std::move(conn.error()), h);
        }
        if (every_one_named && !failed.empty()) co_return pg_fail(every_place(failed));
        co_return pg_fail(*last);
    } catch (...) {
        co_return pg_fail(PgError::io("connecting failed"));
    }
}

}  // namespace

// Plain functions in front of the coroutines: g++ 12 destroys twice a
// temporary made for a coroutine's by-value argument inside a co_await, and
// callers write `co_await connect(ex, cfg, &connector)`.
asio::awaitable<PgResult<Connection>> connect_stream(ByteStreamPtr stream, const ConnConfig& cfg, TlsOnDemand tls,
                                                     std::string host, HandlerConcurrency concurrency) {
    return start_on_stream(std::move(stream), cfg, std::move(tls), std::move(host), concurrency);
}

asio::awaitable<PgResult<Connection>> connect(asio::any_io_executor ex, const ConnConfig& cfg, TlsOnDemand tls,
                                              HandlerConcurrency concurrency) {
    return connect_hosts(std::move(ex), cfg, std::move(tls), concurrency);
}

}  // namespace kv::pg
