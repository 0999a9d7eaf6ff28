// The event channel: order, closing from either side, many producers and a
// receive with a deadline.
#include "util/channel.h"

#include "support/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(Channel, OrderCloseAndFailedSend) {
    auto [tx, rx] = kv::channel<int>();
    EXPECT_FALSE(rx.try_recv());
    EXPECT_TRUE(tx.send(1));
    auto tx2 = tx;
    EXPECT_TRUE(tx2.send(2));
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.try_recv(), 2);
    {
        auto drop = std::move(tx);
        auto drop2 = std::move(tx2);
    }
    EXPECT_EQ(rx.recv(), std::nullopt);  // no sender left

    auto [tx3, rx3] = kv::channel<std::string>();
    { auto gone = std::move(rx3); }
    EXPECT_FALSE(tx3.send("x"));
}

TEST(Channel, ManyProducersKeepTheirOwnOrder) {
    auto [tx, rx] = kv::channel<std::pair<int, int>>();
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([p, s = tx] {
            for (int i = 0; i < 1000; ++i) s.send({p, i});
        });
    { auto drop = std::move(tx); }
    std::vector<int> next(4, 0);
    int n = 0;
    while (auto item = rx.recv()) {
        EXPECT_EQ(item->second, next[item->first]++);
        ++n;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(n, 4000);
}

TEST(Channel, ReceiveUntilADeadline) {
    using namespace std::chrono_literals;
    auto [tx, rx] = kv::channel<int>();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_until(start + 50ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    // An item sent while the receiver waits ends the wait (the thread's
    // start alone mostly finds it waiting; either way the item is handed out).
    std::thread late([s = tx] { s.send(7); });
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 60s), 7);
    late.join();
    // A deadline already past still hands out what is queued.
    tx.send(8);
    EXPECT_EQ(rx.recv_until(start), 8);
}

// A weighted producer waits while the queue is at its bound, and each way
// out ends the wait: the receiver taking items, a stop, the receiver gone.
TEST(Channel, WaitForRoomEndsEachWayItShould) {
    enum class End { Taken, Stopped, ReceiverGone };
    for (const End end : {End::Taken, End::Stopped, End::ReceiverGone}) {
        auto [tx, rx] = kv::channel<int>();
        std::optional<kv::Receiver<int>> receiver(std::move(rx));
        ASSERT_TRUE(tx.send(1, 6));
        ASSERT_TRUE(tx.send(2, 4));
        EXPECT_EQ(receiver->backlog(), 10u);
        std::stop_source stop;
        auto room = std::async(std::launch::async, [&, &tx = tx] { return tx.wait_for_room(10, stop.get_token()); });
        ASSERT_TRUE(kvtest::eventually([&] { return receiver->waiting_for_room() == 1; }));
        switch (end) {
            case End::Taken:
                EXPECT_EQ(receiver->recv(), 1);  // 4 left, under the bound
                EXPECT_TRUE(room.get());
                EXPECT_EQ(receiver->backlog(), 4u);
                break;
            case End::Stopped:
                stop.request_stop();
                EXPECT_FALSE(room.get());
                break;
            case End::ReceiverGone:
                receiver.reset();
                EXPECT_FALSE(room.get());
                break;
        }
    }
}

}  // namespace
