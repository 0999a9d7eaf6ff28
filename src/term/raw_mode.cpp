/*
 * Switches a terminal descriptor into raw mode and puts its saved settings back once, through
 * restore(), the destructor or move assignment. enable() reads the current settings, derives a raw
 * copy with make_raw, and gives the saved copy to the crash path before applying the raw one. A
 * move hands the descriptor over and sets the source's fd_ to -1, so only one object ever restores
 * it.
 */
#include "term/raw_mode.h"

#include <cerrno>
#include <utility>

#include "term/crash.h"

namespace kv::term {

void make_raw(termios& t) {
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

// A signal that interrupts tcsetattr (EINTR) makes it try again, so neither enabling nor restoring
// fails just because a signal arrived.
static int tcsetattr_retry(int fd, const termios& t) {
    int rc;
    do rc = ::tcsetattr(fd, TCSANOW, &t);
    while (rc < 0 && errno == EINTR);
    return rc;
}

Result<RawMode> RawMode::enable(int fd) {
    termios saved{};
    if (::tcgetattr(fd, &saved) < 0) return fail(Error::os("reading the terminal settings", errno));
    termios raw = saved;
    make_raw(raw);
    // Armed before the switch, so a crash between the two still restores.
    crash::install();
    crash::set_termios(fd, saved);
    if (tcsetattr_retry(fd, raw) < 0) {
        int err = errno;
        // The switch never happened, so the crash path drops the settings it was given.
        crash::clear_termios();
        return fail(Error::os("switching the terminal to raw mode", err));
    }
    return RawMode(fd, saved);
}

RawMode::RawMode(RawMode&& o) noexcept : fd_(std::exchange(o.fd_, -1)), saved_(o.saved_) {}

RawMode& RawMode::operator=(RawMode&& o) noexcept {
    // The terminal this object held is restored first, so taking over another object's terminal
    // never leaves the old one raw.
    if (this != &o) {
        (void)restore();
        fd_ = std::exchange(o.fd_, -1);
        saved_ = o.saved_;
    }
    return *this;
}

RawMode::~RawMode() { (void)restore(); }

Result<void> RawMode::restore() {
    if (fd_ < 0) return {};
    // fd_ is cleared before the call, so a failed restore is not tried again by later calls or by
    // the destructor.
    int fd = std::exchange(fd_, -1);
    crash::clear_termios();
    if (tcsetattr_retry(fd, saved_) < 0) return fail(Error::os("restoring the terminal settings", errno));
    return {};
}

}  // namespace kv::term
