// A program on a pseudo-terminal of its own, started with an explicit
// environment, its output pumped into this process: kept whole for the
// benchmarks that look for a text in it, or read and thrown away for the long
// runs. A subclass may see every byte as it arrives (to play it into a
// terminal emulator, say). The program is killed and reaped when the value
// goes, unless it was waited for.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__FreeBSD__)
#include <libutil.h>
#else
#include <pty.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kvbench {

class PtyProc {
public:
    using Clock = std::chrono::steady_clock;
    enum class Output { Keep, Drop };

    PtyProc(std::vector<std::string> argv, std::vector<std::string> env, int cols, int rows,
            Output output = Output::Keep)
        : keep_(output == Output::Keep) {
        // Everything the child needs is made before the fork.
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        for (auto& s : env) e.push_back(s.data());
        a.push_back(nullptr);
        e.push_back(nullptr);
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        started_ = Clock::now();
        pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
        if (pid_ < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
        if (pid_ == 0) {
            ::execve(a[0], a.data(), e.data());
            std::_Exit(127);
        }
    }
    virtual ~PtyProc() {
        if (!exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(fd_);
    }
    PtyProc(const PtyProc&) = delete;
    PtyProc& operator=(const PtyProc&) = delete;

    pid_t pid() const { return pid_; }
    // Just before the fork.
    Clock::time_point started() const { return started_; }
    // Everything the program wrote so far (nothing when its output is dropped).
    const std::string& raw() const { return raw_; }

    void send(std::string_view bytes) const {
        std::size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("write to the pseudo-terminal failed");
            off += std::size_t(n);
        }
    }
    // Sends `bytes` as fast as the program takes them while reading what it
    // writes meanwhile, so a long burst never stalls with both sides waiting
    // on a full pseudo-terminal (a program that echoes as it reads, say).
    void send_pumping(std::string_view bytes) {
        const int flags = ::fcntl(fd_, F_GETFL);
        ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        struct Restore {
            int fd, flags;
            ~Restore() { ::fcntl(fd, F_SETFL, flags); }
        } restore{fd_, flags};
        std::size_t off = 0;
        while (off < bytes.size()) {
            pollfd p{fd_, POLLIN | POLLOUT, 0};
            if (::poll(&p, 1, 30000) <= 0) throw std::runtime_error("the program stopped taking input");
            if ((p.revents & POLLIN) && pump(0) < 0) throw std::runtime_error("the program ended early");
            if (!(p.revents & POLLOUT)) continue;
            const ssize_t n = ::write(fd_, bytes.data() + off, std::min<std::size_t>(bytes.size() - off, 4096));
            if (n > 0) off += std::size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                throw std::runtime_error(std::string("write to the pseudo-terminal: ") + std::strerror(errno));
        }
    }
    // Reads what arrives within `timeout_ms`: the number of bytes, 0 on
    // time-out, -1 once the program's side is closed.
    long pump(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return 0;
        const ssize_t n = ::read(fd_, buf_, sizeof buf_);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
        if (n <= 0) return -1;
        if (keep_) raw_.append(buf_, std::size_t(n));
        on_output(std::string_view(buf_, std::size_t(n)));
        return long(n);
    }
    // Pumps until the output after `from` holds `what`; the moment it did.
    Clock::time_point wait_raw(std::string_view what, std::size_t from = 0,
                               std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        const auto end = Clock::now() + bound;
        while (raw_.find(what, from) == std::string::npos) {
            if (Clock::now() > end) throw std::runtime_error("no \"" + std::string(what) + "\" in the output");
            if (pump(50) < 0) throw std::runtime_error("the program ended early:\n" + raw_);
        }
        return Clock::now();
    }
    // Sends `signal`, if any, reads to the end and reaps the program; the
    // moment it had ended.
    Clock::time_point wait_exit(int signal = 0) {
        if (signal) ::kill(pid_, signal);
        while (pump(10000) >= 0) {}
        ::waitpid(pid_, nullptr, 0);
        exited_ = true;
        return Clock::now();
    }

protected:
    virtual void on_output(std::string_view) {}

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool keep_;
    bool exited_ = false;
    Clock::time_point started_;
    std::string raw_;
    char buf_[65536];
};

}  // namespace kvbench
