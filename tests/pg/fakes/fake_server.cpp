// Loopback listener and blocking per-connection scripts.
#include "pg/fakes/fake_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kvtest::pgfake {

namespace {

// How long a script waits for the client before it gives up; only reached
// when the client under test is broken.
constexpr int kWaitMs = 60'000;

std::uint32_t get32(const char* p) {
    return (std::uint32_t(static_cast<unsigned char>(p[0])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(p[1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(p[2])) << 8) | std::uint32_t(static_cast<unsigned char>(p[3]));
}

}  // namespace

std::string be16(int v) {
    std::string s(2, '\0');
    s[0] = static_cast<char>((v >> 8) & 0xff);
    s[1] = static_cast<char>(v & 0xff);
    return s;
}

std::string be32(std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((u >> (24 - 8 * i)) & 0xff);
    return s;
}

std::string cstr(std::string_view s) { return std::string(s) + '\0'; }

std::string message(char tag, std::string_view body) {
    return std::string(1, tag) + be32(static_cast<std::int32_t>(body.size() + 4)) + std::string(body);
}

std::string error_body(std::vector<std::pair<char, std::string>> fields) {
    std::string b;
    for (auto& [k, v] : fields) {
        b += k;
        b += cstr(v);
    }
    return b + '\0';
}

bool FakeConn::read_exact(char* p, std::size_t n) {
    while (n > 0) {
        pollfd pfd{fd_, POLLIN, 0};
        int pr = ::poll(&pfd, 1, kWaitMs);
        if (pr == 0) throw std::runtime_error("fake server: the client sent nothing in time");
        if (pr < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("fake server: poll: ") + std::strerror(errno));
        }
        ssize_t r = ::recv(fd_, p, n, 0);
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == ECONNRESET) return false;
            throw std::runtime_error(std::string("fake server: recv: ") + std::strerror(errno));
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

std::string FakeConn::read_untagged() {
    char hdr[4];
    if (!read_exact(hdr, 4)) throw std::runtime_error("fake server: end of stream before a start-up message");
    std::uint32_t len = get32(hdr);
    if (len < 4 || len > 10000) throw std::runtime_error("fake server: bad start-up length");
    std::string body(len - 4, '\0');
    if (!read_exact(body.data(), body.size())) throw std::runtime_error("fake server: short start-up message");
    return body;
}

Message FakeConn::read_message() {
    char hdr[5];
    if (!read_exact(hdr, 5)) throw std::runtime_error("fake server: end of stream before a message");
    std::uint32_t len = get32(hdr + 1);
    if (len < 4 || len > (1u << 24)) throw std::runtime_error("fake server: bad message length");
    Message m{hdr[0], std::string(len - 4, '\0')};
    if (!read_exact(m.body.data(), m.body.size())) throw std::runtime_error("fake server: short message");
    return m;
}

std::string FakeConn::read_until_eof() {
    std::string all;
    char buf[4096];
    for (;;) {
        pollfd pfd{fd_, POLLIN, 0};
        int pr = ::poll(&pfd, 1, kWaitMs);
        if (pr == 0) throw std::runtime_error("fake server: the client did not close in time");
        if (pr < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("fake server: poll failed");
        }
        ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno == ECONNRESET)) return all;
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("fake server: recv failed");
        }
        all.append(buf, static_cast<std::size_t>(r));
    }
}

void FakeConn::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t r = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("fake server: send: ") + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(r));
    }
}

void FakeConn::accept_session() {
    send_message('R', be32(0));
    send_message('K', be32(4242) + be32(99));
    send_message('S', cstr("server_version") + cstr("15.99"));
    send_message('S', cstr("in_hot_standby") + cstr("off"));
    send_message('S', cstr("default_transaction_read_only") + cstr("off"));
    send_message('Z', "I");
}

void FakeConn::close() { ::shutdown(fd_, SHUT_RDWR); }

FakeServer::FakeServer(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("fake server: socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("fake server: bind/listen failed");
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { serve(); });
}

void FakeServer::serve() {
    while (!stopping_) {
        pollfd pfd{listen_fd_, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++connections_;
        std::lock_guard lock(mu_);
        conn_fds_.push_back(fd);
        workers_.emplace_back([this, fd] {
            FakeConn c(fd);
            try {
                script_(c);
            } catch (const std::exception& e) {
                if (!stopping_) {
                    std::lock_guard lock(mu_);
                    errors_.emplace_back(e.what());
                }
            }
            // Lingering until the client has gone keeps the close from racing
            // what the script sent last.
            ::shutdown(fd, SHUT_WR);
        });
    }
}

std::vector<std::string> FakeServer::errors() const {
    std::lock_guard lock(mu_);
    return errors_;
}

void FakeServer::wait() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mu_);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
}

FakeServer::~FakeServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lock(mu_);
        for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : conn_fds_) ::close(fd);
    ::close(listen_fd_);
}

}  // namespace kvtest::pgfake
