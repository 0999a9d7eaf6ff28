// Start-up as a short chain of steps: TLS negotiation, the start-up message,
// authentication, the session's start-up information, the read-write check.
#include "pg/startup.h"

#include "pg/inner.h"
#include "pg/proto.h"
#include "pg/scram.h"
#include "pg/tls_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace kv::pg::detail {

namespace {

// Nothing the server sends before the session is up needs more than this; a
// bigger message is refused before any of it is buffered.
constexpr std::size_t kStartupMaxMessage = 1 << 20;

// Whole messages read straight from the stream, and writes of whole buffers.
class StartupIo {
public:
    // Starts with a 4096-byte buffer; read() grows it when one message does not fit.
    explicit StartupIo(ByteStream* s) : s_(s), buf_(4096) {}
    void set_stream(ByteStream* s) { s_ = s; }

    // The next message; its body stays valid until the next call.
    asio::awaitable<PgResult<proto::Frame>> read() {
        // The previous message is released only now, not when it was returned, which is what keeps
        // its body valid until this call.
        start_ += consumed_;
        consumed_ = 0;
        for (;;) {
            auto avail = std::span<const std::byte>(buf_.data() + start_, end_ - start_);
            // Once the tag and four-byte length are in, the big-endian length is checked before
            // the body is awaited: bytes 00 20 00 00 give 2,097,152, above the 1,048,576 limit,
            // and fail at once.
            if (avail.size() >= 5) {
                std::uint32_t len = (std::uint32_t(avail[1]) << 24) | (std::uint32_t(avail[2]) << 16) |
                                    (std::uint32_t(avail[3]) << 8) | std::uint32_t(avail[4]);
                if (len > kStartupMaxMessage)
                    co_return pg_fail(PgError::io("message of " + std::to_string(len) +
                                                  " bytes during start-up is over the limit"));
            }
            // next_frame yields an error, an empty value for an incomplete frame, or a frame whose
            // wire size is recorded so the next call can skip it.
            auto f = proto::next_frame(avail);
            if (!f) co_return pg_fail(f.error());
            if (*f) {
                consumed_ = (*f)->wire_size();
                co_return **f;
            }
            // No whole message yet: the unread bytes move to the front so the next read can use
            // the rest of the buffer.
            if (start_ > 0) {
                std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(start_),
                          buf_.begin() + static_cast<std::ptrdiff_t>(end_), buf_.begin());
                end_ -= start_;
                start_ = 0;
            }
            // A full buffer doubles, capped at the message limit plus the five header bytes: 4096
            // grows to 8192, 16384 and so on up to 1,048,581.
            if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, kStartupMaxMessage + 5));
            auto r = co_await s_->read_some(std::span<std::byte>(buf_.data() + end_, buf_.size() - end_));
            if (r.ec) co_return pg_fail(stream_error(r.ec));
            end_ += r.n;
        }
    }

    // Loops on write_some until every byte is out; the buffer is cleared only after a complete
    // write, and an error leaves it as it was.
    asio::awaitable<PgResult<void>> write(proto::Buffer& b) {
        std::span<const std::byte> rest(b.data());
        while (!rest.empty()) {
            auto r = co_await s_->write_some(rest);
            if (r.ec) co_return pg_fail(stream_error(r.ec));
            rest = rest.subspan(r.n);
        }
        b.clear();
        co_return PgResult<void>{};
    }

    // Bytes that arrived after the last message read.
    std::span<const std::byte> leftover() const {
        // What lies after the last returned frame; start-up hands these bytes on for the
        // connection to read first.
        return std::span<const std::byte>(buf_.data() + start_ + consumed_, end_ - start_ - consumed_);
    }

private:
    ByteStream* s_;
    std::vector<std::byte> buf_;
    std::size_t start_ = 0, end_ = 0, consumed_ = 0;
};

// One thread, built on first use and shared by every start-up, so heavy key derivations run one
// after another and off the I/O threads.
asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(1);
    return pool;
}

// Names the refused methods for the error text; any other code is shown as its number.
std::string method_name(std::int32_t code) {
    switch (code) {
        case proto::Authentication::KerberosV5: return "Kerberos V5";
        case proto::Authentication::ScmCredential: return "SCM credentials";
        case proto::Authentication::Gss:
        case proto::Authentication::GssContinue: return "GSSAPI";
        case proto::Authentication::Sspi: return "SSPI";
        default: return "method " + std::to_string(code);
    }
}

