// The ssh client run in its stdio-forwarding mode ("-W host:port") as a byte
// stream: the PostgreSQL protocol goes into the child's standard input and comes
// back from its standard output, and what the child says on standard error is
// collected so a failed connection can show it.
#pragma once

#include "config/ssh_spec.h"
#include "pg/stream.h"
#include "sanitize/sanitize.h"
#include "task_error/task_error.h"
#include "util/utf8.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::ssh {

// A chatty or hostile child cannot grow the text without bound: what is shown
// of it is at most this much, read from a window of outside_window(cap).
inline constexpr std::size_t ssh_error_text_cap = 64 * 1024;
inline constexpr std::size_t ssh_error_text_window = outside_window(ssh_error_text_cap);

// The lines the child has written to its standard error so far, joined by
// "\n": the start of that text, up to ssh_error_text_window bytes, and its
// whole length. Shared by the tunnel, its collector and whoever reports a
// failure.
struct SshErrorText {
    mutable std::mutex mu;
    std::string text;
    std::size_t length = 0;

    std::string snapshot() const {
        std::lock_guard lk(mu);
        return text;
    }
    // What it has said so far, as outside text cut at ssh_error_text_cap when
    // shown, white space around it left out; empty when it said nothing else.
    OutsideText said() const {
        std::lock_guard lk(mu);
        std::string_view window = text;
        std::size_t whole = length;
        const std::string_view kept = utf8::trim(window);
        const std::size_t front = static_cast<std::size_t>(kept.data() - window.data());
        // Its end is the whole text's end only when the window holds it all.
        if (window.size() >= whole) return OutsideText(kept, kept.size(), ssh_error_text_cap);
        window.remove_prefix(front);
        return OutsideText(window, whole - front, ssh_error_text_cap);
    }
};
using SshErrorTextPtr = std::shared_ptr<SshErrorText>;

// The program to run: `env_value` (KAVLIN_SSH_BIN) unchanged when it is set,
// valid UTF-8 and not empty; otherwise "ssh" from the search path.
std::string ssh_program(std::optional<std::string_view> env_value);

// The child's arguments (after argv[0]) for reaching `host`:`port` through `spec`.
std::vector<std::string> ssh_arguments(const SshSpec& spec, std::string_view host, std::uint16_t port);

class SshTunnel;
using SshTunnelPtr = std::unique_ptr<SshTunnel>;

// Starts the child and its standard-error collector; returns as soon as the
// process runs, without waiting for it to connect. The program comes from
// KAVLIN_SSH_BIN as `ssh_program` reads it.
std::expected<SshTunnelPtr, TaskError> spawn_ssh_tunnel(const pg::asio::any_io_executor& ex,
                                                        const SshSpec& spec, std::string_view host,
                                                        std::uint16_t port);
// The same with the program given.
std::expected<SshTunnelPtr, TaskError> spawn_ssh_tunnel(const pg::asio::any_io_executor& ex,
                                                        const std::string& program, const SshSpec& spec,
                                                        std::string_view host, std::uint16_t port);

// Opaque owner of the running child; dropping it kills the child and what it
// started (SIGKILL to its process group) and leaves it to be reaped in the
// background.
class SshTunnel final : public pg::ByteStream {
public:
    ~SshTunnel() override;

    pg::asio::any_io_executor get_executor() override;
    pg::asio::awaitable<pg::IoResult> read_some(std::span<std::byte> buf) override;
    pg::asio::awaitable<pg::IoResult> write_some(std::span<const std::byte> buf) override;
    void close() override;

    // Another handle on the shared error text.
    SshErrorTextPtr error_text() const { return text_; }
    int pid() const;

    struct Impl;
    explicit SshTunnel(std::unique_ptr<Impl> impl, SshErrorTextPtr text);

private:
    std::unique_ptr<Impl> impl_;
    SshErrorTextPtr text_;
};

}  // namespace kv::ssh
