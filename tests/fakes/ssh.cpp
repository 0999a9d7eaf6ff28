// A stand-in for the OpenSSH client, selected through KAVLIN_SSH_BIN. It records
// its argv and pid, then behaves according to the jump host's name (the last
// argument), whose first dot-separated word picks the behaviour:
//   relay     connect to the "-W host:port" target and relay stdin/stdout to it
//   deny      fail like ssh does on a refused key (stderr, exit 255)
//   crlf      write CR LF lines with blank lines around them to stderr, exit 255
//   noisy     write 400 KiB of stderr lines, exit 255
//   badutf8   write a line, an invalid UTF-8 line, then, a little later, more
//             lines than a pipe holds, and relay like `relay`
//   hang      say one line on stderr (before the record is written), then read
//             stdin and never answer
//   silent    exit 255 without a word
//   proxyhang start a process of its own that never ends (as a ProxyCommand
//             that hangs would be), then behave like `hang`; its pid is the
//             record's last line, "grandchild=<pid>"
// Records go to $FAKE_SSH_LOG_DIR/<jumphost>.<pid>: the pid on the first line,
// then one argument per line.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

void write_all(int fd, const void* data, size_t n) {
    auto p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            std::_Exit(1);
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void say(const std::string& s) { write_all(2, s.data(), s.size()); }

void record(const std::string& jump, int argc, char** argv, const std::string& extra = "") {
    const char* dir = std::getenv("FAKE_SSH_LOG_DIR");
    if (!dir || !*dir) return;
    std::string path = std::string(dir) + "/" + jump + "." + std::to_string(getpid());
    std::string body = std::to_string(getpid()) + "\n";
    for (int i = 1; i < argc; ++i) body += std::string(argv[i]) + "\n";
    body += extra;
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    write_all(fd, body.data(), body.size());
    ::close(fd);
    ::rename(tmp.c_str(), path.c_str());
}

int connect_target(const std::string& target) {
    std::string host, port;
    if (!target.empty() && target[0] == '[') {
        auto close = target.find(']');
        host = target.substr(1, close - 1);
        port = target.substr(close + 2);
    } else {
        auto colon = target.rfind(':');
        host = target.substr(0, colon);
        port = target.substr(colon + 1);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) {
        say("channel 0: open failed: connect failed: Name or service not known\r\n");
        std::_Exit(255);
    }
    for (addrinfo* a = res; a; a = a->ai_next) {
        int s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s < 0) continue;
        if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) {
            freeaddrinfo(res);
            return s;
        }
        ::close(s);
    }
    freeaddrinfo(res);
    say("channel 0: open failed: connect failed: Connection refused\r\n");
    say("stdio forwarding failed\r\n");
    std::_Exit(255);
}

// Copies stdin to the socket and the socket to stdout until either side ends.
[[noreturn]] void relay(int sock) {
    char buf[16384];
    pollfd fds[2] = {{0, POLLIN, 0}, {sock, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::_Exit(1);
        }
        if (fds[0].revents) {
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0) std::_Exit(0);
            write_all(sock, buf, static_cast<size_t>(n));
        }
        if (fds[1].revents) {
            ssize_t n = ::read(sock, buf, sizeof buf);
            if (n <= 0) std::_Exit(0);
            write_all(1, buf, static_cast<size_t>(n));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 255;
    std::string jump = argv[argc - 1];
    std::string mode = jump.substr(0, jump.find('.'));
    // Said before the record exists, so a test that sees the record knows the
    // line is already in the pipe.
    if (mode == "hang" || mode == "proxyhang") say("Authenticated to jump host.\n");
    std::string extra;
    if (mode == "proxyhang") {
        // Like a ProxyCommand: ssh's own child, holding ssh's standard error.
        pid_t proxy = ::fork();
        if (proxy == 0) {
            ::execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        extra = "grandchild=" + std::to_string(proxy) + "\n";
    }
    record(jump, argc, argv, extra);
    std::string target;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-W") == 0) target = argv[i + 1];

    if (mode == "relay") relay(connect_target(target));
    if (mode == "deny") {
        say("Permission denied (publickey).\r\n");
        return 255;
    }
    if (mode == "crlf") {
        say("\r\n\r\nfirst line\r\n\r\nsecond line\r\n");
        return 255;
    }
    if (mode == "noisy") {
        std::string line(99, 'x');
        line += '\n';
        for (int i = 0; i < 4096; ++i) say(line);
        return 255;
    }
    if (mode == "badutf8") {
        say("before\n");
        say("caf\xe9 latin-1\n");
        ::usleep(300 * 1000);
        // A real ssh may warn again later; the collector must still be reading.
        // More than a pipe holds: a collector that stopped would block us here.
        std::string line = "after " + std::string(93, '-') + "\n";
        for (int i = 0; i < 4096; ++i) say(line);
        relay(connect_target(target));
    }
    if (mode == "hang" || mode == "proxyhang") {
        char buf[4096];
        while (::read(0, buf, sizeof buf) > 0) {
        }
        ::pause();
        return 0;
    }
    return 255;
}
