#include "util/fifo_lock.h"

#include "support/eventually.h"
#include "support/pool.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Waits until `n` tasks queue behind the holder.
void wait_queued(kv::FifoSemaphore& sem, std::size_t n) {
    ASSERT_TRUE(kvtest::eventually([&] { return sem.waiting() >= n; }));
    ASSERT_EQ(sem.waiting(), n);
}

}  // namespace

// These two run every task on one io_context stepped by hand from the test's
// thread, so what they see depends on the semaphore alone, never on timing.

TEST(FifoLock, WaitersAreServedInTheOrderTheyAsked) {
    asio::io_context ctx;
    kv::FifoSemaphore sem(1);
    auto held = sem.try_acquire();
    ASSERT_TRUE(held);
    std::vector<int> order;
    for (int i = 0; i < 8; ++i) {
        asio::co_spawn(ctx, [&, i]() -> asio::awaitable<void> {
            auto p = co_await sem.acquire();
            order.push_back(i);
        }, asio::detached);
        ctx.poll();
        ASSERT_EQ(sem.waiting(), static_cast<std::size_t>(i + 1));
    }
    EXPECT_TRUE(order.empty());
    held->release();
    ctx.poll();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(sem.waiting(), 0u);
    EXPECT_EQ(sem.available(), 1u);
}

TEST(FifoLock, CountingSemaphoreBoundsHowManyRunAtOnce) {
    asio::io_context ctx;
    kv::FifoSemaphore sem(3);
    // Every task holds its permit until the test lets the oldest one go.
    asio::steady_timer gate(ctx, asio::steady_timer::time_point::max());
    int running = 0, peak = 0, finished = 0;
    constexpr int kTasks = 12;
    for (int i = 0; i < kTasks; ++i)
        asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
            auto p = co_await sem.acquire();
            peak = std::max(peak, ++running);
            co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
            --running;
            ++finished;
        }, asio::detached);
    ctx.poll();
    for (int done = 0; done < kTasks; ++done) {
        const int left = kTasks - done;
        EXPECT_EQ(running, std::min(3, left)) << "after " << done << " finished";
        EXPECT_EQ(sem.waiting(), static_cast<std::size_t>(std::max(0, left - 3)));
        ASSERT_EQ(gate.cancel_one(), 1u);
        ctx.poll();
        ASSERT_EQ(finished, done + 1);
    }
    EXPECT_EQ(peak, 3);
    EXPECT_EQ(running, 0);
    EXPECT_EQ(sem.available(), 3u);
}

TEST(FifoLock, TryAcquireNeverJumpsTheQueue) {
    kv::FifoSemaphore sem(1);
    auto p = sem.try_acquire();
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(sem.try_acquire().has_value());
    p->release();
    EXPECT_TRUE(sem.try_acquire().has_value());
    EXPECT_EQ(sem.available(), 1u);  // the temporary permit went back
}

TEST(FifoLock, CancelledWaiterLeavesTheQueueAndThePermitGoesOn) {
    kvtest::Pool pool(2);
    kv::FifoSemaphore sem(1);
    auto held = sem.try_acquire();
    ASSERT_TRUE(held);

    // A waiter that gives up after 20 ms.
    bool aborted = pool.run([&]() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto r = co_await (sem.acquire() || sleep_for(20ms));
        co_return r.index() == 1;
    }());
    EXPECT_TRUE(aborted);
    EXPECT_EQ(sem.waiting(), 0u);

    auto next = asio::co_spawn(pool.ctx(), [&]() -> asio::awaitable<int> {
        auto p = co_await sem.acquire();
        co_return 7;
    }, asio::use_future);
    wait_queued(sem, 1);
    held->release();
    EXPECT_EQ(next.get(), 7);
    EXPECT_EQ(sem.available(), 1u);
}

TEST(FifoLock, DroppedTasksGiveBackWhatTheyHeldOrWaitedFor) {
    kv::FifoSemaphore sem(1);
    {
        asio::io_context ctx;
        // One task holds the permit and never finishes, two wait behind it.
        for (int i = 0; i < 3; ++i)
            asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
                auto p = co_await sem.acquire();
                asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
                co_await forever.async_wait(asio::use_awaitable);
            }, asio::detached);
        ctx.poll();  // each task runs until it waits
        EXPECT_EQ(sem.available(), 0u);
        EXPECT_EQ(sem.waiting(), 2u);
        // Destroying the context destroys the suspended tasks.
    }
    EXPECT_EQ(sem.waiting(), 0u);
    EXPECT_EQ(sem.available(), 1u);
}
