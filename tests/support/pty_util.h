// A pseudo-terminal pair for tests that need a real terminal on one side.
#pragma once

#include "support/eventually.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#if defined(__FreeBSD__)
#include <libutil.h>
#else
#include <pty.h>
#endif

namespace kvtest {

struct Pty {
    int master = -1, slave = -1;
    explicit Pty(std::uint16_t cols = 80, std::uint16_t rows = 24) {
        winsize ws{};
        ws.ws_col = cols;
        ws.ws_row = rows;
        if (openpty(&master, &slave, nullptr, nullptr, &ws) < 0) ADD_FAILURE() << "openpty: " << strerror(errno);
    }
    ~Pty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // Everything the slave side has written so far. The terminal hands bytes
    // on in its own time; a marker written to the slave after them comes out
    // behind them all.
    std::string drain() const {
        const std::string marker = "<kvtest: drained>";
        if (write(slave, marker.data(), marker.size()) != ssize_t(marker.size())) {
            ADD_FAILURE() << "writing the drain marker: " << strerror(errno);
            return {};
        }
        std::string out;
        char buf[4096];
        while (!out.ends_with(marker)) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, int(kHangBound.count())) <= 0) {
                ADD_FAILURE() << "the drain marker never came through";
                return out;
            }
            ssize_t n = read(master, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ADD_FAILURE() << "the terminal ended before the drain marker";
                return out;
            }
            out.append(buf, size_t(n));
        }
        out.resize(out.size() - marker.size());
        return out;
    }
    void resize(std::uint16_t cols, std::uint16_t rows) const {
        winsize ws{};
        ws.ws_col = cols;
        ws.ws_row = rows;
        ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
    }
    termios attrs() const {
        termios t{};
        EXPECT_EQ(tcgetattr(slave, &t), 0);
        return t;
    }
};

}  // namespace kvtest
