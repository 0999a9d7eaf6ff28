// One whole SQL request on a cached connection, as the program runs it: the
// main loop's runtime (kv::Runtime) is handed a RunSql effect for "select 1",
// its database thread runs run_query (the lock, the transaction with its
// set-up statements, the statement described then executed, COMMIT and the
// result table), and the SqlDone comes back on the event channel that the
// main thread waits on. Against libpq doing the same work in its strongest
// natural form: the opening statements in one PQexec, the statement with
// PQexecParams (Parse, Bind, Describe and Execute in one write, every column
// binary), then PQexec("COMMIT") — three round trips, where ours takes two —
// and libpq's pipeline mode: every statement with one Sync in one write, text
// results, one round trip.
//
// More lines split the cost: libpq's three round trips run on a thread of
// their own, handed over and back with an eventfd each way (what the cheapest
// wakes cost around a request); our requests back to back on the database
// thread (the client's own cost, no thread hand-over); and the bare hand-off
// (a request handed to the database thread's server and a result sent back,
// the request doing nothing) next to the cheapest wake there is between two
// threads, an eventfd written by one and read by the other, both ways. For
// comparison, the heavier hand-off of a coroutine spawned onto the database
// thread per request, its result awaited through a future; and the whole
// request handed that way (query_task spawned per request, its result on the
// event channel).
//
// Rounds of all sides alternate; each figure is the median of its rounds, and
// each ratio the median of the rounds' own ratios.
//
//   query_bench --env build/bench/pgcluster/env [--requests N] [--rounds N]
//               [--side all|handed,libpq,pipeline,libpq-handed,thread,handoff,spawned]
//
// --side runs the sides named alone, for a profiler ("handoff": the hand-off lines).
#include "db/io_thread.h"
#include "db/session.h"
#include "libpq_conn.h"
#include "main/runtime.h"
#include "main/tasks.h"
#include "median.h"
#include "options.h"
#include "pg/fixture.h"
#include "proc_stats.h"
#include "util/channel.h"
#include "util/inbox.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kSql = "select 1";

// As the program runs it: the runtime the main loop starts tasks on, the
// event channel the main loop waits on.
class Handed {
public:
    explicit Handed(const std::string& url) {
        auto [tx, rx] = kv::channel<kv::AppEvent>();
        rx_.emplace(std::move(rx));
        rt_.emplace(std::move(tx), 1);
        kv::DatabaseProfile profile;
        profile.name = "bench";
        app_.databases.emplace_back(profile);
        app_.databases[0].source = kv::ConnectionSource::Url{url};
        once();  // connects
    }
    ~Handed() { rt_.reset(); }
    void once() {
        rt_->start(kv::Effect::RunSql{{0, kv::WriteMode::ReadOnly, kv::db::DataPurpose::sql_tab(), kSql}}, app_);
        auto e = rx_->recv();
        const auto* done = e ? e->get<kv::AppEvent::SqlDone>() : nullptr;
        if (!done || !done->result || done->result->row_count() != 1) throw std::runtime_error("request failed");
    }

private:
    kv::App app_;
    std::optional<kv::Receiver<kv::AppEvent>> rx_;
    std::optional<kv::Runtime> rt_;
};

// The request handed over by a coroutine spawned for it: query_task co_spawned
// onto the database thread for every request, the result sent on the event channel.
class SpawnedRequests {
public:
    explicit SpawnedRequests(const std::string& url) : url_(url), cache_(std::make_shared<kv::db::SessionCache>()) {
        auto [tx, rx] = kv::channel<kv::AppEvent>();
        tx_.emplace(std::move(tx));
        rx_.emplace(std::move(rx));
        once();  // connects
    }
    ~SpawnedRequests() {
        cache_.reset();
        io_.stop(std::chrono::seconds(5));
    }
    void once() {
        asio::co_spawn(io_.executor(),
                       kv::query_task({0, kv::WriteMode::ReadOnly, kv::db::DataPurpose::sql_tab(), kSql},
                                      kv::ConnectionSource::Url{url_}, std::nullopt, *tx_, cache_),
                       asio::detached);
        auto e = rx_->recv();
        const auto* done = e ? e->get<kv::AppEvent::SqlDone>() : nullptr;
        if (!done || !done->result || done->result->row_count() != 1) throw std::runtime_error("request failed");
    }

private:
    kv::db::IoThread io_;
    std::string url_;
    std::shared_ptr<kv::db::SessionCache> cache_;
    std::optional<kv::Sender<kv::AppEvent>> tx_;
    std::optional<kv::Receiver<kv::AppEvent>> rx_;
};