PgError unexpected(char tag) {
    std::string text = "message '";
    text += tag;
    text += "' during start-up";
    return PgError::unexpected_message(std::move(text));
}

struct Session {
    ByteStreamPtr stream;
    std::map<std::string, std::string> params;
    BackendKey key;
    TransactionStatus status = TransactionStatus::Idle;
    bool tls = false;
    bool channel_bound = false;
    // Bytes read past the last start-up message; they are copied into the connection's read
    // buffer.
    std::vector<std::byte> leftover;
};

class Startup {
public:
    // io_ takes the raw pointer before the owning pointer moves into s_; moving the pointer does
    // not move the stream, so the raw pointer stays valid.
    Startup(ByteStreamPtr stream, const ConnConfig& cfg, TlsOnDemand tls, std::string host)
        : cfg_(cfg), tls_(std::move(tls)), host_(std::move(host)), io_(stream.get()) {
        s_.stream = std::move(stream);
    }

    // The order matters: TLS before anything is sent in the clear, the start-up message before
    // authentication, and ReadyForQuery before the read-only query can be sent.
    asio::awaitable<PgResult<Session>> run() {
        if (auto r = check_config(); !r) co_return pg_fail(r.error());
        if (auto r = co_await negotiate_tls(); !r) co_return pg_fail(r.error());
        if (auto r = co_await send_startup(); !r) co_return pg_fail(r.error());
        if (auto r = co_await authenticate(); !r) co_return pg_fail(r.error());
        if (auto r = co_await read_until_ready(); !r) co_return pg_fail(r.error());
        // With ReadWrite, a read-only session is refused even though it is fully set up.
        if (cfg_.target_session_attrs == TargetSessionAttrs::ReadWrite) {
            auto ro = co_await read_only();
            if (!ro) co_return pg_fail(ro.error());
            if (*ro) co_return pg_fail(PgError::connect("session is read-only"));
        }
        auto rest = io_.leftover();
        s_.leftover.assign(rest.begin(), rest.end());
        co_return std::move(s_);
    }

private:
    // Start-up fields are sent as NUL-terminated strings, so an embedded NUL would cut a value
    // short or shift the fields after it; an empty user is refused outright.
    PgResult<void> check_config() {
        if (cfg_.user.empty()) return pg_fail(PgError::config("user missing"));
        const std::pair<std::string_view, const std::string*> fields[] = {
            {"user", &cfg_.user},
            {"dbname", &cfg_.dbname},
            {"options", cfg_.options ? &*cfg_.options : nullptr},
            {"application_name", cfg_.application_name ? &*cfg_.application_name : nullptr},
        };
        for (const auto& [name, value] : fields)
            if (value && value->find('\0') != std::string::npos)
                return pg_fail(PgError::config(std::string(name) + " contains a NUL character"));
        return {};
    }

    // An empty host or one that starts with '/' is taken as a Unix socket path.
    bool unix_socket() const { return host_.empty() || host_.front() == '/'; }

