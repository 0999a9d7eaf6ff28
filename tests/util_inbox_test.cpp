// The hand-off of items from other threads to one coroutine on an executor:
// order, closing, and what becomes of a waiting consumer when its context is
// gone.
#include "util/channel.h"
#include "util/inbox.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Collects what the inbox hands over until it is closed.
asio::awaitable<void> collect(kv::InboxReader<int> inbox, std::vector<int>& got) {
    while (auto item = co_await inbox.next()) got.push_back(*item);
    got.push_back(-1);
}

// Sets its flag when destroyed: whether a coroutine's frame went.
struct Gone {
    explicit Gone(std::shared_ptr<bool> f) : flag(std::move(f)) {}
    Gone(Gone&& o) noexcept : flag(std::move(o.flag)) {}
    ~Gone() {
        if (flag) *flag = true;
    }
    std::shared_ptr<bool> flag;
};

asio::awaitable<void> wait_forever(kv::InboxReader<int> inbox, Gone gone) {
    while (auto item = co_await inbox.next()) {
    }
    *gone.flag = false;  // resumed with nullopt: the coroutine did not go this way
}

}  // namespace

// One context stepped by hand from the test's thread: what is seen depends on
// the inbox alone.
TEST(Inbox, HandsItemsOverInOrderAndEndsTheConsumerWhenClosed) {
    asio::io_context ctx;
    kv::Inbox<int> inbox(ctx.get_executor());
    std::vector<int> got;
    // Queued before the consumer asks, then one at a time while it waits.
    inbox.push(1);
    inbox.push(2);
    asio::co_spawn(ctx, collect(inbox.reader(), got), asio::detached);
    ctx.poll();
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    for (int i = 3; i <= 5; ++i) {
        EXPECT_TRUE(inbox.push(i));
        ctx.poll();
    }
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
    // Several at once while it waits: one wake, the oldest first.
    for (int i = 6; i <= 8; ++i) inbox.push(i);
    ctx.poll();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));

    inbox.close();
    ctx.poll();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, -1}));
    EXPECT_FALSE(inbox.push(9));
    inbox.close();  // idempotent
}

TEST(Inbox, ItemsQueuedWhenItClosesAreDropped) {
    asio::io_context ctx;
    std::vector<int> got;
    {
        kv::Inbox<int> inbox(ctx.get_executor());
        asio::co_spawn(ctx, collect(inbox.reader(), got), asio::detached);
        ctx.poll();
        inbox.push(1);
        inbox.push(2);
    }  // closed before the consumer ran again
    ctx.poll();
    EXPECT_EQ(got, (std::vector<int>{-1}));
}

// The program's shutdown: the thread that ran the consumer has stopped, the
// inbox is closed, then the context is destroyed, and the waiting consumer
// with it (nothing may leak, nothing may resume it).
TEST(Inbox, AWaitingConsumerGoesWithItsStoppedContext) {
    auto flag = std::make_shared<bool>(false);
    {
        asio::io_context ctx;
        kv::Inbox<int> inbox(ctx.get_executor());
        Gone gone(flag);
        asio::co_spawn(ctx, wait_forever(inbox.reader(), std::move(gone)), asio::detached);
        ctx.poll();
        ctx.stop();
        inbox.close();
        EXPECT_FALSE(*flag);
    }
    EXPECT_TRUE(*flag);
}

// Across threads, as the main loop hands requests to the database thread: two
// producers at once, the consumer sometimes waiting and sometimes busy.
TEST(Inbox, ItemsFromOtherThreadsKeepEachThreadsOrder) {
    asio::io_context ctx;
    auto work = asio::make_work_guard(ctx);
    std::thread runner([&] { ctx.run(); });
    auto [tx, rx] = kv::channel<int>();
    constexpr int kEach = 2000;
    {
        kv::Inbox<int> inbox(ctx.get_executor());
        asio::co_spawn(
            ctx,
            [](kv::InboxReader<int> in, kv::Sender<int> out) -> asio::awaitable<void> {
                while (auto item = co_await in.next()) out.send(*item);
                out.send(-1);
            }(inbox.reader(), std::move(tx)),
            asio::detached);
        auto produce = [&inbox](int base) {
            for (int i = 0; i < kEach; ++i) inbox.push(base + i);
        };
        std::thread a(produce, 0), b(produce, 100000);
        a.join();
        b.join();
        int next_a = 0, next_b = 100000;
        for (int n = 0; n < 2 * kEach; ++n) {
            auto item = rx.recv_until(std::chrono::steady_clock::now() + 30s);
            ASSERT_TRUE(item) << "item " << n << " never came";
            if (*item < 100000)
                EXPECT_EQ(*item, next_a++);
            else
                EXPECT_EQ(*item, next_b++);
        }
    }  // closed: the consumer ends
    auto end = rx.recv_until(std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(end) << "the consumer did not end";
    EXPECT_EQ(*end, -1);
    work.reset();
    runner.join();
}