// Our requests back to back on the database thread: the client's own cost.
class OnThread {
public:
    explicit OnThread(const std::string& url) : url_(url), cache_(std::make_shared<kv::db::SessionCache>()) {
        round(1);  // connects
    }
    ~OnThread() {
        cache_.reset();
        io_.stop(std::chrono::seconds(5));
    }
    void round(int n) { asio::co_spawn(io_.executor(), requests(n), asio::use_future).get(); }

private:
    asio::awaitable<void> requests(int n) {
        for (int i = 0; i < n; ++i) {
            // Named first: g++ 12 destroys twice a temporary that is converted
            // into a coroutine's by-value argument inside a co_await.
            kv::ConnectionSource source{kv::ConnectionSource::Url{url_}};
            auto done = co_await kv::db::run_query(cache_, 0, std::move(source), std::nullopt,
                                                   kv::WriteMode::ReadOnly, kv::db::DataPurpose::sql_tab(), kSql);
            if (!done.result || done.result->row_count() != 1) throw std::runtime_error("run_query failed");
        }
    }

    kv::db::IoThread io_;
    std::string url_;
    std::shared_ptr<kv::db::SessionCache> cache_;
};

// A request that does nothing and answers at once: what is left is the hand-off.
asio::awaitable<kv::db::SqlDone> answer_at_once(std::shared_ptr<kv::db::SessionCache>, std::size_t database,
                                                kv::ConnectionSource, std::optional<std::string>, kv::WriteMode,
                                                kv::db::DataPurpose purpose, std::string) {
    co_return kv::db::SqlDone{database, std::move(purpose), kv::db::ResultTable{}};
}

// The program's hand-off alone: the request pushed into the database thread's
// inbox, its server running it as query_task, the SqlDone sent back on the
// event channel.
class BareHandoff {
public:
    BareHandoff() : inbox_(io_.executor()) {
        auto [tx, rx] = kv::channel<kv::AppEvent>();
        rx_.emplace(std::move(rx));
        asio::co_spawn(io_.executor(), kv::serve_queries(inbox_.reader(), std::move(tx), &answer_at_once),
                       asio::detached);
    }
    ~BareHandoff() {
        inbox_.close();
        io_.stop(std::chrono::seconds(5));
    }
    void once() {
        inbox_.push(kv::QueryJob{{0, kv::WriteMode::ReadOnly, kv::db::DataPurpose::sql_tab(), kSql},
                                 kv::ConnectionSource::Env{"UNUSED"}, std::nullopt, nullptr});
        if (!rx_->recv()) throw std::runtime_error("no answer");
    }

private:
    kv::db::IoThread io_;
    kv::Inbox<kv::QueryJob> inbox_;
    std::optional<kv::Receiver<kv::AppEvent>> rx_;
};

// A hand-off by a coroutine spawned per request, awaited through a future.
class SpawnedHandoff {
public:
    ~SpawnedHandoff() { io_.stop(std::chrono::seconds(5)); }
    void once() {
        asio::co_spawn(io_.executor(),
                       answer_at_once(nullptr, 0, kv::ConnectionSource::Env{"UNUSED"}, std::nullopt,
                                      kv::WriteMode::ReadOnly, kv::db::DataPurpose::sql_tab(), kSql),
                       asio::use_future)
            .get();
    }

private:
    kv::db::IoThread io_;
};

