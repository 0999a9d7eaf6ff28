#include "main/signals.h"

#include "term/crash.h"
#include "util/process.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kv {

namespace asio = boost::asio;

namespace {

std::atomic<int> g_write_fd{-1};
std::atomic<int> g_received{0};

// Only async-signal-safe calls: write(2), kill(2) of the children, the crash
// path's restore (write and tcsetattr), signal(2) and raise(3).
void on_quit_signal(int sig) {
    const int saved_errno = errno;
    if (g_received.fetch_add(1) == 0) {
        const char byte = 1;
        const int fd = g_write_fd.load();
        if (fd >= 0) (void)!::write(fd, &byte, 1);
        errno = saved_errno;
        return;
    }
    proc::kill_all_now();
    term::crash::restore_now();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    errno = saved_errno;
}

int cloexec_nonblocking_pipe(int fds[2]) {
    if (::pipe(fds) != 0) return errno;
    for (int i = 0; i < 2; ++i) {
        if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[i], F_SETFL, O_NONBLOCK) != 0) {
            int err = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            return err;
        }
    }
    return 0;
}

}  // namespace

Result<QuitSignals> QuitSignals::install() {
    int fds[2];
    if (int err = cloexec_nonblocking_pipe(fds)) return fail(Error::os("creating the signal pipe", err));
    g_received.store(0);
    g_write_fd.store(fds[1]);

    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    struct sigaction previous[kCount] {};
    for (std::size_t i = 0; i < kCount; ++i) {
        if (::sigaction(kSignals[i], &sa, &previous[i]) == 0) continue;
        int err = errno;
        while (i-- > 0) ::sigaction(kSignals[i], &previous[i], nullptr);
        g_write_fd.store(-1);
        ::close(fds[0]);
        ::close(fds[1]);
        return fail(Error::os("installing the signal handlers", err));
    }
    return QuitSignals(fds[0], previous);
}

QuitSignals::QuitSignals(int read_fd, const struct sigaction (&previous)[kCount]) : read_fd_(read_fd) {
    std::copy(std::begin(previous), std::end(previous), previous_);
}

QuitSignals::QuitSignals(QuitSignals&& o) noexcept : read_fd_(std::exchange(o.read_fd_, -1)) {
    std::copy(std::begin(o.previous_), std::end(o.previous_), previous_);
}

QuitSignals::~QuitSignals() {
    if (read_fd_ < 0) return;
    for (std::size_t i = 0; i < kCount; ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    const int write_fd = g_write_fd.exchange(-1);
    if (write_fd >= 0) ::close(write_fd);
    ::close(read_fd_);
}

asio::awaitable<void> quit_on_signal_task(int fd, Sender<AppEvent> events) {
    // A duplicate, so the descriptor object may close its own copy.
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) co_return;
    asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, own);
    co_await pipe.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    events.send(AppEvent::Quit{});
}

}  // namespace kv
