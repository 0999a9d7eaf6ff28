// The parsed connection string: what to connect to and how to start the
// session. Nothing else feeds it (no PG* environment variables, no password or
// service files), so a configuration is exactly what its string said.
#pragma once

#include "util/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::pg {

enum class SslMode { Disable, Prefer, Require };
enum class ChannelBinding { Disable, Prefer, Require };
enum class TargetSessionAttrs { Any, ReadWrite };

inline constexpr std::uint16_t kDefaultPort = 5432;

// One entry of the `host` list.
struct Host {
    enum class Kind { Tcp, Unix };
    Kind kind = Kind::Tcp;
    // Tcp: a host name or an IP address (IPv6 without brackets).
    // Unix: the directory holding the server's socket (always begins with '/').
    std::string name;

    friend bool operator==(const Host&, const Host&) = default;
};

// One place the client tries, in list order: `host`, `hostaddr` and `port`
// lined up by position.
struct HostSpec {
    // Unix when the host is a socket directory and no hostaddr is given.
    Host::Kind kind = Host::Kind::Tcp;
    // The host as written: the name to verify a TLS certificate against, or the
    // socket directory. Empty when only a hostaddr was given.
    std::string host;
    // A numeric IP address to connect to without resolving `host`; empty when
    // not given.
    std::string hostaddr;
    std::uint16_t port = kDefaultPort;

    // Where an attempt goes, as errors name it: the socket's path, or the
    // address (the host as written when no hostaddr is given) and the port,
    // an IPv6 address in brackets ("[::1]:5433").
    std::string place() const;

    friend bool operator==(const HostSpec&, const HostSpec&) = default;
};

struct ConnConfig {
    std::vector<Host> hosts;               // empty when the string names none
    std::vector<std::string> hostaddrs;    // numeric addresses; empty or one per host
    std::vector<std::uint16_t> ports;      // as written: empty, one for all, or one per host
    std::string user;                      // given, else the OS login name (empty if unknown)
    std::optional<std::string> password;   // never shown: see describe()
    std::string dbname;                    // given, else the user name
    std::optional<std::string> options;
    std::optional<std::string> application_name;
    SslMode sslmode = SslMode::Prefer;
    ChannelBinding channel_binding = ChannelBinding::Prefer;
    std::optional<std::chrono::seconds> connect_timeout;  // unset: wait as long as the caller allows
    bool keepalives = true;
    std::optional<std::chrono::seconds> keepalives_idle;  // unset: the system's default
    TargetSessionAttrs target_session_attrs = TargetSessionAttrs::Any;

    // The port for host number `i`: the only port, that host's own, or 5432.
    std::uint16_t port_for(std::size_t i) const;

    // The places to try, in order; empty when neither host nor hostaddr is given.
    std::vector<HostSpec> host_specs() const;

    // Fails with "invalid configuration" and a cause ("host missing", "user
    // missing") when the configuration cannot be connected with. The client
    // calls it before its first attempt.
    Result<void> check_connectable() const;

    // Every setting on one line for logs and test failures; the password shows
    // only as present or not, never its value.
    std::string describe() const;

    friend bool operator==(const ConnConfig&, const ConnConfig&) = default;
};

// Parses the URL form ("postgres://" or "postgresql://" at the very start) or
// the key=value form, reading each as libpq does where this client takes the
// setting. Fails with "invalid connection string" and a short cause that names
// the problem. The string may hold a password anywhere (an unencoded '&' or a
// blank can move its tail into a key's or a value's place), so the cause
// repeats no text of the string but the words refusal_may_name allows: a
// documented key this client does not take ("gssencmode is not supported"),
// a key named for the blanks around it, or a documented value that is refused
// (sslmode "verify-full"). Every refused value is told what its key takes.
Result<ConnConfig> parse_conninfo(std::string_view text);

// Whether a refusal may repeat `word` of the string: a connection parameter
// PostgreSQL documents, or a documented value of sslmode, channel_binding or
// target_session_attrs.
bool refusal_may_name(std::string_view word);

}  // namespace kv::pg
