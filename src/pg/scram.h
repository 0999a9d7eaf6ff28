// The client side of SCRAM-SHA-256 (RFC 5802, RFC 7677), with or without
// tls-server-end-point channel binding, plus the MD5 password hash and the
// SASLprep the server applies to passwords.
#pragma once

#include "util/base64.h"

#include "pg/pg_error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::pg {

// The most PBKDF2 iterations a server may ask for. PostgreSQL uses 4096 by
// default; a million is far above any sane setting yet still costs well under
// a second, so a hostile server cannot make a connection attempt burn minutes.
inline constexpr std::uint32_t kMaxScramIterations = 1'000'000;
// Above this count the key derivation runs off the I/O thread.
inline constexpr std::uint32_t kInlineScramIterations = 16'384;

// RFC 4013 SASLprep as PostgreSQL applies it: when the password is not valid
// UTF-8 or holds a prohibited character, it is used unchanged.
std::string saslprep_or_raw(std::string_view password);

// "md5" followed by md5(md5(password + user) + salt) in lower-case hex.
std::string md5_password(std::string_view user, std::string_view password, const unsigned char salt[4]);

class ScramClient {
public:
    enum class Binding {
        None,         // "n": the client does not support channel binding
        Unsupported,  // "y": the client could bind but the server did not offer it
        ServerEndPoint,  // "p=tls-server-end-point"
    };

    // `nonce` is for tests; by default 18 random bytes in base64.
    ScramClient(std::string_view password, Binding binding, std::vector<unsigned char> cb_data = {},
                std::string user = {}, std::optional<std::string> nonce = std::nullopt);

    static std::string_view mechanism(Binding b) {
        return b == Binding::ServerEndPoint ? "SCRAM-SHA-256-PLUS" : "SCRAM-SHA-256";
    }

    // The client-first message.
    const std::string& client_first() const { return client_first_; }

    // Checks the server-first message (nonce, salt, iteration count).
    PgResult<void> server_first(std::string_view msg);
    std::uint32_t iterations() const { return iterations_; }

    // The expensive step (PBKDF2); safe to run on another thread.
    void derive_keys();

    // The client-final message (after derive_keys()).
    std::string client_final();

    // Checks the server's signature in the server-final message.
    PgResult<void> server_final(std::string_view msg);

private:
    std::string password_;
    Binding binding_;
    std::vector<unsigned char> cb_data_;
    std::string nonce_;
    std::string client_first_bare_;
    std::string client_first_;
    std::string server_first_;
    std::string full_nonce_;
    std::vector<unsigned char> salt_;
    std::uint32_t iterations_ = 0;
    std::vector<unsigned char> salted_;
    std::string auth_message_;
    enum class State { Start, GotServerFirst, Derived, SentFinal, Done } state_ = State::Start;
};

using kv::base64_encode;
using kv::base64_decode;

}  // namespace kv::pg
