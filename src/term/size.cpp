/*
 * Reads the terminal's size in cells with TIOCGWINSZ, retrying whenever a signal interrupts the
 * ioctl.
 */
#include "term/size.h"

#include <cerrno>
#include <sys/ioctl.h>
#include <termios.h>

namespace kv::term {

Result<Size> window_size(int fd) {
    winsize ws{};
    int rc;
    do rc = ::ioctl(fd, TIOCGWINSZ, &ws);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return fail(Error::os("reading the terminal size", errno));
    // Columns come first, because Size lists width before height.
    return Size{ws.ws_col, ws.ws_row};
}

}  // namespace kv::term
