// SIGTERM and SIGHUP while the full-screen program runs. The first asks the
// program to quit the ordinary way (tasks cancelled, children killed, the
// terminal restored in order); a second one, should that hang, restores the
// terminal at once through the crash path and ends the process by the signal.
#pragma once

#include "app/events.h"
#include "util/channel.h"
#include "util/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <csignal>

namespace kv {

class QuitSignals {
public:
    // Takes both signals for the life of the object; one object at a time.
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
    QuitSignals(int read_fd, struct sigaction term, struct sigaction hup)
        : read_fd_(read_fd), previous_term_(term), previous_hup_(hup) {}
    int read_fd_ = -1;
    struct sigaction previous_term_ {};
    struct sigaction previous_hup_ {};
};

// Waits until `fd` (QuitSignals::fd) is readable, then sends Quit.
boost::asio::awaitable<void> quit_on_signal_task(int fd, Sender<AppEvent> events);

}  // namespace kv
