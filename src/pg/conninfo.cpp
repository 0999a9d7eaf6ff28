// Connection-string parsing. Both forms feed every setting through apply(),
// so a key means the same thing in a URL query as in key=value text.
#include "pg/conninfo.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <vector>

namespace kv::pg {

namespace {

// Error causes carry no text from the string beyond a plain word naming what
// was refused: a mistyped quote can shift a password into any position.
Error parse_error(std::string cause) {
    return Error("invalid connection string").caused_by(std::move(cause));
}

// A word safe to repeat in an error: letters, digits and '_' (and '-' where
// `dash` allows it), at most kNamedWordMax characters. Anything else may be a
// piece of another setting, a password included, shifted by a mistyped quote or blank.
bool is_plain_word(std::string_view s, bool dash) {
    if (s.empty() || s.size() > kNamedWordMax) return false;
    return std::all_of(s.begin(), s.end(), [dash](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               (dash && c == '-');
    });
}

// `what` with the word in quotes when it is plain, else `what` alone.
std::string naming(std::string what, std::string_view word, bool dash) {
    if (is_plain_word(word, dash)) what += " \"" + std::string(word) + "\"";
    return what;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::vector<std::string_view> split_commas(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        auto comma = s.find(',');
        out.push_back(s.substr(0, comma));
        if (comma == std::string_view::npos) return out;
        s.remove_prefix(comma + 1);
    }
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
    unsigned value = 0;
    if (s.empty() || s.size() > 5) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// A whole number of seconds; 0 leaves the setting at its default. The bound
// keeps deadline arithmetic (now + seconds) far from overflow.
std::optional<std::optional<std::chrono::seconds>> parse_seconds(std::string_view s) {
    long long value = 0;
    if (s.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value < 0 || value > INT_MAX) return std::nullopt;
    if (value == 0) return std::optional<std::chrono::seconds>();
    return std::optional<std::chrono::seconds>(std::chrono::seconds(value));
}

bool is_ip_address(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Host make_host(std::string name) {
    Host h;
    h.name = std::move(name);
    h.kind = h.name.starts_with('/') ? Host::Kind::Unix : Host::Kind::Tcp;
    return h;
}

Result<void> set_hosts(ConnConfig& cfg, std::string_view value) {
    cfg.hosts.clear();
    if (value.empty()) return {};
    for (auto piece : split_commas(value)) {
        if (piece.empty()) return fail(parse_error("empty host in host list"));
        cfg.hosts.push_back(make_host(std::string(piece)));
    }
    return {};
}

Result<void> set_ports(ConnConfig& cfg, std::string_view value) {
    cfg.ports.clear();
    if (value.empty()) return {};
    for (auto piece : split_commas(value)) {
        auto port = parse_port(piece);
        if (!port) return fail(parse_error("invalid port"));
        cfg.ports.push_back(*port);
    }
    return {};
}

template <class E>
Result<void> set_enum(E& field, std::string_view value, std::initializer_list<std::pair<std::string_view, E>> choices,
                      std::string cause) {
    for (auto& [name, e] : choices) {
        if (value == name) {
            field = e;
            return {};
        }
    }
    return fail(parse_error(std::move(cause)));
}

// An empty user or dbname falls back to the default; only the password keeps
// "given but empty" apart from "not given", since the server may accept "".
Result<void> apply(ConnConfig& cfg, std::string_view key, std::string_view value) {
    if (key == "host") return set_hosts(cfg, value);
    if (key == "hostaddr") {
        cfg.hostaddrs.clear();
        if (value.empty()) return {};
        for (auto piece : split_commas(value)) {
            std::string addr(piece);
            if (!is_ip_address(addr)) return fail(parse_error("invalid hostaddr"));
            cfg.hostaddrs.push_back(std::move(addr));
        }
        return {};
    }
    if (key == "port") return set_ports(cfg, value);
    if (key == "user") {
        cfg.user = value;
        return {};
    }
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
    if (key == "sslmode") {
        return set_enum(cfg.sslmode, value,
                        {{"disable", SslMode::Disable}, {"prefer", SslMode::Prefer}, {"require", SslMode::Require}},
                        naming("invalid sslmode", value, true) + " (takes disable, prefer or require)");
    }
    if (key == "channel_binding") {
        return set_enum(cfg.channel_binding, value,
                        {{"disable", ChannelBinding::Disable},
                         {"prefer", ChannelBinding::Prefer},
                         {"require", ChannelBinding::Require}},
                        "invalid channel_binding");
    }
    if (key == "connect_timeout") {
        auto s = parse_seconds(value);
        if (!s) return fail(parse_error("invalid connect_timeout"));
        cfg.connect_timeout = *s;
        return {};
    }
    if (key == "keepalives") {
        if (value == "0") cfg.keepalives = false;
        else if (value == "1") cfg.keepalives = true;
        else return fail(parse_error("invalid keepalives"));
        return {};
    }
    if (key == "keepalives_idle") {
        auto s = parse_seconds(value);
        if (!s) return fail(parse_error("invalid keepalives_idle"));
        cfg.keepalives_idle = *s;
        return {};
    }
    if (key == "target_session_attrs") {
        return set_enum(cfg.target_session_attrs, value,
                        {{"any", TargetSessionAttrs::Any}, {"read-write", TargetSessionAttrs::ReadWrite}},
                        "invalid target_session_attrs");
    }
    return fail(parse_error(naming("unknown key", key, false)));
}

// ---- key=value form ----

Result<void> parse_key_value(ConnConfig& cfg, std::string_view s) {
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
            if (value.empty()) return fail(parse_error("missing value"));
        }
        if (auto r = apply(cfg, key, value); !r) return r;
    }
}

// ---- URL form ----

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Result<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        int hi = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
        int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) return fail(parse_error("invalid percent-encoding"));
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// "h1:p1,[::1]:p2,h3": every host may carry its own port; a host without one
// gets 5432 once any host names a port, so the lists stay aligned.
Result<void> parse_url_hosts(ConnConfig& cfg, std::string_view list) {
    if (list.empty()) return {};
    std::vector<std::string> hosts;
    std::vector<std::optional<std::uint16_t>> ports;
    bool any_port = false;
    auto pieces = split_commas(list);
    for (auto piece : pieces) {
        std::string_view host = piece, port;
        bool has_port = false;
        if (!piece.empty() && piece.front() == '[') {
            auto close = piece.find(']');
            if (close == std::string_view::npos) return fail(parse_error("invalid IPv6 host"));
            host = piece.substr(1, close - 1);
            auto rest = piece.substr(close + 1);
            if (!rest.empty()) {
                if (rest.front() != ':') return fail(parse_error("invalid IPv6 host"));
                port = rest.substr(1);
                has_port = true;
            }
            if (host.empty()) return fail(parse_error("invalid IPv6 host"));
        } else if (auto colon = piece.find(':'); colon != std::string_view::npos) {
            host = piece.substr(0, colon);
            port = piece.substr(colon + 1);
            has_port = true;
        }
        auto decoded = percent_decode(host);
        if (!decoded) return fail(decoded.error());
        // A lone ":5433" sets the port without naming a host; inside a list an
        // empty host could only be a slip.
        if (decoded->empty() && pieces.size() > 1) return fail(parse_error("empty host in host list"));
        std::optional<std::uint16_t> p;
        if (has_port) {
            auto port_text = percent_decode(port);
            if (!port_text) return fail(port_text.error());
            p = parse_port(*port_text);
            if (!p) return fail(parse_error("invalid port"));
            any_port = true;
        }
        hosts.push_back(std::move(*decoded));
        ports.push_back(p);
    }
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

Result<void> parse_url(ConnConfig& cfg, std::string_view rest) {
    auto query_at = rest.find('?');
    std::string_view query = query_at == std::string_view::npos ? std::string_view() : rest.substr(query_at + 1);
    rest = rest.substr(0, query_at);

    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

    // The last '@' ends the user info, so an unencoded '@' in a password
    // still parses the way its author meant.
    std::string_view hostlist = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        hostlist = authority.substr(at + 1);
        auto colon = userinfo.find(':');
        auto user = percent_decode(userinfo.substr(0, colon));
        if (!user) return fail(user.error());
        if (auto r = apply(cfg, "user", *user); !r) return r;
        if (colon != std::string_view::npos) {
            auto password = percent_decode(userinfo.substr(colon + 1));
            if (!password) return fail(password.error());
            if (auto r = apply(cfg, "password", *password); !r) return r;
        }
    }
    if (auto r = parse_url_hosts(cfg, hostlist); !r) return r;

    if (!path.empty()) {
        auto dbname = percent_decode(path);
        if (!dbname) return fail(dbname.error());
        if (auto r = apply(cfg, "dbname", *dbname); !r) return r;
    }

    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        if (eq == std::string_view::npos) return fail(parse_error("expected key=value in query"));
        auto key = percent_decode(pair.substr(0, eq));
        if (!key) return fail(key.error());
        auto value = percent_decode(pair.substr(eq + 1));
        if (!value) return fail(value.error());
        if (auto r = apply(cfg, *key, *value); !r) return r;
    }
    return {};
}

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