    asio::awaitable<PgResult<void>> negotiate_tls() {
        // Disable never sends the request; without a TLS setup only Require fails, every other
        // mode goes on in plain text.
        if (cfg_.sslmode == SslMode::Disable) co_return PgResult<void>{};
        if (!tls_) {
            if (cfg_.sslmode == SslMode::Require)
                co_return pg_fail(PgError::tls("TLS is required but no TLS configuration was given"));
            co_return PgResult<void>{};
        }
        // The server never offers TLS on a Unix socket; only a demand asks.
        if (cfg_.sslmode == SslMode::Prefer && unix_socket()) co_return PgResult<void>{};

        proto::Buffer b;
        proto::SslRequest{}.encode(b);
        if (auto r = co_await io_.write(b); !r) co_return pg_fail(r.error());
        // One read is enough for the one-byte answer; if it returns no bytes, answer[0] stays zero
        // and falls through to the invalid-response error.
        std::array<std::byte, 64> answer{};
        auto r = co_await s_.stream->read_some(answer);
        if (r.ec) co_return pg_fail(stream_error(r.ec));
        char c = static_cast<char>(answer[0]);
        if (c == 'S') {
            // Anything that came with the 'S' was written before the handshake
            // by whoever sits in the middle; it must never be read as if it had
            // come through TLS.
            if (r.n > 1) co_return pg_fail(PgError::tls("the server sent unencrypted data after accepting TLS"));
            // Only now is the connector needed, and made.
            const TlsConnector* connector = tls_.get();
            if (!connector) co_return pg_fail(PgError::tls("no TLS configuration could be made"));
            auto t = co_await TlsStream::handshake(std::move(s_.stream), *connector, host_);
            if (!t) co_return pg_fail(t.error());
            // The server's end-point hash is kept for tls-server-end-point binding; an empty one
            // later rules binding out.
            end_point_ = (*t)->server_end_point();
            s_.stream = std::move(*t);
            // From here io_ and s_.stream must both refer to the TLS stream; reading through the
            // old plain stream would bypass encryption.
            io_.set_stream(s_.stream.get());
            s_.tls = true;
            co_return PgResult<void>{};
        }
        // 'N' is accepted only as a lone byte; any mode but Require then carries on in plain text.
        if (c == 'N') {
            if (r.n > 1) co_return pg_fail(PgError::unexpected_message("invalid response to the TLS request"));
            if (cfg_.sslmode == SslMode::Require) co_return pg_fail(PgError::tls("server does not support TLS"));
            co_return PgResult<void>{};
        }
        co_return pg_fail(PgError::unexpected_message("invalid response to the TLS request"));
    }

    // user is always sent, database only when set, and client_encoding is fixed at UTF8.
    asio::awaitable<PgResult<void>> send_startup() {
        proto::StartupMessage m;
        m.params.emplace_back("user", cfg_.user);
        if (!cfg_.dbname.empty()) m.params.emplace_back("database", cfg_.dbname);
        m.params.emplace_back("client_encoding", "UTF8");
        if (cfg_.options) m.params.emplace_back("options", *cfg_.options);
        if (cfg_.application_name) m.params.emplace_back("application_name", *cfg_.application_name);
        proto::Buffer b;
        m.encode(b);
        co_return co_await io_.write(b);
    }

    // A NUL would end the password early in the NUL-terminated PasswordMessage, so it is refused
    // rather than sent truncated.
    PgResult<std::string_view> password() const {
        if (!cfg_.password) return pg_fail(PgError::authentication("password missing"));
        if (cfg_.password->find('\0') != std::string::npos)
            return pg_fail(PgError::authentication("password contains a NUL character"));
        return std::string_view(*cfg_.password);
    }

    // Only channel_binding=Require turns a path without binding into a failure; every other
    // setting lets it pass.
    PgResult<void> refuse_without_binding(std::string_view what) const {
        if (cfg_.channel_binding == ChannelBinding::Require)
            return pg_fail(PgError::authentication("channel binding required, but the server " + std::string(what)));
        return {};
    }

