// SCRAM-SHA-256 client exchange and the MD5 password hash.
#include "pg/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstring>

namespace kv::pg {

namespace {


using Digest = std::array<unsigned char, 32>;

// HMAC-SHA-256 of data under the given key; SHA-256 yields 32 bytes, exactly the size of Digest,
// so the whole array is filled.
Digest hmac(const unsigned char* key, std::size_t klen, std::string_view data) {
    Digest out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key, static_cast<int>(klen), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         out.data(), &len);
    return out;
}

Digest sha256(const unsigned char* data, std::size_t n) {
    Digest out{};
    unsigned int len = 0;
    EVP_Digest(data, n, out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

PgError auth_error(std::string cause) { return PgError::authentication(std::move(cause)); }

// Splits "a=v,b=w" into attributes, in order.
std::vector<std::pair<char, std::string_view>> attributes(std::string_view msg, bool& ok) {
    std::vector<std::pair<char, std::string_view>> out;
    ok = true;
    std::size_t pos = 0;
    // The test is <= rather than < so that a part after a trailing comma is still examined: for
    // "r=x," the loop reaches pos 4, equal to the size, finds an empty part and fails; an empty
    // message fails the same way.
    while (pos <= msg.size()) {
        auto comma = msg.find(',', pos);
        auto part = msg.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        // Every part must be one attribute character followed by '='; "r" or "rx" sets ok to false
        // and returns what was collected so far.
        if (part.size() < 2 || part[1] != '=') {
            ok = false;
            return out;
        }
        out.emplace_back(part[0], part.substr(2));
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

// Accepts only 0x21 to 0x7E without the comma; a byte at or above 0x80 fails one of the two range
// tests whether char is signed or not.
bool printable_nonce(std::string_view s) {
    for (char c : s)
        if (c < 0x21 || c > 0x7e || c == ',') return false;
    return true;
}

}  // namespace


std::string md5_password(std::string_view user, std::string_view password, const unsigned char salt[4]) {
    // Two lower-case hex digits per byte, high nibble first: 0x3A becomes "3a", so 16 digest bytes
    // give 32 characters.
    auto hex = [](const unsigned char* d, std::size_t n) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string s;
        for (std::size_t i = 0; i < n; ++i) {
            s += digits[d[i] >> 4];
            s += digits[d[i] & 15];
        }
        return s;
    };
    unsigned char d[16];
    unsigned int len = 0;
    std::string inner(password);
    inner += user;
    EVP_Digest(inner.data(), inner.size(), d, &len, EVP_md5(), nullptr);
    std::string outer = hex(d, 16);
    // The four salt bytes are appended raw after the 32 hex characters, a 36-byte input to the
    // second digest; the result is "md5" plus 32 hex digits, 35 characters.
    outer.append(reinterpret_cast<const char*>(salt), 4);
    EVP_Digest(outer.data(), outer.size(), d, &len, EVP_md5(), nullptr);
    return "md5" + hex(d, 16);
}

ScramClient::ScramClient(std::string_view password, Binding binding, std::vector<unsigned char> cb_data,
                         std::string user, std::optional<std::string> nonce)
    : password_(saslprep_or_raw(password)), binding_(binding), cb_data_(std::move(cb_data)) {
    if (nonce) {
        nonce_ = std::move(*nonce);
    } else {
        // 18 random bytes are a multiple of three, so the base64 nonce is 24 characters with no
        // padding.
        unsigned char raw[18];
        RAND_bytes(raw, sizeof raw);
        nonce_ = base64_encode(raw, sizeof raw);
    }
    // The server takes the user name from the start-up message; PostgreSQL
    // clients leave it empty here. "=" and "," would need escaping.
    std::string escaped;
    // A user "a=b,c" becomes "a=3Db=2Cc", so neither character can be read as an attribute
    // separator.
    for (char c : user) {
        if (c == '=') escaped += "=3D";
        else if (c == ',') escaped += "=2C";
        else escaped += c;
    }
    client_first_bare_ = "n=" + escaped + ",r=" + nonce_;
    const char* header = binding_ == Binding::ServerEndPoint ? "p=tls-server-end-point,,"
                         : binding_ == Binding::Unsupported  ? "y,,"
                                                             : "n,,";
    client_first_ = header + client_first_bare_;
}

PgResult<void> ScramClient::server_first(std::string_view msg) {
    if (state_ != State::Start) return pg_fail(auth_error("unexpected SCRAM server-first message"));
    bool ok = false;
    auto attrs = attributes(msg, ok);
    if (!ok || attrs.size() < 3) return pg_fail(auth_error("invalid SCRAM server-first message"));
    if (attrs[0].first == 'm') return pg_fail(auth_error("unsupported SCRAM extension"));
    // Attributes must come as r, s, i in that order; any after the third are ignored.
    if (attrs[0].first != 'r' || attrs[1].first != 's' || attrs[2].first != 'i')
        return pg_fail(auth_error("invalid SCRAM server-first message"));
    std::string_view nonce = attrs[0].second, salt = attrs[1].second, iters = attrs[2].second;
    // The server's nonce must extend ours: otherwise the exchange could be a
    // replay of another session's.
    if (nonce.size() <= nonce_.size() || nonce.substr(0, nonce_.size()) != nonce_ || !printable_nonce(nonce))
        return pg_fail(auth_error("invalid SCRAM nonce"));
    auto decoded = base64_decode(salt);
    if (!decoded || decoded->empty()) return pg_fail(auth_error("invalid SCRAM salt"));
    std::uint32_t n = 0;
    // from_chars takes no sign or leading space and the end-pointer test rejects trailing text:
    // "4096" passes, "4096x", "-1" and "0" do not; a value beyond 32 bits sets ec.
    auto [p, ec] = std::from_chars(iters.data(), iters.data() + iters.size(), n);
    if (ec != std::errc{} || p != iters.data() + iters.size() || n == 0)
        return pg_fail(auth_error("invalid SCRAM iteration count"));
    if (n > kMaxScramIterations)
        return pg_fail(auth_error("SCRAM iteration count " + std::to_string(n) + " is over the limit of " +
                                  std::to_string(kMaxScramIterations)));
    full_nonce_ = nonce;
    salt_ = std::move(*decoded);
    iterations_ = n;
    // Kept verbatim because it is part of the auth message both sides sign.
    server_first_ = msg;
    state_ = State::GotServerFirst;
    return {};
}

void ScramClient::derive_keys() {
    // Does nothing unless server_first has succeeded and no derivation has run, so a second call
    // cannot overwrite salted_.
    if (state_ != State::GotServerFirst) return;
    salted_.assign(32, 0);
    PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()), salt_.data(),
                      static_cast<int>(salt_.size()), static_cast<int>(iterations_), EVP_sha256(), 32,
                      salted_.data());
    state_ = State::Derived;
}

std::string ScramClient::client_final() {
    // The header is whatever precedes the bare part in client_first_, e.g. "n,," for
    // Binding::None.
    std::string header = client_first_.substr(0, client_first_.size() - client_first_bare_.size());
    std::string cb(header);
    // Only tls-server-end-point appends the certificate hash; otherwise c= is the header alone, so
    // "n,," encodes as "biws".
    if (binding_ == Binding::ServerEndPoint) cb.append(reinterpret_cast<const char*>(cb_data_.data()), cb_data_.size());
    std::string without_proof =
        "c=" + base64_encode(reinterpret_cast<const unsigned char*>(cb.data()), cb.size()) + ",r=" + full_nonce_;
    // The auth message joins client-first-bare, server-first and client-final-without-proof with
    // commas; the server signature is checked against it too.
    auth_message_ = client_first_bare_ + "," + server_first_ + "," + without_proof;

    Digest client_key = hmac(salted_.data(), salted_.size(), "Client Key");
    Digest stored_key = sha256(client_key.data(), client_key.size());
    Digest signature = hmac(stored_key.data(), stored_key.size(), auth_message_);
    Digest proof{};
    // ClientProof = ClientKey XOR HMAC(StoredKey, AuthMessage).
    for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = client_key[i] ^ signature[i];
    // ClientKey is wiped once the proof is built; salted_ is still needed for the server
    // signature.
    OPENSSL_cleanse(client_key.data(), client_key.size());
    state_ = State::SentFinal;
    return without_proof + ",p=" + base64_encode(proof.data(), proof.size());
}

PgResult<void> ScramClient::server_final(std::string_view msg) {
    if (state_ != State::SentFinal) return pg_fail(auth_error("unexpected SCRAM server-final message"));
    bool ok = false;
    auto attrs = attributes(msg, ok);
    if (!ok || attrs.empty()) return pg_fail(auth_error("invalid SCRAM server-final message"));
    if (attrs[0].first == 'e')
        return pg_fail(PgError::authentication("SCRAM error from the server: " + OutsideText::read(attrs[0].second)));
    if (attrs[0].first != 'v') return pg_fail(auth_error("invalid SCRAM server-final message"));
    auto sig = base64_decode(attrs[0].second);
    // ServerSignature = HMAC(HMAC(SaltedPassword, "Server Key"), AuthMessage), compared below in
    // constant time with CRYPTO_memcmp.
    Digest server_key = hmac(salted_.data(), salted_.size(), "Server Key");
    Digest expected = hmac(server_key.data(), server_key.size(), auth_message_);
    // The signature proves that the server knows the password's verifier; a
    // server that cannot produce it is not the one the password was set on.
    if (!sig || sig->size() != expected.size() || CRYPTO_memcmp(sig->data(), expected.data(), expected.size()) != 0)
        return pg_fail(auth_error("invalid SCRAM server signature"));
    // salted_ is wiped only after a valid signature.
    OPENSSL_cleanse(salted_.data(), salted_.size());
    state_ = State::Done;
    return {};
}

}  // namespace kv::pg