Result<ConnConfig> parse_conninfo(std::string_view text) {
    ConnConfig cfg;
    static constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};
    bool url = false;
    for (auto scheme : kSchemes) {
        if (text.starts_with(scheme)) {
            url = true;
            if (auto r = parse_url(cfg, text.substr(scheme.size())); !r) return fail(r.error());
            break;
        }
    }
    if (!url) {
        if (auto r = parse_key_value(cfg, text); !r) return fail(r.error());
    }

    // A decoded "%00" would cut the name short wherever it reaches the
    // system (resolver, socket path), connecting somewhere not written.
    for (const auto& h : cfg.hosts)
        if (h.name.find('\0') != std::string::npos) return fail(parse_error("invalid host"));
    for (const auto& a : cfg.hostaddrs)
        if (a.find('\0') != std::string::npos) return fail(parse_error("invalid hostaddr"));

    if (!cfg.hosts.empty() && !cfg.hostaddrs.empty() && cfg.hosts.size() != cfg.hostaddrs.size())
        return fail(parse_error("number of hostaddrs does not match number of hosts"));
    size_t places = std::max(cfg.hosts.size(), cfg.hostaddrs.size());
    if (cfg.ports.size() > 1 && cfg.ports.size() != places)
        return fail(parse_error("number of ports does not match number of hosts"));

    if (cfg.user.empty()) cfg.user = os_login_name();
    if (cfg.dbname.empty()) cfg.dbname = cfg.user;
    return cfg;
}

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

Result<void> ConnConfig::check_connectable() const {
    if (hosts.empty() && hostaddrs.empty()) return fail(Error("invalid configuration").caused_by("host missing"));
    if (user.empty()) return fail(Error("invalid configuration").caused_by("user missing"));
    return {};
}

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
    field("target_session_attrs", target_session_attrs == TargetSessionAttrs::Any ? "any" : "read-write");
    return out;
}

}  // namespace kv::pg
