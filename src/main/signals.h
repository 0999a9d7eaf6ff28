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

#include <memory>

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

    // From now on the first signal sends Quit to `events`, from a thread of
    // its own: a pool worker may be inside a long piece of work, and a quit
    // must not wait for it. Once per object.
    Result<void> forward_to(Sender<AppEvent> events);

private:
    struct Forwarder;
    QuitSignals(int read_fd, int write_fd);
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::unique_ptr<Forwarder> forwarder_;
};

}  // namespace kv
