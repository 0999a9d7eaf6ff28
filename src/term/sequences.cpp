/*
 * Writes a byte string to a terminal descriptor in full, failing once the crash guard refuses and
 * using poll to wait when the descriptor would block.
 */
#include "term/sequences.h"

#include "term/crash.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace kv::term {

Result<void> write_all(int fd, std::string_view bytes) {
    crash::detail::OutputGuard guard;
    if (!guard) return fail("the terminal is being restored after a crash");
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.remove_prefix(size_t(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd, POLLOUT, 0};
            // A poll interrupted by a signal is not an error; the loop simply tries the write
            // again.
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return fail(Error::os("writing to the terminal", errno));
            continue;
        }
        return fail(Error::os("writing to the terminal", errno));
    }
    return {};
}

}  // namespace kv::term