// The yardstick of a wake between two threads: one eventfd each way. The far
// thread runs `work` between the two, nothing by default.
class EventfdRoundTrip {
public:
    explicit EventfdRoundTrip(std::function<void()> work = nullptr)
        : there_(::eventfd(0, EFD_CLOEXEC)), back_(::eventfd(0, EFD_CLOEXEC)) {
        if (there_ < 0 || back_ < 0) throw std::runtime_error("eventfd failed");
        echo_ = std::thread([this, work = std::move(work)] {
            for (;;) {
                std::uint64_t v = 0;
                if (::read(there_, &v, sizeof v) != sizeof v) return;
                if (v > 1) return;  // told to end
                if (work) work();
                if (::write(back_, &v, sizeof v) != sizeof v) return;
            }
        });
    }
    ~EventfdRoundTrip() {
        std::uint64_t end = 2;
        (void)!::write(there_, &end, sizeof end);
        echo_.join();
        ::close(there_);
        ::close(back_);
    }
    void once() {
        std::uint64_t v = 1;
        if (::write(there_, &v, sizeof v) != sizeof v || ::read(back_, &v, sizeof v) != sizeof v)
            throw std::runtime_error("eventfd round trip failed");
    }

private:
    int there_, back_;
    std::thread echo_;
};

void exec_ok(PGconn* c, PGresult* r) {
    auto st = PQresultStatus(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(PQerrorMessage(c));
}

const char* const kOpening[] = {"START TRANSACTION", "SET TRANSACTION READ ONLY",
                                 "SET LOCAL statement_timeout = '30s'",
                                 "SET LOCAL idle_in_transaction_session_timeout = '60s'"};

// libpq's three round trips.
class Libpq {
public:
    explicit Libpq(const std::string& url) : conn_(url) { once(); }
    void once() {
        exec_ok(c_, PQexec(c_, "START TRANSACTION; SET TRANSACTION READ ONLY; SET LOCAL statement_timeout = '30s'; "
                               "SET LOCAL idle_in_transaction_session_timeout = '60s'"));
        PGresult* r = PQexecParams(c_, kSql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
        if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) throw std::runtime_error(PQerrorMessage(c_));
        PQclear(r);
        exec_ok(c_, PQexec(c_, "COMMIT"));
    }

private:
    kvbench::PqConn conn_;
    PGconn* c_ = conn_.c;
};

// libpq's pipeline mode: the opening statements, the statement (text
// results) and COMMIT with one Sync, answered in one round trip.
class Pipeline {
public:
    explicit Pipeline(const std::string& url) : conn_(url) {
        if (!PQenterPipelineMode(c_)) throw std::runtime_error("no pipeline mode");
        once();
    }
    void once() {
        for (const char* o : kOpening) send(o);
        send(kSql.c_str());
        send("COMMIT");
        if (!PQpipelineSync(c_)) throw std::runtime_error(PQerrorMessage(c_));
        int rows = 0;
        for (int query = 0; query < 6; ++query) {
            while (PGresult* r = PQgetResult(c_)) {
                auto st = PQresultStatus(r);
                if (st == PGRES_TUPLES_OK) rows += PQntuples(r);
                PQclear(r);
                if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(PQerrorMessage(c_));
            }
        }
        PGresult* sync = PQgetResult(c_);
        const bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
        PQclear(sync);
        if (!synced || rows != 1) throw std::runtime_error("pipeline answered unexpectedly");
    }

private:
    void send(const char* sql) {
        if (!PQsendQueryParams(c_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0))
            throw std::runtime_error(PQerrorMessage(c_));
    }
    kvbench::PqConn conn_;
    PGconn* c_ = conn_.c;
};

struct Round {
    double wall_us = 0, cpu_us = 0;  // per request
    double user_us = 0, system_us = 0;
};

// CPU time is the whole process's: one side works at a time, the other sides'
// threads sleep meanwhile.
Round round_of(const std::function<void(int)>& work, int n) {
    auto t0 = Clock::now();
    const kvbench::Usage c0 = kvbench::usage();
    work(n);
    const kvbench::Usage c = kvbench::usage() - c0;
    const double user = c.user_s * 1e6 / n, system = c.system_s * 1e6 / n;
    return Round{std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n, user + system, user, system};
}

using kvbench::median;

// One side's rounds.
struct Side {
    std::string name;
    std::function<void(int)> work;
    std::vector<Round> rounds;
    double median_of(double Round::*figure) const {
        std::vector<double> v;
        for (const auto& r : rounds) v.push_back(r.*figure);
        return median(v);
    }
    double wall() const { return median_of(&Round::wall_us); }
    double cpu() const { return median_of(&Round::cpu_us); }
    double user() const { return median_of(&Round::user_us); }
    double system() const { return median_of(&Round::system_us); }
};

// The median of the rounds' own ratios, and the spread of the middle 80 %.
struct Ratio {
    double mid = 0, low = 0, high = 0;
};

Ratio ratio(const Side& a, const Side& b, bool cpu = false) {
    std::vector<double> r;
    for (std::size_t i = 0; i < a.rounds.size() && i < b.rounds.size(); ++i) {
        double x = cpu ? a.rounds[i].cpu_us : a.rounds[i].wall_us;
        double y = cpu ? b.rounds[i].cpu_us : b.rounds[i].wall_us;
        if (y > 0) r.push_back(x / y);
    }
    if (r.empty()) return {};
    std::sort(r.begin(), r.end());
    return {median(r), r[r.size() / 10], r[r.size() - 1 - r.size() / 10]};
}

void line(const Side& s) {
    std::printf("  %-72s %8.1f us  CPU %6.1f us (user %5.1f, system %5.1f)\n", s.name.c_str(), s.wall(), s.cpu(),
                s.user(), s.system());
}

void compare(const char* what, const Side& a, const Side& b) {
    if (a.rounds.empty() || b.rounds.empty()) return;
    Ratio w = ratio(a, b), c = ratio(a, b, true);
    std::printf("  %-44s wall %.2f (rounds %.2f-%.2f), CPU %.2f\n", what, w.mid, w.low, w.high, c.mid);
}

}  // namespace

