#include "ssh/tunnel.h"

#include "proc/process.h"
#include "util/utf8.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

namespace kv::ssh {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

std::string ssh_program(std::optional<std::string_view> env_value) {
    if (env_value && !env_value->empty() && utf8::valid(*env_value)) return std::string(*env_value);
    return "ssh";
}

std::vector<std::string> ssh_arguments(const SshSpec& spec, std::string_view host, std::uint16_t port) {
    // Built by appending: g++ 12 warns (-Wrestrict, wrongly) about "[" + host.
    const bool bracket = host.find(':') != std::string_view::npos;
    std::string target = bracket ? "[" : "";
    target += host;
    target += bracket ? "]:" : ":";
    target += std::to_string(port);
    // ControlMaster=no: the child may ride on a shared connection the user
    // already has, but never becomes one itself, which would then serve the
    // user's other sessions and end with ours.
    std::vector<std::string> args{"-W", std::move(target),
                                  "-o", "BatchMode=yes",
                                  "-o", "ConnectTimeout=10",
                                  "-o", "ServerAliveInterval=30",
                                  "-o", "ServerAliveCountMax=3",
                                  "-o", "ControlMaster=no"};
    if (spec.user) {
        args.push_back("-l");
        args.push_back(*spec.user);
    }
    if (spec.port) {
        args.push_back("-p");
        args.push_back(std::to_string(*spec.port));
    }
    args.push_back("--");
    args.push_back(spec.host);
    return args;
}

struct SshTunnel::Impl {
    proc::Child child;
    stream_descriptor in;
    stream_descriptor out;
};

namespace {

void append_line(SshErrorText& t, std::string_view line) {
    std::lock_guard lk(t.mu);
    const bool joined = t.length > 0;
    t.length += (joined ? 1 : 0) + line.size();
    if (t.text.size() >= ssh_error_text_window) return;
    if (joined) t.text += '\n';
    // What the window cannot hold is counted but not kept; redaction reads
    // the window as far as it goes.
    t.text.append(line.substr(0, ssh_error_text_window - std::min(t.text.size(), ssh_error_text_window)));
}

// Reads the child's standard error line by line into the shared text. Once a
// line is not valid UTF-8 nothing more is kept, but the pipe is still read to
// its end: closing it early would kill a working ssh with SIGPIPE the next
// time it warns about something.
asio::awaitable<void> collect_ssh_stderr(stream_descriptor pipe, SshErrorTextPtr text) {
    std::string pending;
    std::array<char, 8192> buf;
    bool keeping = true;
    auto take_line = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!utf8::valid(line)) {
            keeping = false;
            return;
        }
        append_line(*text, line);
    };
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) break;
        if (!keeping) continue;
        pending.append(buf.data(), n);
        std::size_t start = 0;
        for (std::size_t nl; keeping && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            take_line(std::string_view(pending).substr(start, nl - start));
        pending.erase(0, start);
        // A line longer than the whole text may keep cannot add anything more.
        if (keeping && pending.size() > ssh_error_text_window + 1) {
            take_line(pending);
            pending.clear();
            keeping = false;
        }
        if (!keeping) pending.clear();
    }
    if (keeping && !pending.empty()) take_line(pending);
}

}  // namespace

SshTunnel::SshTunnel(std::unique_ptr<Impl> impl, SshErrorTextPtr text)
    : impl_(std::move(impl)), text_(std::move(text)) {}

SshTunnel::~SshTunnel() {
    if (!impl_) return;
    boost::system::error_code ignored;
    impl_->in.close(ignored);
    impl_->out.close(ignored);
    // The Child's destructor sends SIGKILL to the child's process group and
    // hands it to the reaper.
}

pg::asio::any_io_executor SshTunnel::get_executor() { return impl_->out.get_executor(); }

pg::asio::awaitable<pg::IoResult> SshTunnel::read_some(std::span<std::byte> buf) {
    auto [ec, n] = co_await impl_->out.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                       asio::as_tuple(asio::use_awaitable));
    co_return pg::IoResult{ec, n};
}

pg::asio::awaitable<pg::IoResult> SshTunnel::write_some(std::span<const std::byte> buf) {
    auto [ec, n] = co_await impl_->in.async_write_some(asio::buffer(buf.data(), buf.size()),
                                                       asio::as_tuple(asio::use_awaitable));
    co_return pg::IoResult{ec, n};
}

void SshTunnel::close() {
    boost::system::error_code ignored;
    impl_->in.close(ignored);
    impl_->out.close(ignored);
    impl_->child.kill();
}

int SshTunnel::pid() const { return impl_->child.pid(); }

std::expected<SshTunnelPtr, TaskError> spawn_ssh_tunnel(const pg::asio::any_io_executor& ex,
                                                        const SshSpec& spec, std::string_view host,
                                                        std::uint16_t port) {
    const char* v = std::getenv("KAVLIN_SSH_BIN");
    return spawn_ssh_tunnel(ex, ssh_program(v ? std::optional<std::string_view>(v) : std::nullopt), spec,
                            host, port);
}

std::expected<SshTunnelPtr, TaskError> spawn_ssh_tunnel(const pg::asio::any_io_executor& ex,
                                                        const std::string& program, const SshSpec& spec,
                                                        std::string_view host, std::uint16_t port) {
    proc::Command cmd;
    cmd.program = program;
    cmd.args = ssh_arguments(spec, host, port);
    cmd.in = proc::Stdio::Pipe;
    cmd.out = proc::Stdio::Pipe;
    cmd.err = proc::Stdio::Pipe;
    // What ssh starts in turn (a ProxyCommand) goes with it when the tunnel
    // ends, fails or runs out of time. What leaves that group is a connection
    // master for the user's sessions to share (one a ProxyJump's ssh starts
    // under the user's configuration): not ours to end at quit.
    cmd.own_process_group = true;
    cmd.leftovers_end_with_us = false;
    auto child = proc::spawn(ex, cmd);
    if (!child) {
        return std::unexpected(task_error(TaskErrorKind::ConnectionFailed,
                                          "cannot run " + program + " for the ssh tunnel: " +
                                              os_error_text(child.error().err) +
                                              " — an OpenSSH client is required (or set KAVLIN_SSH_BIN)"));
    }
    auto text = std::make_shared<SshErrorText>();
    stream_descriptor in = std::move(*child->stdin_pipe());
    stream_descriptor out = std::move(*child->stdout_pipe());
    stream_descriptor err = std::move(*child->stderr_pipe());
    child->stdin_pipe().reset();
    child->stdout_pipe().reset();
    child->stderr_pipe().reset();
    auto impl = std::unique_ptr<SshTunnel::Impl>(
        new SshTunnel::Impl{std::move(*child), std::move(in), std::move(out)});
    asio::co_spawn(ex, collect_ssh_stderr(std::move(err), text), asio::detached);
    return std::make_unique<SshTunnel>(std::move(impl), std::move(text));
}

}  // namespace kv::ssh