    // Reads authentication requests until AuthenticationOk; notices are skipped,
    // NegotiateProtocolVersion is only decoded, and an ErrorResponse ends it with the server's
    // error.
    asio::awaitable<PgResult<void>> authenticate() {
        std::optional<ScramClient> scram;
        ScramClient::Binding binding = ScramClient::Binding::None;
        bool sasl_done = false;
        for (;;) {
            auto f = co_await io_.read();
            if (!f) co_return pg_fail(f.error());
            switch (f->tag) {
                case 'R':
                    break;
                case 'E': {
                    auto e = proto::decode_server_error(f->body);
                    co_return pg_fail(e ? std::move(*e) : std::move(e.error()));
                }
                case 'N':
                    continue;
                case 'v':
                    // Only answers optional protocol features, and none is asked for.
                    if (auto v = proto::NegotiateProtocolVersion::decode(f->body); !v) co_return pg_fail(v.error());
                    continue;
                default:
                    co_return pg_fail(unexpected(f->tag));
            }
            auto a = proto::Authentication::decode(f->body);
            if (!a) co_return pg_fail(a.error());
            switch (a->code) {
                case proto::Authentication::Ok:
                    // Ok after SASL started but before SaslFinal was verified means the server
                    // never proved it knows the verifier, so it is refused.
                    if (scram && !sasl_done)
                        co_return pg_fail(PgError::authentication(
                            "the server ended authentication before the SCRAM exchange was complete"));
                    // Bound means SCRAM ran with tls-server-end-point; any other success,
                    // including password authentication or none at all, fails under Require.
                    if (!(scram && binding == ScramClient::Binding::ServerEndPoint)) {
                        if (auto r = refuse_without_binding("authenticated the client without it"); !r)
                            co_return pg_fail(r.error());
                    }
                    channel_bound_ = scram && binding == ScramClient::Binding::ServerEndPoint;
                    co_return PgResult<void>{};
                case proto::Authentication::Cleartext:
                case proto::Authentication::Md5: {
                    // A password request after the SASL exchange began is out of sequence.
                    if (scram) co_return pg_fail(unexpected('R'));
                    if (auto r = refuse_without_binding("asked for a password without it"); !r)
                        co_return pg_fail(r.error());
                    auto pw = password();
                    if (!pw) co_return pg_fail(pw.error());
                    proto::Buffer b;
                    if (a->code == proto::Authentication::Cleartext) {
                        proto::PasswordMessage{std::string(*pw)}.encode(b);
                    } else {
                        proto::PasswordMessage{
                            md5_password(cfg_.user, *pw, reinterpret_cast<const unsigned char*>(a->salt.data()))}
                            .encode(b);
                    }
                    if (auto r = co_await io_.write(b); !r) co_return pg_fail(r.error());
                    continue;
                }
                case proto::Authentication::Sasl: {
                    if (scram) co_return pg_fail(unexpected('R'));
                    auto pw = password();
                    if (!pw) co_return pg_fail(pw.error());
                    auto offered = [&](std::string_view m) {
                        return std::find(a->mechanisms.begin(), a->mechanisms.end(), m) != a->mechanisms.end();
                    };
                    // TLS with PLUS offered, an end-point hash and binding not disabled gives
                    // ServerEndPoint; otherwise Require fails; otherwise plain SCRAM must be
                    // offered, sent as "y" over TLS unless binding is disabled, and as "n" in
                    // every other case.
                    bool plus = offered("SCRAM-SHA-256-PLUS");
                    bool plain = offered("SCRAM-SHA-256");
                    if (s_.tls && plus && !end_point_.empty() && cfg_.channel_binding != ChannelBinding::Disable)
                        binding = ScramClient::Binding::ServerEndPoint;
                    else if (cfg_.channel_binding == ChannelBinding::Require)
                        co_return pg_fail(PgError::authentication(
                            s_.tls ? "channel binding required, but the server does not offer it"
                                   : "channel binding required, but the connection does not use TLS"));
                    else if (!plain)
                        co_return pg_fail(PgError::authentication("no supported SASL mechanism offered"));
                    // "y": we could bind, the server did not offer it; a
                    // server that does support it then detects the downgrade.
                    else if (s_.tls && !plus && cfg_.channel_binding != ChannelBinding::Disable)
                        binding = ScramClient::Binding::Unsupported;
                    else
                        binding = ScramClient::Binding::None;
                    // Only ServerEndPoint receives the certificate hash; the other modes send
                    // none.
                    scram.emplace(*pw, binding, binding == ScramClient::Binding::ServerEndPoint ? end_point_
                                                                                               : std::vector<unsigned char>{});
                    proto::Buffer b;
                    proto::SaslInitialResponse{std::string(ScramClient::mechanism(binding)), scram->client_first()}
                        .encode(b);
                    if (auto r = co_await io_.write(b); !r) co_return pg_fail(r.error());
                    continue;
                }
                case proto::Authentication::SaslContinue: {
                    if (!scram) co_return pg_fail(unexpected('R'));
                    if (auto r = scram->server_first(a->data); !r) co_return pg_fail(r.error());
                    // Above 16,384 iterations PBKDF2 runs on the blocking pool, while the default
                    // 4,096 runs inline; the lambda captures scram by reference, and this
                    // coroutine does not touch it again until the spawned one completes.
                    if (scram->iterations() > kInlineScramIterations) {
                        co_await asio::co_spawn(
                            blocking_pool(),
                            [&]() -> asio::awaitable<void> {
                                scram->derive_keys();
                                co_return;
                            },
                            asio::as_tuple(asio::use_awaitable));
                    } else {
                        scram->derive_keys();
                    }
                    proto::Buffer b;
                    proto::SaslResponse{scram->client_final()}.encode(b);
                    if (auto r = co_await io_.write(b); !r) co_return pg_fail(r.error());
                    continue;
                }
                // A verified server-final sets sasl_done; the exchange still ends only at the
                // AuthenticationOk that must follow.
                case proto::Authentication::SaslFinal:
                    if (!scram) co_return pg_fail(unexpected('R'));
                    if (auto r = scram->server_final(a->data); !r) co_return pg_fail(r.error());
                    sasl_done = true;
                    continue;
                default:
                    co_return pg_fail(
                        PgError::authentication("unsupported authentication method: " + method_name(a->code)));
            }
        }
    }