int main(int argc, char** argv) try {
    kvbench::Options o(argc, argv,
                       "query_bench [--env FILE] [--requests N] [--rounds N] "
                       "[--side all | handed,libpq,pipeline,libpq-handed,thread,handoff,spawned]");
    const std::string env = o.text("--env", KAVLIN_BINARY_DIR "/pgcluster/env");
    const int requests = int(o.number("--requests", 4000));
    const int rounds = int(o.number("--rounds", 20));
    const std::string side_list = o.text("--side", "all");
    o.done();
    auto fx = kvtest::PgFixture::load(env);
    const auto& pg = fx.cluster("main");
    const std::string url = pg.url(fx.trust, "sslmode=disable");
    auto wants = [&](const std::string& side) {
        return side_list == "all" || ("," + side_list + ",").find("," + side + ",") != std::string::npos;
    };

    std::optional<Handed> handed;
    std::optional<Libpq> libpq;
    std::optional<Pipeline> pipeline;
    std::optional<OnThread> on_thread;
    std::optional<BareHandoff> bare;
    std::optional<SpawnedHandoff> spawned;
    std::optional<EventfdRoundTrip> eventfd;
    std::optional<Libpq> libpq_far;
    std::optional<EventfdRoundTrip> libpq_handed;
    std::optional<SpawnedRequests> spawned_requests;
    if (wants("handed")) handed.emplace(url);
    if (wants("spawned")) spawned_requests.emplace(url);
    if (wants("libpq")) libpq.emplace(url);
    if (wants("libpq-handed")) {
        libpq_far.emplace(url);
        libpq_handed.emplace([&libpq_far] { libpq_far->once(); });
    }
    if (wants("pipeline")) pipeline.emplace(url);
    if (wants("thread")) on_thread.emplace(url);
    if (wants("handoff")) {
        bare.emplace();
        spawned.emplace();
        eventfd.emplace();
    }
    auto each = [](auto& side) {
        return [&side](int n) {
            for (int i = 0; i < n; ++i) side->once();
        };
    };
    std::vector<Side> sides;
    auto add = [&](const char* name, bool present, std::function<void(int)> work) {
        sides.push_back(Side{name, present ? std::move(work) : nullptr, {}});
    };
    add("kavlin, as the program runs it (2 round trips, handed over and back)", handed.has_value(), each(handed));
    add("libpq PQexec + PQexecParams + PQexec (3 round trips)", libpq.has_value(), each(libpq));
    add("libpq pipeline mode, text results (1 round trip)", pipeline.has_value(), each(pipeline));
    add("libpq 3 round trips on a thread of its own, handed over and back by eventfd", libpq_handed.has_value(),
        each(libpq_handed));
    add("kavlin back to back on the database thread (no hand-over)", on_thread.has_value(),
        [&](int n) { on_thread->round(n); });
    add("bare hand-off: inbox to the database thread, event channel back", bare.has_value(), each(bare));
    add("eventfd round trip between two threads", eventfd.has_value(), each(eventfd));
    add("hand-off by a coroutine spawned per request and a future", spawned.has_value(), each(spawned));
    add("kavlin with query_task spawned per request (2 round trips, handed over and back)",
        spawned_requests.has_value(), each(spawned_requests));

    const int per_round = std::max(1, requests / rounds);
    for (auto& side : sides)
        if (side.work) side.work(std::max(1, per_round / 10));  // warm
    for (int i = 0; i < rounds; ++i)
        for (auto& side : sides)
            if (side.work) side.rounds.push_back(round_of(side.work, per_round));

    std::printf("select 1 on a cached connection, plain (%d rounds of %d, alternating; medians)\n", rounds,
                per_round);
    for (const auto& side : sides)
        if (side.work) line(side);
    std::printf("ratios (median of the rounds' ratios; middle 80 %% of them in brackets)\n");
    const Side &ours = sides[0], &pq = sides[1], &pq_pipeline = sides[2], &pq_handed = sides[3],
               &back_to_back = sides[4], &bare_handoff = sides[5], &efd = sides[6], &spawned_handoff = sides[7],
               &spawned_request = sides[8];
    compare("as the program runs it / libpq 3 round trips", ours, pq);
    compare("as the program runs it / libpq pipeline", ours, pq_pipeline);
    compare("as the program runs it / libpq handed by eventfd", ours, pq_handed);
    compare("back to back / libpq 3 round trips", back_to_back, pq);
    compare("bare hand-off / eventfd round trip", bare_handoff, efd);
    compare("spawned hand-off / eventfd round trip", spawned_handoff, efd);
    compare("as the program runs it / query_task spawned", ours, spawned_request);
    // What the two wakes between threads cost inside a request, where the
    // threads sleep while the request runs.
    if (!ours.rounds.empty() && !back_to_back.rounds.empty())
        std::printf("  hand-off inside a request, ours (as the program runs it minus back to back): %.1f us wall, "
                    "%.1f us CPU\n",
                    ours.wall() - back_to_back.wall(), ours.cpu() - back_to_back.cpu());
    if (!pq_handed.rounds.empty() && !pq.rounds.empty())
        std::printf("  the same with eventfd around libpq (handed minus on the caller's thread): %.1f us wall, "
                    "%.1f us CPU\n",
                    pq_handed.wall() - pq.wall(), pq_handed.cpu() - pq.cpu());
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "query_bench: %s\n", e.what());
    return 1;
}
