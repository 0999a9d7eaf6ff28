// An unbounded many-sender, one-receiver queue between threads. A send never
// waits; it fails once the receiver is gone, which is how producers learn to stop.
// A producer whose input could outrun the receiver gives its items a weight and
// waits for room before taking more input of its own, so what is queued stays
// bounded while the rest waits where it came from.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace kv {

namespace detail {

template <class T>
struct ChannelState {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<T, std::size_t>> queue;  // each item with its weight
    std::size_t weight = 0;                       // of the items queued
    std::condition_variable_any room;             // for wait_for_room, which a stop token may end
    std::size_t waiting_for_room = 0;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Receiver;

// Copying a sender makes another producer; the receiver sees the channel closed
// only when every sender is gone.
template <class T>
class Sender {
public:
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { detach(); }

    // False (and `item` dropped) when the receiver is gone. `weight` counts
    // against the room wait_for_room waits for until the receiver takes it.
    bool send(T item, std::size_t weight = 0) const {
        if (!s_) return false;
        {
            std::lock_guard lock(s_->m);
            if (!s_->receiver_alive) return false;
            s_->queue.emplace_back(std::move(item), weight);
            s_->weight += weight;
        }
        s_->cv.notify_one();
        return true;
    }

    // Waits while the items queued weigh `bound` or more. False when the
    // receiver is gone or `stop` was asked for, true once there is room.
    bool wait_for_room(std::size_t bound, std::stop_token stop) const {
        if (!s_) return false;
        std::unique_lock lock(s_->m);
        ++s_->waiting_for_room;
        const bool room =
            s_->room.wait(lock, stop, [&] { return !s_->receiver_alive || s_->weight < bound; });
        --s_->waiting_for_room;
        return room && s_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
    void attach() {
        if (!s_) return;
        std::lock_guard lock(s_->m);
        ++s_->senders;
    }
    void detach() {
        if (!s_) return;
        bool last;
        {
            std::lock_guard lock(s_->m);
            last = --s_->senders == 0;
        }
        if (last) s_->cv.notify_all();
        s_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) { close(); s_ = std::move(o.s_); }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits for the next item; empty once the queue is drained and no sender is left.
    std::optional<T> recv() {
        std::unique_lock lock(s_->m);
        s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
        return pop_locked();
    }

    // Waits for the next item until `deadline`; empty when the deadline passed
    // with nothing queued, or once the queue is drained and no sender is left.
    template <class Clock, class Duration>
    std::optional<T> recv_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock lock(s_->m);
        s_->cv.wait_until(lock, deadline, [&] { return !s_->queue.empty() || s_->senders == 0; });
        return pop_locked();
    }

    // The next item if one is queued, without waiting.
    std::optional<T> try_recv() {
        std::lock_guard lock(s_->m);
        return pop_locked();
    }

    // The weight of the items queued, and how many producers wait for room.
    std::size_t backlog() const {
        std::lock_guard lock(s_->m);
        return s_->weight;
    }
    std::size_t waiting_for_room() const {
        std::lock_guard lock(s_->m);
        return s_->waiting_for_room;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    std::optional<T> pop_locked() {
        if (s_->queue.empty()) return std::nullopt;
        std::optional<T> item(std::move(s_->queue.front().first));
        const std::size_t weight = s_->queue.front().second;
        s_->queue.pop_front();
        if (weight > 0) {
            s_->weight -= weight;
            if (s_->waiting_for_room > 0) s_->room.notify_all();
        }
        return item;
    }
    // Queued items are dropped with the receiver, so nothing keeps them alive
    // (a sender's state may be referenced by them).
    void close() {
        if (!s_) return;
        std::deque<std::pair<T, std::size_t>> dropped;
        {
            std::lock_guard lock(s_->m);
            s_->receiver_alive = false;
            s_->weight = 0;
            dropped.swap(s_->queue);
            s_->room.notify_all();
        }
        s_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto s = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace kv
