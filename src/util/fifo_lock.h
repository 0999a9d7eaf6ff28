// Small asynchronous FIFO primitives: a counting semaphore and, on top of it, a
// single-holder lock. Waiters are served strictly in the order they asked, and
// a permit goes straight to the oldest waiter instead of being competed for.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace kv {

class FifoSemaphore {
    struct State;

public:
    // Held permits return themselves when destroyed, so a task that is dropped
    // while it holds one (or while it still waits for one) never leaks it.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&& o) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

        void release();
        explicit operator bool() const { return st_ != nullptr; }

    private:
        friend class FifoSemaphore;
        explicit Permit(std::shared_ptr<State> st) : st_(std::move(st)) {}
        std::shared_ptr<State> st_;
    };

    explicit FifoSemaphore(std::size_t permits);
    FifoSemaphore(const FifoSemaphore&) = delete;
    FifoSemaphore& operator=(const FifoSemaphore&) = delete;
    ~FifoSemaphore();

    // Suspends the calling coroutine (never a thread) until a permit is free.
    // Cancelling the wait (per-operation cancellation) throws operation_aborted
    // and gives up the place in the queue.
    boost::asio::awaitable<Permit> acquire();
    // A permit only when one is free and nobody is waiting ahead.
    std::optional<Permit> try_acquire();

    std::size_t available() const;
    std::size_t waiting() const;

private:
    std::shared_ptr<State> st_;
};

class FifoLock {
public:
    using Guard = FifoSemaphore::Permit;
    FifoLock() : sem_(1) {}
    boost::asio::awaitable<Guard> lock() { return sem_.acquire(); }
    std::optional<Guard> try_lock() { return sem_.try_acquire(); }
    bool locked() const { return sem_.available() == 0; }
    std::size_t waiting() const { return sem_.waiting(); }

private:
    FifoSemaphore sem_;
};

}  // namespace kv
