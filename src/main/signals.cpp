/*
 * Routes quit signals into a pipe and, once asked, turns the first one into a Quit event. install
 * creates the pipe and hands its write end to term::crash. The read end is what fd() returns and
 * what the forwarding thread polls. The destructor works in order: it stops the routing, wakes and
 * joins the thread, then closes both ends.
 */
#include "main/signals.h"

#include "term/crash.h"
#include "proc/process.h"

#include <atomic>
#include <cerrno>
#include <poll.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace kv {

struct QuitSignals::Forwarder {
    std::atomic<bool> ending{false};
    std::thread thread;
};

Result<QuitSignals> QuitSignals::install() {
    int fds[2];
    if (!proc::make_pipe(fds, true)) return fail(Error::os("creating the signal pipe", errno));
    // Neither end belongs to an object yet, so both are closed here before failing.
    if (const int err = term::crash::route_quit_to(fds[1])) {
        ::close(fds[0]);
        ::close(fds[1]);
        return fail(Error::os("installing the signal handlers", err));
    }
    return QuitSignals(fds[0], fds[1]);
}

QuitSignals::QuitSignals(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}

QuitSignals::QuitSignals(QuitSignals&& o) noexcept
    : read_fd_(std::exchange(o.read_fd_, -1)),
      write_fd_(std::exchange(o.write_fd_, -1)),
      forwarder_(std::move(o.forwarder_)) {}

QuitSignals::~QuitSignals() {
    // A moved-from object holds -1 in both descriptors and owns nothing to undo.
    if (read_fd_ < 0) return;
    term::crash::stop_quit_route();
    if (forwarder_) {
        // The handlers are gone, so this byte is ours: it wakes the thread,
        // which sees the flag and sends nothing.
        forwarder_->ending.store(true);
        const char byte = 0;
        (void)!::write(write_fd_, &byte, 1);
        forwarder_->thread.join();
    }
    ::close(write_fd_);
    ::close(read_fd_);
}

Result<void> QuitSignals::forward_to(Sender<AppEvent> events) {
    if (forwarder_ || read_fd_ < 0) return fail("the quit signals are already forwarded");
    auto f = std::make_unique<Forwarder>();
    try {
        // The flag lives in the heap Forwarder, so moving the QuitSignals leaves this pointer
        // valid. The destructor joins the thread before the Forwarder is freed.
        f->thread = std::thread([fd = read_fd_, ending = &f->ending, events = std::move(events)] {
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, -1) < 0 && errno == EINTR) {}
            if (!ending->load()) events.send(AppEvent::Quit{});
        });
    } catch (const std::system_error& e) {
        return fail(Error(e.what()).context("failed to spawn the signal thread"));
    }
    forwarder_ = std::move(f);
    return {};
}

}  // namespace kv
