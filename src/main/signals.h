// SIGTERM, SIGHUP and SIGINT while the full-screen program runs (in raw mode
// Control+C is a key, so a SIGINT comes from outside). The first asks the
// program to quit the ordinary way (tasks cancelled, children killed, the
// terminal restored in order); a second one, should that hang, kills the
// children, restores the terminal at once through the crash path and ends the
// process by the signal.
#pragma once

#include "app/events.h"
#include "util/channel.h"
#include "util/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kv {

class QuitSignals {
public:
    // Routes the signals to the returned object for its life (see
    // term::crash::route_quit_to); one object at a time.
    static Result<QuitSignals> install();

    QuitSignals(QuitSignals&& o) noexcept;
    QuitSignals& operator=(QuitSignals&&) = delete;
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;
    // Puts the previous handlers back.
    ~QuitSignals();

    // Becomes readable when the first signal has come.
    int fd() const { return read_fd_; }

private:
    QuitSignals(int read_fd, int write_fd);
    int read_fd_ = -1;
    int write_fd_ = -1;
};

// Waits until `fd` (QuitSignals::fd) is readable, then sends Quit.
boost::asio::awaitable<void> quit_on_signal_task(int fd, Sender<AppEvent> events);

}  // namespace kv
