/*
 * Waits with poll on a wake pipe, a process-wide resize pipe and the terminal, feeds terminal
 * bytes to a Decoder, and returns one event for each read() call. A SIGWINCH handler, installed
 * once, writes a byte into the resize pipe and then calls the handler that was there before;
 * read() empties that pipe and reports the new size as a Resize. stop() sets an atomic flag and
 * writes to the wake pipe, so a blocked poll returns with no event. The decoder's timeout becomes
 * poll's timeout, and the quiet time is passed back through tick() so a lone Escape gets resolved.
 */
#include "term/reader.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <unistd.h>
#include <utility>

#include "term/size.h"
#include "proc/process.h"

namespace kv::term {
namespace {

int g_winch_r = -1, g_winch_w = -1;
struct sigaction g_previous_winch {};

// errno is saved and restored because the write may change it under the interrupted code.
void on_winch(int sig, siginfo_t* info, void* ctx) {
    int saved = errno;
    char b = 'w';
    // Non-blocking: a full pipe already says "resized".
    (void)!::write(g_winch_w, &b, 1);
    if (g_previous_winch.sa_flags & SA_SIGINFO) {
        if (g_previous_winch.sa_sigaction) g_previous_winch.sa_sigaction(sig, info, ctx);
    } else if (g_previous_winch.sa_handler != SIG_DFL && g_previous_winch.sa_handler != SIG_IGN) {
        g_previous_winch.sa_handler(sig);
    }
    errno = saved;
}

// A pipe whose ends are close-on-exec and non-blocking.
Result<std::pair<int, int>> make_pipe() {
    int p[2];
    if (!proc::make_pipe(p, true)) return fail(Error::os("creating a pipe", errno));
    return std::pair{p[0], p[1]};
}

Result<void> install_winch() {
    static std::once_flag once;
    // Static: every later call returns the first result, a failure included, without trying again.
    static Result<void> outcome;
    std::call_once(once, [] {
        auto p = make_pipe();
        if (!p) { outcome = fail(p.error().context("watching for terminal resizes")); return; }
        g_winch_r = p->first;
        g_winch_w = p->second;
        struct sigaction sa {};
        sa.sa_sigaction = on_winch;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        if (::sigaction(SIGWINCH, &sa, &g_previous_winch) < 0)
            outcome = fail(Error::os("watching for terminal resizes", errno));
    });
    return outcome;
}

// Reads until the non-blocking pipe is empty, so several resizes since the last poll become one
// Resize event.
void drain(int fd) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {}
}

}  // namespace

Result<InputReader> InputReader::open(int fd, std::size_t paste_limit, std::chrono::milliseconds escape_timeout) {
    if (auto r = install_winch(); !r) return fail(r.error());
    auto p = make_pipe();
    if (!p) return fail(p.error().context("creating the input reader's wake pipe"));
    return InputReader(fd, p->first, p->second, paste_limit, escape_timeout);
}

InputReader::InputReader(InputReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      stopped_(o.stopped_.load()),
      wake_r_(std::exchange(o.wake_r_, -1)),
      wake_w_(std::exchange(o.wake_w_, -1)),
      decoder_(std::move(o.decoder_)) {}

InputReader& InputReader::operator=(InputReader&& o) noexcept {
    if (this != &o) {
        close_pipe();
        fd_ = std::exchange(o.fd_, -1);
        stopped_ = o.stopped_.load();
        wake_r_ = std::exchange(o.wake_r_, -1);
        wake_w_ = std::exchange(o.wake_w_, -1);
        decoder_ = std::move(o.decoder_);
    }
    return *this;
}

InputReader::~InputReader() { close_pipe(); }

void InputReader::close_pipe() {
    if (wake_r_ >= 0) ::close(wake_r_);
    if (wake_w_ >= 0) ::close(wake_w_);
    wake_r_ = wake_w_ = -1;
}

void InputReader::stop() const {
    stopped_ = true;
    char b = 's';
    // The byte is never drained, so every later poll sees it too.
    (void)!::write(wake_w_, &b, 1);
}

std::optional<Event> InputReader::next_decoded() {
    // Never blocks. After stop() it returns nothing, even while decoded events are still queued.
    if (stopped_) return std::nullopt;
    return decoder_.next();
}

Result<std::optional<Event>> InputReader::read() {
    using clock = std::chrono::steady_clock;
    char buf[4096];
    while (true) {
        if (stopped_) return std::optional<Event>();
        // One feed can decode many events, so queued events go out before polling again.
        if (auto e = decoder_.next()) return std::optional<Event>(std::move(*e));

        pollfd fds[3] = {{wake_r_, POLLIN, 0}, {g_winch_r, POLLIN, 0}, {fd_, POLLIN, 0}};
        auto wait = decoder_.timeout();
        // When nothing waits on time, -1 makes poll block. With a 50 ms escape timeout and 20 ms
        // already quiet, poll waits 30 ms.
        int timeout_ms = wait ? int(wait->count()) : -1;
        auto started = clock::now();
        int rc = ::poll(fds, 3, timeout_ms);
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started);
        if (rc < 0) {
            if (errno == EINTR) {
                // Time spent before the signal still counts as quiet time.
                decoder_.tick(elapsed);
                continue;
            }
            return fail(Error::os("waiting for terminal input", errno));
        }
        // Checked before terminal input, so after stop() a read returns no event even when bytes
        // are waiting.
        if (fds[0].revents) return std::optional<Event>();
        if (rc == 0) {
            // Quiet for the whole timeout: resolve a pending lone Escape.
            decoder_.tick(std::max(elapsed, std::chrono::milliseconds(timeout_ms)));
            continue;
        }
        bool fed = false;
        if (fds[2].revents) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                decoder_.feed(std::string_view(buf, size_t(n)));
                fed = true;
            } else if (n == 0) {
                return fail(Error("reading the terminal: end of input"));
            } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                return fail(Error::os("reading the terminal", errno));
            }
        }
        // No bytes arrived (EAGAIN or EINTR, or only a resize woke poll), so the time counts as
        // quiet. feed() has already reset the idle time.
        if (!fed) decoder_.tick(elapsed);
        // Bytes read in this pass are fed first, so their events come out on the next call, after
        // the Resize.
        if (fds[1].revents) {
            drain(g_winch_r);
            auto size = window_size(fd_);
            if (!size) return fail(size.error());
            return std::optional<Event>(Resize{size->width, size->height});
        }
    }
}

}  // namespace kv::term
