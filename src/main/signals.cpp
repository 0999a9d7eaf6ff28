#include "main/signals.h"

#include "term/crash.h"
#include "proc/process.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace kv {

namespace asio = boost::asio;

Result<QuitSignals> QuitSignals::install() {
    int fds[2];
    if (!proc::make_pipe(fds, true)) return fail(Error::os("creating the signal pipe", errno));
    if (const int err = term::crash::route_quit_to(fds[1])) {
        ::close(fds[0]);
        ::close(fds[1]);
        return fail(Error::os("installing the signal handlers", err));
    }
    return QuitSignals(fds[0], fds[1]);
}

QuitSignals::QuitSignals(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}

QuitSignals::QuitSignals(QuitSignals&& o) noexcept
    : read_fd_(std::exchange(o.read_fd_, -1)), write_fd_(std::exchange(o.write_fd_, -1)) {}

QuitSignals::~QuitSignals() {
    if (read_fd_ < 0) return;
    term::crash::stop_quit_route();
    ::close(write_fd_);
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
