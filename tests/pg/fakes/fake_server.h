// A scripted PostgreSQL server on loopback for what a real server will not do:
// never answer, inject bytes, break SCRAM, send bad lengths. Each accepted
// connection runs the script on a thread of the server with blocking I/O.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kvtest::pgfake {

// Message bodies.
std::string be16(int v);
std::string be32(std::int32_t v);
std::string cstr(std::string_view s);
// A whole backend message: tag, length, body.
std::string message(char tag, std::string_view body);
// An ErrorResponse/NoticeResponse body from (field, value) pairs.
std::string error_body(std::vector<std::pair<char, std::string>> fields);

struct Message {
    char tag = 0;
    std::string body;
};

class FakeConn {
public:
    explicit FakeConn(int fd) : fd_(fd) {}
    // The length-prefixed messages without a tag (SSLRequest, StartupMessage).
    std::string read_untagged();
    Message read_message();
    // Reads until the client closes; returns what came before.
    std::string read_until_eof();
    void send(std::string_view bytes);
    void send_message(char tag, std::string_view body) { send(message(tag, body)); }
    // AuthenticationOk, BackendKeyData, a few ParameterStatus, ReadyForQuery.
    void accept_session();
    void close();
    int fd() const { return fd_; }

private:
    bool read_exact(char* p, std::size_t n);
    int fd_;
};

class FakeServer {
public:
    using Script = std::function<void(FakeConn&)>;
    explicit FakeServer(Script script);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Stops accepting and waits until every script has returned, so what the
    // scripts collected can be read.
    void wait();
    // Failures inside scripts (an unexpected message, a read past the end), for
    // the test to check after the client is done.
    std::vector<std::string> errors() const;
    int connections() const { return connections_; }

private:
    void serve();
    Script script_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;
    std::vector<std::string> errors_;
    std::vector<int> conn_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace kvtest::pgfake