    // Decodes one ParameterStatus and records it via store_parameter; a malformed one ends
    // start-up.
    PgResult<void> take_parameter(const proto::Frame& f) {
        auto p = proto::ParameterStatus::decode(f.body);
        if (!p) return pg_fail(p.error());
        store_parameter(s_.params, std::move(p->name), std::move(p->value));
        return {};
    }

    // Collects BackendKeyData and ParameterStatus until ReadyForQuery, whose status becomes the
    // session's transaction status.
    asio::awaitable<PgResult<void>> read_until_ready() {
        for (;;) {
            auto f = co_await io_.read();
            if (!f) co_return pg_fail(f.error());
            switch (f->tag) {
                case 'K': {
                    auto k = proto::BackendKeyData::decode(f->body);
                    if (!k) co_return pg_fail(k.error());
                    s_.key = BackendKey{k->process_id, k->secret_key};
                    continue;
                }
                case 'S':
                    if (auto r = take_parameter(*f); !r) co_return pg_fail(r.error());
                    continue;
                case 'N':
                    continue;
                case 'E': {
                    auto e = proto::decode_server_error(f->body);
                    co_return pg_fail(e ? std::move(*e) : std::move(e.error()));
                }
                case 'Z': {
                    auto z = proto::ReadyForQuery::decode(f->body);
                    if (!z) co_return pg_fail(z.error());
                    s_.status = z->status;
                    co_return PgResult<void>{};
                }
                default:
                    co_return pg_fail(unexpected(f->tag));
            }
        }
    }

    // Servers from 14 on report both settings; older ones are asked.
    asio::awaitable<PgResult<bool>> read_only() {
        // With both reported no query is needed: the session is read-only if either is "on".
        auto hs = s_.params.find("in_hot_standby");
        auto dtro = s_.params.find("default_transaction_read_only");
        if (hs != s_.params.end() && dtro != s_.params.end()) co_return hs->second == "on" || dtro->second == "on";
        proto::Buffer b;
        // A simple query is answered by several messages ending in ReadyForQuery; everything up to
        // 'Z' is read so no reply stays in the stream.
        proto::Query{"SHOW transaction_read_only"}.encode(b);
        if (auto r = co_await io_.write(b); !r) co_return pg_fail(r.error());
        std::optional<std::string> value;
        std::optional<PgError> error;
        std::vector<Cell> cells;
        for (;;) {
            auto f = co_await io_.read();
            if (!f) co_return pg_fail(f.error());
            switch (f->tag) {
                case 'T':
                case 'C':
                case 'N':
                    continue;
                case 'S':
                    if (auto r = take_parameter(*f); !r) co_return pg_fail(r.error());
                    continue;
                case 'D':
                    if (auto d = proto::decode_data_row(f->body, cells); !d) co_return pg_fail(d.error());
                    // Only the first non-null value of the first data row counts.
                    if (!value && !cells.empty() && !cells[0].is_null()) value = std::string(cells[0].text());
                    continue;
                case 'E': {
                    auto e = proto::decode_server_error(f->body);
                    if (!e) co_return pg_fail(e.error());
                    // The first error is kept but reading goes on until ReadyForQuery, so the
                    // stream ends at a message boundary.
                    if (!error) error = std::move(*e);
                    continue;
                }
                case 'Z': {
                    auto z = proto::ReadyForQuery::decode(f->body);
                    if (!z) co_return pg_fail(z.error());
                    s_.status = z->status;
                    // An error wins over any value, and getting no row at all is also a failure.
                    if (error) co_return pg_fail(*error);
                    if (!value) co_return pg_fail(PgError::unexpected_message("no answer to SHOW transaction_read_only"));
                    co_return *value == "on";
                }
                default:
                    co_return pg_fail(unexpected(f->tag));
            }
        }
    }

