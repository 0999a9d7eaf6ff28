#include "util/fifo_lock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <deque>
#include <functional>
#include <mutex>

namespace kv {

namespace asio = boost::asio;

namespace {

// One suspended acquirer, as the queue sees it. `granted` is decided under the
// semaphore's mutex and is the only truth; `wake` merely rouses the task. The
// node holds no I/O object of its own, so it may outlive the task's executor.
struct Waiter {
    bool granted = false;
    std::function<void()> wake;
};

// Runs on the waiter's strand.
asio::awaitable<void> sleep_until_woken(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<bool> woken) {
    if (!*woken) (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

struct FifoSemaphore::State {
    mutable std::mutex mu;
    std::size_t available = 0;
    std::deque<std::shared_ptr<Waiter>> queue;

    // Hands one permit back: to the oldest waiter if there is one.
    void give_back() {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard lk(mu);
            if (queue.empty()) {
                ++available;
                return;
            }
            next = std::move(queue.front());
            queue.pop_front();
            next->granted = true;
        }
        next->wake();
    }
};

FifoSemaphore::Permit& FifoSemaphore::Permit::operator=(Permit&& o) noexcept {
    if (this != &o) {
        release();
        st_ = std::move(o.st_);
    }
    return *this;
}

void FifoSemaphore::Permit::release() {
    if (auto st = std::move(st_)) st->give_back();
}

FifoSemaphore::FifoSemaphore(std::size_t permits) : st_(std::make_shared<State>()) {
    st_->available = permits;
}

FifoSemaphore::~FifoSemaphore() = default;

std::optional<FifoSemaphore::Permit> FifoSemaphore::try_acquire() {
    std::lock_guard lk(st_->mu);
    if (st_->available == 0 || !st_->queue.empty()) return std::nullopt;
    --st_->available;
    return Permit(st_);
}

std::size_t FifoSemaphore::available() const {
    std::lock_guard lk(st_->mu);
    return st_->available;
}

std::size_t FifoSemaphore::waiting() const {
    std::lock_guard lk(st_->mu);
    return st_->queue.size();
}

asio::awaitable<FifoSemaphore::Permit> FifoSemaphore::acquire() {
    auto st = st_;
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard lk(st->mu);
        if (st->available > 0 && st->queue.empty()) {
            --st->available;
            co_return Permit(st);
        }
    }

    // The task sleeps on a timer that only the wake-up cancels. Both the wait
    // and the cancel run on one strand, so a wake-up that comes before the
    // wait has begun is not lost.
    auto strand = asio::make_strand(ex);
    auto timer = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
    auto woken = std::make_shared<bool>(false);  // touched on the strand only
    waiter->wake = [strand, timer, woken] {
        asio::post(strand, [timer, woken] {
            *woken = true;
            timer->cancel();
        });
    };
    {
        std::lock_guard lk(st->mu);
        if (st->available > 0 && st->queue.empty()) {
            --st->available;
            co_return Permit(st);
        }
        st->queue.push_back(waiter);
    }

    // Whatever ends this frame (the grant, a cancellation, or the frame being
    // destroyed with its executor) leaves the queue consistent: a waiter that
    // is still queued steps out, one that was granted but never took its
    // permit passes it on.
    struct Leave {
        std::shared_ptr<State> st;
        std::shared_ptr<Waiter> w;
        bool taken = false;
        ~Leave() {
            if (taken) return;
            bool pass_on = false;
            {
                std::lock_guard lk(st->mu);
                if (w->granted)
                    pass_on = true;
                else
                    std::erase(st->queue, w);
            }
            if (pass_on) st->give_back();
        }
    } leave{st, waiter};

    co_await asio::co_spawn(strand, sleep_until_woken(timer, woken), asio::use_awaitable);

    {
        std::lock_guard lk(st->mu);
        if (waiter->granted) {
            leave.taken = true;
            co_return Permit(st);
        }
    }
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace kv
