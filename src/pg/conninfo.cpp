// Connection-string parsing. Both forms feed every setting through apply(),
// so a key means the same thing in a URL query as in key=value text.
#include "pg/conninfo.h"

#include "util/conn_url.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::pg {

namespace {

// Error causes repeat no text of the string that is not on the lists below: a
// mistyped quote, blank or '&' can shift a password into any position.
Error parse_error(std::string cause) {
    // Every parse refusal has the same outer text. Each caller builds the cause, and the cause is
    // the only part that differs between refusals.
    return Error("invalid connection string").caused_by(std::move(cause));
}

// These are the six blank characters of the C locale, tested directly, so the result does not
// depend on the process locale the way std::isspace would.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Returns a view into the caller's buffer, so it must not outlive that string. It is used to test
// whether a value or key would be taken without its surrounding blanks.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// The comparison is exact and case-sensitive, so "SSLMODE" matches no listed key. This is the same
// rule apply() uses for keys.
bool is_one_of(std::string_view word, std::span<const std::string_view> list) {
    for (auto w : list)
        if (w == word) return true;
    return false;
}

// The keys this client reads.
constexpr std::string_view kTakenKeys[] = {
    "host", "hostaddr", "port", "user", "password", "dbname", "options", "application_name", "sslmode",
    "channel_binding", "connect_timeout", "keepalives", "keepalives_idle", "target_session_attrs"};

// PostgreSQL's documented connection parameters (through release 17) that
// this client does not read: a string copied from elsewhere may well hold
// one, and saying so helps more than "unknown key".
constexpr std::string_view kUntakenKeys[] = {
    "passfile", "client_encoding", "fallback_application_name", "keepalives_interval", "keepalives_count",
    "tcp_user_timeout", "replication", "gssencmode", "gsslib", "gssdelegation", "krbsrvname", "requiressl",
    "sslcompression", "sslcert", "sslkey", "sslpassword", "sslcertmode", "sslrootcert", "sslcrl", "sslcrldir",
    "sslsni", "sslnegotiation", "requirepeer", "ssl_min_protocol_version", "ssl_max_protocol_version",
    "require_auth", "load_balance_hosts", "service"};

// The documented values of the keys whose values come from a list.
constexpr std::string_view kSslModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
// Some lists hold more values than apply() takes. That lets a documented value such as sslmode
// "verify-full" be named in its refusal, while any other text is not repeated.
constexpr std::string_view kChannelBindings[] = {"disable", "prefer", "require"};
constexpr std::string_view kKeepalives[] = {"0", "1"};
constexpr std::string_view kSessionAttrs[] = {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"};

// What each refusal of a value says is taken.
constexpr std::string_view kTakesPort = "a number from 1 to 65535";
// This text must stay in step with the INT_MAX bound that parse_seconds enforces.
constexpr std::string_view kTakesSeconds = "whole seconds from 0 to 2147483647";

// "invalid {key}" and what the key takes; the value is named only when it is
// one of the key's documented values, and blanks are named as the fault when
// the value would be taken without them (libpq refuses those blanks too).
Error refused_value(std::string_view key, std::string_view value, std::string_view takes, bool documented,
                    bool taken_trimmed) {
    // Example: key "sslmode" with the documented value "verify-full" gives "invalid sslmode
    // \"verify-full\" (takes disable, prefer or require)". Port " 5432 " is not documented but is
    // taken when trimmed, so it gives "invalid port: blanks around the value (takes a number from
    // 1 to 65535)".
    std::string cause = "invalid " + std::string(key);
    if (documented) cause += " \"" + std::string(value) + "\"";
    else if (taken_trimmed && trim_blanks(value) != value) cause += ": blanks around the value";
    cause += " (takes " + std::string(takes) + ")";
    return parse_error(std::move(cause));
}

// Every comma splits and no piece is trimmed. So "a,,b" yields "a", "", "b", and "" yields one
// empty piece. The views point into the buffer of s.
std::vector<std::string_view> split_commas(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        auto comma = s.find(',');
        out.push_back(s.substr(0, comma));
        if (comma == std::string_view::npos) return out;
        s.remove_prefix(comma + 1);
    }
}

// The five-character cap is checked before from_chars, and "00080" still passes as 80. from_chars
// takes no sign and no leading blank, so "+80", "-1" and " 80" fail, and trailing text fails the
// end check.
std::optional<std::uint16_t> parse_port(std::string_view s) {
    unsigned value = 0;
    if (s.empty() || s.size() > 5) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The trimmed retry changes only the wording of the error. "5433 " is still refused, but its error
// blames the blanks.
Result<std::uint16_t> port_value(std::string_view s) {
    if (auto p = parse_port(s)) return *p;
    return fail(refused_value("port", s, kTakesPort, false, parse_port(trim_blanks(s)).has_value()));
}

// A whole number of seconds; 0 leaves the setting at its default. The bound
// keeps deadline arithmetic (now + seconds) far from overflow.
std::optional<std::optional<std::chrono::seconds>> parse_seconds(std::string_view s) {
    // An outer nullopt means the value is refused. An engaged outer holding an empty inner means
    // "0", which clears the setting. Example: "30" gives 30s, "0" gives an engaged empty inner,
    // and "-5" and "2147483648" give nullopt.
    long long value = 0;
    if (s.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value < 0 || value > INT_MAX) return std::nullopt;
    if (value == 0) return std::optional<std::chrono::seconds>();
    return std::optional<std::chrono::seconds>(std::chrono::seconds(value));
}

// Assigning *s also clears a field set earlier in the same string when the later value is "0". The
// last occurrence of a key wins.
Result<void> set_seconds(std::optional<std::chrono::seconds>& field, std::string_view key, std::string_view value) {
    auto s = parse_seconds(value);
    if (!s)
        return fail(refused_value(key, value, kTakesSeconds, false, parse_seconds(trim_blanks(value)).has_value()));
    field = *s;
    return {};
}

// inet_pton needs a NUL-terminated string, hence the std::string parameter. The 16-byte buffer
// fits an IPv6 address. The AF_INET form takes only four dotted decimal parts, so "127.1" is
// refused.
bool is_ip_address(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Only a leading '/' makes a socket directory. A relative path, or anything else, becomes a TCP
// host name.
Host make_host(std::string name) {
    Host h;
    h.name = std::move(name);
    h.kind = h.name.starts_with('/') ? Host::Kind::Unix : Host::Kind::Tcp;
    return h;
}

// A later host= replaces any earlier list, and an empty value leaves the list empty.
Result<void> set_hosts(ConnConfig& cfg, std::string_view value) {
    cfg.hosts.clear();
    if (value.empty()) return {};
    for (auto piece : split_commas(value)) {
        // A list such as "a,,b" or "a," fails here.
        if (piece.empty()) return fail(parse_error("empty host in host list"));
        cfg.hosts.push_back(make_host(std::string(piece)));
    }
    return {};
}

// A repeated key follows the same replace rule as set_hosts. The first bad piece refuses the whole
// list, and the partly filled cfg is dropped when parse_conninfo fails.
Result<void> set_ports(ConnConfig& cfg, std::string_view value) {
    cfg.ports.clear();
    if (value.empty()) return {};
    for (auto piece : split_commas(value)) {
        auto port = port_value(piece);
        if (!port) return fail(port.error());
        cfg.ports.push_back(*port);
    }
    return {};
}

// `choices` holds what this client takes, and `documented` holds what PostgreSQL documents.
// Example: sslmode "verify-ca" is refused and named. "Require" is in neither list, so it is
// refused without being repeated.
template <class E>
Result<void> set_enum(E& field, std::string_view key, std::string_view value,
                      std::initializer_list<std::pair<std::string_view, E>> choices,
                      std::span<const std::string_view> documented, std::string_view takes) {
    // Returns a pointer into the initializer_list, which is valid only during this call.
    auto find = [&](std::string_view v) -> const std::pair<std::string_view, E>* {
        for (auto& choice : choices)
            if (choice.first == v) return &choice;
        return nullptr;
    };
    if (auto* choice = find(value)) {
        field = choice->second;
        return {};
    }
    return fail(refused_value(key, value, takes, is_one_of(value, documented), find(trim_blanks(value)) != nullptr));
}

// An empty user or dbname falls back to the default; only the password keeps
// "given but empty" apart from "not given", since the server may accept "".
Result<void> apply(ConnConfig& cfg, std::string_view key, std::string_view value) {
    // Each branch compares one key exactly. A key repeated in the string is applied again, so its
    // last value wins.
    if (key == "host") return set_hosts(cfg, value);
    // A refused address is never repeated in the error, because `documented` is false. The error
    // only says that numeric addresses are taken.
    if (key == "hostaddr") {
        cfg.hostaddrs.clear();
        if (value.empty()) return {};
        for (auto piece : split_commas(value)) {
            std::string addr(piece);
            if (!is_ip_address(addr))
                return fail(refused_value("hostaddr", piece, "numeric IP addresses", false,
                                          is_ip_address(std::string(trim_blanks(piece)))));
            cfg.hostaddrs.push_back(std::move(addr));
        }
        return {};
    }
    if (key == "port") return set_ports(cfg, value);
    // An empty value is stored as given; parse_conninfo later replaces an empty user with the
    // login name.
    if (key == "user") {
        cfg.user = value;
        return {};
    }
    // The password is stored even when empty, so password='' differs from giving no password key.
    if (key == "password") {
        cfg.password = std::string(value);
        return {};
    }
    if (key == "dbname") {
        cfg.dbname = value;
        return {};
    }
    if (key == "options") {
        cfg.options = std::string(value);
        return {};
    }
    if (key == "application_name") {
        cfg.application_name = std::string(value);
        return {};
    }
    // Only three of the six documented modes are taken. set_enum names the other three in its
    // refusal.
    if (key == "sslmode") {
        return set_enum(cfg.sslmode, key, value,
                        {{"disable", SslMode::Disable}, {"prefer", SslMode::Prefer}, {"require", SslMode::Require}},
                        kSslModes, "disable, prefer or require");
    }
    if (key == "channel_binding") {
        return set_enum(cfg.channel_binding, key, value,
                        {{"disable", ChannelBinding::Disable},
                         {"prefer", ChannelBinding::Prefer},
                         {"require", ChannelBinding::Require}},
                        kChannelBindings, "disable, prefer or require");
    }
    if (key == "connect_timeout") return set_seconds(cfg.connect_timeout, key, value);
    // Only the exact texts "0" and "1" are taken; "true" or "yes" is refused.
    if (key == "keepalives")
        return set_enum(cfg.keepalives, key, value, {{"0", false}, {"1", true}}, kKeepalives, "0 or 1");
    if (key == "keepalives_idle") return set_seconds(cfg.keepalives_idle, key, value);
    if (key == "target_session_attrs") {
        return set_enum(cfg.target_session_attrs, key, value,
                        {{"any", TargetSessionAttrs::Any}, {"read-write", TargetSessionAttrs::ReadWrite}},
                        kSessionAttrs, "any or read-write");
    }
    // A documented key that is not taken is named. Any other key is not repeated.
    if (is_one_of(key, kUntakenKeys)) return fail(parse_error(std::string(key) + " is not supported"));
    return fail(parse_error("unknown key"));
}

// ---- key=value form ----

Result<void> parse_key_value(ConnConfig& cfg, std::string_view s) {
    // A single index i walks s: skip blanks, read the key up to a blank or '=', allow blanks
    // around '=', read a quoted or bare value, apply it, then loop. Example: "host = db port=5433"
    // applies host "db" and then port "5433".
    size_t i = 0;
    auto skip_blanks = [&] {
        while (i < s.size() && is_blank(s[i])) ++i;
    };
    for (;;) {
        skip_blanks();
        if (i == s.size()) return {};
        size_t key_start = i;
        while (i < s.size() && !is_blank(s[i]) && s[i] != '=') ++i;
        std::string_view key = s.substr(key_start, i - key_start);
        skip_blanks();
        // This refuses "=x" (an empty key), a key at the end of the string, and "host db" with no
        // '='.
        if (key.empty() || i == s.size() || s[i] != '=') return fail(parse_error("expected key=value"));
        ++i;
        skip_blanks();
        std::string value;
        if (i < s.size() && s[i] == '\'') {
            ++i;
            for (;;) {
                if (i == s.size()) return fail(parse_error("unterminated quoted value"));
                char c = s[i++];
                if (c == '\'') break;
                if (c == '\\') {
                    if (i == s.size()) return fail(parse_error("unterminated quoted value"));
                    c = s[i++];
                }
                value.push_back(c);
            }
            // "a='x'b=1" would otherwise read as two settings glued together.
            if (i < s.size() && !is_blank(s[i])) return fail(parse_error("expected blank after quoted value"));
        } else {
            while (i < s.size() && !is_blank(s[i])) {
                char c = s[i++];
                if (c == '\\' && i < s.size()) c = s[i++];
                value.push_back(c);
            }
            // Blanks after '=' were already skipped, so "a= b=1" gives `a` the value "b=1". Only
            // "a=" at the very end of the string reaches this refusal.
            if (value.empty()) return fail(parse_error("missing value"));
        }
        // Settings are applied as they are read, so earlier settings are already in cfg when a
        // later one fails.
        if (auto r = apply(cfg, key, value); !r) return r;
    }
}

// ---- URL form ----

// libpq refuses a "%00" anywhere in a URL: a decoded NUL would cut the value
// short wherever it reaches the system (resolver, socket path, server).
Result<std::string> url_decode(std::string_view s) {
    auto d = conn_url::percent_decode(s);
    if (d.malformed) return fail(parse_error("invalid percent-encoding"));
    if (d.nul) return fail(parse_error("encoded NUL byte (%00) in the URL"));
    return std::move(d.text);
}

// "h1:p1,[::1]:p2,h3": every host may carry its own port; a host without one
// (or with nothing after its ':', as libpq reads it) gets 5432 once any host
// names a port, so the lists stay aligned.
Result<void> parse_url_hosts(ConnConfig& cfg, std::string_view list) {
    // Every entry is decoded and checked before cfg is touched, so a refused entry leaves
    // cfg.hosts and cfg.ports unchanged.
    const auto entries = conn_url::host_entries(list);
    // When host_entries yields nothing, hosts and ports stay as they were.
    if (entries.empty()) return {};
    std::vector<std::string> hosts;
    std::vector<std::optional<std::uint16_t>> ports;
    bool any_port = false;
    for (const auto& e : entries) {
        switch (e.fault) {
            case conn_url::HostEntry::Fault::None: break;
            case conn_url::HostEntry::Fault::UnclosedBracket:
                return fail(parse_error("missing \"]\" after an IPv6 host"));
            case conn_url::HostEntry::Fault::EmptyBracket: return fail(parse_error("empty IPv6 host"));
            case conn_url::HostEntry::Fault::AfterBracket:
                return fail(parse_error("unexpected text after the \"]\" of an IPv6 host"));
        }
        auto decoded = url_decode(e.host);
        if (!decoded) return fail(decoded.error());
        // A lone ":5433" sets the port without naming a host; inside a list an
        // empty host could only be a slip.
        if (decoded->empty() && entries.size() > 1) return fail(parse_error("empty host in host list"));
        std::optional<std::uint16_t> p;
        // An entry whose ':' has nothing after it counts as having no port.
        if (e.port && !e.port->empty()) {
            auto port_text = url_decode(*e.port);
            if (!port_text) return fail(port_text.error());
            auto port = port_value(*port_text);
            if (!port) return fail(port.error());
            p = *port;
            any_port = true;
        }
        hosts.push_back(std::move(*decoded));
        ports.push_back(p);
    }
    // Empty host names are dropped here, and only a single-entry list can hold one. Example:
    // "a:1,b" gives hosts a and b with ports 1 and 5432. ":5433" gives no hosts and ports {5433}.
    // "a,b" gives no ports at all.
    cfg.hosts.clear();
    cfg.ports.clear();
    for (auto& h : hosts) {
        if (!h.empty()) cfg.hosts.push_back(make_host(std::move(h)));
    }
    if (any_port) {
        for (auto p : ports) cfg.ports.push_back(p.value_or(kDefaultPort));
    }
    return {};
}

// A query key is taken as written, as libpq takes it; one that is a known key
// but for blanks around it is refused for those blanks.
Result<void> apply_query(ConnConfig& cfg, std::string_view key, std::string_view value) {
    // Example: the key " sslmode" is refused for its blanks and named. The key " foo" falls
    // through to apply, which refuses it as an unknown key without repeating it.
    const std::string_view bare = trim_blanks(key);
    if (bare != key && (is_one_of(bare, kTakenKeys) || is_one_of(bare, kUntakenKeys)))
        return fail(parse_error("blanks around the query key \"" + std::string(bare) + "\""));
    return apply(cfg, key, value);
}

// The steps run in order: user info, then hosts, then the path as dbname, then query pairs. A
// query key such as host or user is applied later, so it replaces what the earlier URL parts set.
Result<void> parse_url(ConnConfig& cfg, std::string_view rest) {
    const auto parts = conn_url::split(rest);
    if (parts.user_info) {
        const auto info = conn_url::split_user_info(*parts.user_info);
        // The user is applied even when it decodes to empty; parse_conninfo later fills an empty
        // user from the login name.
        auto user = url_decode(info.user);
        if (!user) return fail(user.error());
        if (auto r = apply(cfg, "user", *user); !r) return r;
        if (info.password) {
            auto password = url_decode(*info.password);
            if (!password) return fail(password.error());
            if (auto r = apply(cfg, "password", *password); !r) return r;
        }
    }
    if (auto r = parse_url_hosts(cfg, parts.hosts); !r) return r;

    if (parts.path && !parts.path->empty()) {
        auto dbname = url_decode(*parts.path);
        if (!dbname) return fail(dbname.error());
        if (auto r = apply(cfg, "dbname", *dbname); !r) return r;
    }

    if (!parts.query) return {};
    for (const auto& pair : conn_url::query_pairs(*parts.query)) {
        // A query piece without '=' is refused. An empty value after '=' still reaches apply,
        // which refuses it for sslmode but stores it for user.
        if (!pair.value) return fail(parse_error("expected key=value in query"));
        auto key = url_decode(pair.key);
        if (!key) return fail(key.error());
        auto value = url_decode(*pair.value);
        if (!value) return fail(value.error());
        if (auto r = apply_query(cfg, *key, *value); !r) return r;
    }
    return {};
}

// Looks up the effective user with getpwuid_r. sysconf may return -1, in which case the buffer
// starts at 16384 bytes. On ERANGE the buffer doubles until it reaches 1 MiB. Any other failure,
// or no entry, gives an empty name, which check_connectable reports as "user missing".
std::string os_login_name() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        int err = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
        if (err == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (err != 0 || found == nullptr || found->pw_name == nullptr) return {};
        return found->pw_name;
    }
}

// The trailing return covers a value outside the listed enumerators.
const char* name_of(SslMode m) {
    switch (m) {
        case SslMode::Disable: return "disable";
        case SslMode::Prefer: return "prefer";
        case SslMode::Require: return "require";
    }
    return "?";
}

const char* name_of(ChannelBinding m) {
    switch (m) {
        case ChannelBinding::Disable: return "disable";
        case ChannelBinding::Prefer: return "prefer";
        case ChannelBinding::Require: return "require";
    }
    return "?";
}

}  // namespace

// Only these five lists are checked. kKeepalives is not among them, so "0" or "1" alone is not a
// word a refusal may name.
bool refusal_may_name(std::string_view word) {
    const std::span<const std::string_view> lists[] = {kTakenKeys, kUntakenKeys, kSslModes, kChannelBindings,
                                                       kSessionAttrs};
    for (auto list : lists)
        if (is_one_of(word, list)) return true;
    return false;
}

// A nonzero scheme length sends the rest of the text to parse_url; anything else goes to
// parse_key_value. An empty string applies nothing and yields the defaults.
Result<ConnConfig> parse_conninfo(std::string_view text) {
    ConnConfig cfg;
    if (const auto scheme = conn_url::scheme_length(text); scheme != 0) {
        if (auto r = parse_url(cfg, text.substr(scheme)); !r) return fail(r.error());
    } else if (auto r = parse_key_value(cfg, text); !r) {
        return fail(r.error());
    }

    // A NUL would cut the name short wherever it reaches the system
    // (resolver, socket path), connecting somewhere not written.
    for (const auto& h : cfg.hosts)
        if (h.name.find('\0') != std::string::npos) return fail(parse_error("NUL byte in host"));
    for (const auto& a : cfg.hostaddrs)
        if (a.find('\0') != std::string::npos) return fail(parse_error("NUL byte in hostaddr"));

    if (!cfg.hosts.empty() && !cfg.hostaddrs.empty() && cfg.hosts.size() != cfg.hostaddrs.size())
        return fail(parse_error("number of hostaddrs does not match number of hosts"));
    size_t places = std::max(cfg.hosts.size(), cfg.hostaddrs.size());
    // A single port serves every place; otherwise the count must equal the number of places.
    // Example: host=a,b,c with port=1,2 fails, while port=1 passes.
    if (cfg.ports.size() > 1 && cfg.ports.size() != places)
        return fail(parse_error("number of ports does not match number of hosts"));

    // Defaults are filled after every setting, so an explicit empty user= also gets the login
    // name, and dbname follows the final user.
    if (cfg.user.empty()) cfg.user = os_login_name();
    if (cfg.dbname.empty()) cfg.dbname = cfg.user;
    return cfg;
}

// The fallback to 5432 when i is past the list cannot happen for a parsed configuration, because
// parse_conninfo's count check prevents it.
std::uint16_t ConnConfig::port_for(std::size_t i) const {
    if (ports.empty()) return kDefaultPort;
    if (ports.size() == 1) return ports.front();
    return i < ports.size() ? ports[i] : kDefaultPort;
}

std::vector<HostSpec> ConnConfig::host_specs() const {
    std::vector<HostSpec> out;
    size_t n = std::max(hosts.size(), hostaddrs.size());
    for (size_t i = 0; i < n; ++i) {
        HostSpec spec;
        if (i < hosts.size()) {
            spec.kind = hosts[i].kind;
            spec.host = hosts[i].name;
        }
        if (i < hostaddrs.size()) {
            spec.kind = Host::Kind::Tcp;
            spec.hostaddr = hostaddrs[i];
        }
        spec.port = port_for(i);
        out.push_back(std::move(spec));
    }
    return out;
}

// Example: a Unix host "/tmp" on port 5432 gives "/tmp/.s.PGSQL.5432". Hostaddr "::1" on port 5433
// gives "[::1]:5433". Host "db" gives "db:5432". Any ':' in the address brings brackets.
std::string HostSpec::place() const {
    if (kind == Host::Kind::Unix && hostaddr.empty()) return host + "/.s.PGSQL." + std::to_string(port);
    const std::string& address = hostaddr.empty() ? host : hostaddr;
    // Built by appending: g++ 12 warns (-Wrestrict, wrongly) about "[" + address.
    const bool bracket = address.find(':') != std::string::npos;
    std::string out = bracket ? "[" : "";
    out += address;
    out += bracket ? "]:" : ":";
    out += std::to_string(port);
    return out;
}

// For a parsed configuration, these checks fail when neither host nor hostaddr was given, or when
// the login-name lookup left the user empty.
Result<void> ConnConfig::check_connectable() const {
    if (hosts.empty() && hostaddrs.empty()) return fail(Error("invalid configuration").caused_by("host missing"));
    if (user.empty()) return fail(Error("invalid configuration").caused_by("user missing"));
    return {};
}

// Fields are separated by single spaces, and values are written unquoted, so a value holding a
// blank does not parse back as one setting.
std::string ConnConfig::describe() const {
    std::string out;
    auto field = [&](std::string_view key, std::string_view value) {
        if (!out.empty()) out += ' ';
        out += key;
        out += '=';
        out += value;
    };
    auto join = [](const auto& items, auto to_text) {
        std::string s;
        for (const auto& item : items) {
            if (!s.empty()) s += ',';
            s += to_text(item);
        }
        return s;
    };
    if (!hosts.empty()) field("host", join(hosts, [](const Host& h) { return h.name; }));
    if (!hostaddrs.empty()) field("hostaddr", join(hostaddrs, [](const std::string& a) { return a; }));
    if (!ports.empty()) field("port", join(ports, [](std::uint16_t p) { return std::to_string(p); }));
    field("user", user);
    field("password", password ? "<set>" : "<none>");
    field("dbname", dbname);
    if (options) field("options", *options);
    if (application_name) field("application_name", *application_name);
    field("sslmode", name_of(sslmode));
    field("channel_binding", name_of(channel_binding));
    if (connect_timeout) field("connect_timeout", std::to_string(connect_timeout->count()));
    field("keepalives", keepalives ? "1" : "0");
    if (keepalives_idle) field("keepalives_idle", std::to_string(keepalives_idle->count()));
    // Optional settings appear only when set; the enum and bool settings always appear.
    field("target_session_attrs", target_session_attrs == TargetSessionAttrs::Any ? "any" : "read-write");
    return out;
}

}  // namespace kv::pg