    // A reference: the config must outlive the Startup; startup_on_strand holds it by value in its
    // own frame.
    const ConnConfig& cfg_;
    TlsOnDemand tls_;
    std::string host_;
    Session s_;
    StartupIo io_;
    std::vector<unsigned char> end_point_;
    bool channel_bound_ = false;

public:
    bool channel_bound() const { return channel_bound_; }
};

// Runs start-up on the strand and builds the connection from the session; the deadline and
// cancellation paths both meet in the Watch.
asio::awaitable<PgResult<Connection>> startup_on_strand(ByteStreamPtr stream, ConnConfig cfg,
                                                        TlsOnDemand tls, std::string host,
                                                        std::optional<std::chrono::steady_clock::time_point> deadline,
                                                        Strand strand) {
    // The deadline closes the stream underneath whatever step is waiting; the
    // timer and the steps share the strand, so the close never races a read.
    struct Watch {
        bool done = false;
        bool fired = false;
    };
    // Shared with the timer handler, which can run after this frame is gone.
    auto watch = std::make_shared<Watch>();
    // However this frame ends (a caller's cancellation makes the next wait
    // throw, and the stream goes with the unwinding), a timer that has
    // already fired and is queued must find the watch done and leave `raw`
    // alone.
    struct Disarm {
        std::shared_ptr<Watch> w;
        ~Disarm() { w->done = true; }
    } disarm{watch};
    ByteStream* raw = stream.get();
    std::optional<asio::steady_timer> timer;
    if (deadline) {
        timer.emplace(strand.executor(), *deadline);
        timer->async_wait([watch, raw](boost::system::error_code ec) {
            // Cancellation delivers an error code, so a cancelled timer never closes the stream.
            if (ec || watch->done) return;
            watch->fired = true;
            raw->close();
        });
    }
    Startup s(std::move(stream), cfg, std::move(tls), std::move(host));
    auto session = co_await s.run();
    // done is set before the cancel, so a handler already queued finds it set and does not close
    // the stream now held by the session.
    watch->done = true;
    if (timer) timer->cancel();
    // A fired deadline is reported as a timeout whatever run() returned, since the close it made
    // is what failed the waiting step.
    if (watch->fired) co_return pg_fail(PgError::timeout());
    if (!session) co_return pg_fail(session.error());

    auto inner = std::make_shared<Inner>(std::move(session->stream), strand);
    inner->params = std::move(session->params);
    inner->key = session->key;
    inner->tls = session->tls;
    inner->channel_bound = s.channel_bound();
    inner->tx_status = static_cast<char>(session->status);
    // rbuf grows only if too small; the leftover goes to its front and rend marks where the valid
    // bytes end.
    if (inner->rbuf.size() < session->leftover.size()) inner->rbuf.resize(session->leftover.size());
    std::copy(session->leftover.begin(), session->leftover.end(), inner->rbuf.begin());
    inner->rend = session->leftover.size();
    co_return StartupAccess::make(std::move(inner));
}

}  // namespace

// Checks the stream and deadline, then runs the whole start-up on a strand over the stream's
// executor.
asio::awaitable<PgResult<Connection>> startup(ByteStreamPtr stream, const ConnConfig& cfg, TlsOnDemand tls,
                                              std::string host,
                                              std::optional<std::chrono::steady_clock::time_point> deadline,
                                              HandlerConcurrency concurrency) {
    if (!stream) co_return pg_fail(PgError::closed());
    // A deadline already past fails before any I/O.
    if (deadline && *deadline <= std::chrono::steady_clock::now()) co_return pg_fail(PgError::timeout());
    Strand strand(stream->get_executor(), concurrency);
    try {
        auto [ep, result] = co_await asio::co_spawn(
            strand.executor(),
            startup_on_strand(std::move(stream), cfg, std::move(tls), std::move(host), deadline, strand),
            asio::as_tuple(asio::use_awaitable));
        // ep is set when the spawned coroutine threw; its cause is not passed on, and the caller
        // gets a generic I/O error.
        if (ep) co_return pg_fail(PgError::io("start-up failed"));
        co_return std::move(result);
    } catch (...) {
        co_return pg_fail(PgError::io("start-up failed"));
    }
}

}  // namespace kv::pg::detail
