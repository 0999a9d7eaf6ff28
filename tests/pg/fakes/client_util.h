// Helpers for the client's tests: run a coroutine to its end on a small pool,
// load a trust store from a PEM file, connect and start the driver.
#pragma once

#include "pg/client.h"
#include "pg/conninfo.h"
#include "pg/tls.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <type_traits>

namespace kvtest::pgclient {

namespace asio = boost::asio;

// Runs `f` (a coroutine function) on a pool of two threads and waits until the
// pool has nothing left to do, connection drivers included. The coroutine is
// spawned as the awaitable it returns, not as a function: co_spawn is then
// compiled once per result type instead of once per lambda. `f` outlives it,
// the caller's full expression holding it until the pool is done.
template <class F>
auto run_async(F&& f) {
    asio::thread_pool pool(2);
    auto fut = asio::co_spawn(pool, f(), asio::use_future);
    if constexpr (std::is_void_v<decltype(fut.get())>) {
        fut.get();
        pool.join();
    } else {
        auto result = fut.get();
        pool.join();
        return result;
    }
}

// Every certificate of a PEM file as a connector's anchors.
kv::pg::TlsConnector load_connector(const std::string& pem_path);

// parse_conninfo or a test failure.
kv::pg::ConnConfig config(const std::string& text);

// Starts the connection's driver as a task of its own; `ended` (when given)
// receives its outcome.
void spawn_driver(asio::any_io_executor ex, kv::pg::Driver driver,
                  std::shared_ptr<kv::pg::PgResult<void>> ended = nullptr);

}  // namespace kvtest::pgclient
