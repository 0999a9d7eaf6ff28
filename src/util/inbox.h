// Items handed from any thread to one long-lived coroutine that takes them in
// order on its executor. Handing an item over costs one posted handler, and
// only when the coroutine is waiting for it: one wake of a thread asleep in
// its io_context, instead of a coroutine spawned for every item.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kv {

namespace detail {

template <class T>
struct InboxState {
    using Waiter = boost::asio::any_completion_handler<void(std::optional<T>)>;

    explicit InboxState(boost::asio::any_io_executor e) : ex(std::move(e)) {}

    boost::asio::any_io_executor ex;
    std::mutex mu;
    std::deque<T> items;
    // The consumer's pending next(), while it waits for an item.
    std::optional<Waiter> waiter;
    bool wake_posted = false;
    bool closed = false;

    // On the executor: hands the oldest item to the waiting consumer.
    void wake() {
        std::unique_lock lk(mu);
        wake_posted = false;
        if (!waiter || items.empty()) return;
        Waiter w = std::move(*waiter);
        waiter.reset();
        std::optional<T> item(std::move(items.front()));
        items.pop_front();
        lk.unlock();
        // Resumes the consumer here and now: it runs on this executor.
        boost::asio::dispatch(ex, boost::asio::append(std::move(w), std::move(item)));
    }
};

}  // namespace detail

// The consumer's end: whoever holds it may await the next item. It does not
// keep the inbox open; only the Inbox itself does.
template <class T>
class InboxReader {
public:
    // The next item in the order pushed; nullopt once the inbox is closed.
    // One consumer at a time, on the inbox's executor. The wait itself holds
    // no work on the io_context (a co_spawned consumer does, as every
    // co_spawned coroutine does).
    template <class Token = boost::asio::use_awaitable_t<>>
    auto next(Token&& token = {}) const {
        return boost::asio::async_initiate<Token, void(std::optional<T>)>(
            [st = st_](auto handler) {
                std::unique_lock lk(st->mu);
                if (st->closed || !st->items.empty()) {
                    std::optional<T> item;
                    if (!st->closed) {
                        item.emplace(std::move(st->items.front()));
                        st->items.pop_front();
                    }
                    lk.unlock();
                    // Never completes inside its own initiation.
                    boost::asio::post(st->ex, boost::asio::append(std::move(handler), std::move(item)));
                    return;
                }
                st->waiter.emplace(std::move(handler));
            },
            token);
    }

private:
    template <class U>
    friend class Inbox;
    explicit InboxReader(std::shared_ptr<detail::InboxState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::InboxState<T>> st_;
};

template <class T>
class Inbox {
public:
    explicit Inbox(boost::asio::any_io_executor ex) : st_(std::make_shared<detail::InboxState<T>>(std::move(ex))) {}
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;
    // Closes it.
    ~Inbox() { close(); }

    InboxReader<T> reader() const { return InboxReader<T>(st_); }

    // Any thread. Items are taken in the order their push() calls returned.
    // False (and `item` dropped) once the inbox is closed.
    bool push(T item) const {
        std::unique_lock lk(st_->mu);
        if (st_->closed) return false;
        st_->items.push_back(std::move(item));
        if (!st_->waiter || st_->wake_posted) return true;
        st_->wake_posted = true;
        lk.unlock();
        boost::asio::post(st_->ex, [st = st_] { st->wake(); });
        return true;
    }

    // Any thread; idempotent. Items not taken yet are dropped, and a waiting
    // consumer is resumed with nullopt. Call it before the executor's
    // io_context is destroyed: where the context no longer runs, the
    // consumer's coroutine is then destroyed with it.
    void close() const {
        std::deque<T> dropped;
        std::optional<typename detail::InboxState<T>::Waiter> waiter;
        {
            std::lock_guard lk(st_->mu);
            if (st_->closed) return;
            st_->closed = true;
            dropped.swap(st_->items);
            waiter.swap(st_->waiter);
        }
        if (waiter) boost::asio::post(st_->ex, boost::asio::append(std::move(*waiter), std::optional<T>()));
    }

private:
    std::shared_ptr<detail::InboxState<T>> st_;
};

}  // namespace kv
