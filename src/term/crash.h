// The crash path: kills the children and puts the terminal back when the
// process dies of a fatal signal or std::terminate, before the default report
// is printed.
//
// Everything the handlers write is prepared beforehand, so the handlers only
// call kill(2), write(2), tcsetattr(3) and sigaction(2). The restore runs once: the
// program's own mode bytes, then the saved termios, then the library's bytes
// (leave the alternate screen, show the cursor); then the signal is re-raised
// under the disposition it had before, so cores and sanitizer reports survive.
#pragma once

#include <string_view>
#include <termios.h>

namespace kv::term::crash {

// Installs the handlers; later calls do nothing. Fault signals (SEGV, BUS,
// FPE, ILL, ABRT, SYS) chain to any handler already there; termination
// signals (HUP, INT, QUIT, TERM) are taken only while they still have their
// default action, so a program's own handling is left alone. Also hooks
// std::terminate and normal exit (std::exit with the terminal still raw).
void install();

// The saved settings to put back on `fd`.
void set_termios(int fd, const termios& saved);
void clear_termios();

// Bytes written first: the program's own modes (mouse, paste, pointer shape).
// Returns false, and keeps nothing, when the bytes do not fit the fixed slot.
bool set_before(int fd, std::string_view bytes);
void clear_before();

// Bytes written after the termios restore: the library's screen modes.
bool set_after(int fd, std::string_view bytes);
void clear_after();

// Largest byte string a slot holds.
inline constexpr size_t slot_capacity = 256;

// Runs the restore now, as the handlers do; only the first call in the
// process has any effect.
void restore_now();

// While the program can quit the ordinary way: the first SIGTERM, SIGHUP or
// SIGINT only writes a byte to `fd` (left open by the handler; a pipe's write
// end that does not block); a second one takes the crash path above and ends
// the process by the signal, at its default action. The three are taken
// whatever they had before, which stop_quit_route puts back, except one that
// is ignored: a program started with a signal ignored (nohup) keeps it so.
// One route at a time. 0, or the errno of the sigaction that failed (then
// nothing is taken).
int route_quit_to(int fd);
void stop_quit_route();

namespace detail {
// Test seam: replaces the tcsetattr the restore calls.
using TcsetattrFn = int (*)(int, int, const termios*);
void set_tcsetattr(TcsetattrFn fn);

// Held around every ordinary write to the terminal (term::write_all). Once the
// restore has begun, no guard opens: the restore is the terminal's last word
// even when a thread other than the one that crashed is drawing a frame.
class OutputGuard {
public:
    OutputGuard();
    ~OutputGuard();
    OutputGuard(const OutputGuard&) = delete;
    OutputGuard& operator=(const OutputGuard&) = delete;
    // False once the restore has begun: write nothing.
    explicit operator bool() const { return open_; }

private:
    bool open_ = false;
};
}  // namespace detail

}  // namespace kv::term::crash
