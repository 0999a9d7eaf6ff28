// An unbounded many-sender, one-receiver queue between threads. A send never
// waits; it fails once the receiver is gone, which is how producers learn to stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kv {

namespace detail {

template <class T>
struct ChannelState {
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> queue;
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

    // False (and `item` dropped) when the receiver is gone.
    bool send(T item) const {
        if (!s_) return false;
        {
            std::lock_guard lock(s_->m);
            if (!s_->receiver_alive) return false;
            s_->queue.push_back(std::move(item));
        }
        s_->cv.notify_one();
        return true;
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

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    std::optional<T> pop_locked() {
        if (s_->queue.empty()) return std::nullopt;
        std::optional<T> item(std::move(s_->queue.front()));
        s_->queue.pop_front();
        return item;
    }
    // Queued items are dropped with the receiver, so nothing keeps them alive
    // (a sender's state may be referenced by them).
    void close() {
        if (!s_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(s_->m);
            s_->receiver_alive = false;
            dropped.swap(s_->queue);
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
