// The trust store, with what it was built from checked at each connection, so a
// corrected SSL_CERT_FILE or a newly installed bundle counts from the next
// connection on without a restart, and unchanged files are not parsed again.
#include "db/tls.h"

#include "config/source.h"
#include "util/base64.h"
#include "util/file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <span>

namespace kv::db {
namespace {

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string entry_path(const std::string& dir, std::string_view name) {
    std::string path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

// The largest bundle read; system bundles are a few hundred KiB.
constexpr std::size_t kMaxBundleBytes = std::size_t(64) << 20;

// A file that cannot be read whole (missing, not a regular file, too large, a
// read error) yields nothing; a FIFO or a device named by SSL_CERT_FILE must
// neither block the connection nor fill our memory.
std::string read_all(const std::string& path) {
    auto data = read_regular_file(path, kMaxBundleBytes);
    return data ? std::move(*data) : std::string();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// A PEM body: base64 broken into lines.
std::optional<std::vector<unsigned char>> b64_decode(std::string_view text) {
    std::string s;
    for (char c : text) {
        if (!is_space(c)) s += c;
    }
    if (s.empty()) return std::nullopt;
    return base64_decode(s);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The label of a "-----BEGIN X-----" or "-----END X-----" line.
std::optional<std::string_view> marker(std::string_view line, std::string_view kind) {
    constexpr std::string_view dashes = "-----";
    if (line.size() < 2 * dashes.size() + kind.size() || !line.starts_with(dashes) || !line.ends_with(dashes))
        return std::nullopt;
    line = line.substr(dashes.size(), line.size() - 2 * dashes.size());
    if (!line.starts_with(kind)) return std::nullopt;
    return line.substr(kind.size());
}

void load_file(const std::string& path, std::vector<std::vector<unsigned char>>& out) {
    for (auto& der : detail::pem_certificates(read_all(path))) out.push_back(std::move(der));
}

// One level deep: subdirectories are never descended into, and a link counts as
// what it points at.
void load_dir(const std::string& dir, std::vector<std::vector<unsigned char>>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = entry_path(dir, name);
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        load_file(path, out);
    }
    ::closedir(d);
}

// The sources one call reads: at most one bundle, then directories in order.
struct Chosen {
    std::optional<std::string> file;
    std::vector<std::string> dirs;
    friend bool operator==(const Chosen&, const Chosen&) = default;
};

Chosen choose(const TrustSources& sources) {
    Chosen c;
    if (sources.env) {
        c.file = sources.env("SSL_CERT_FILE");
        if (auto value = sources.env("SSL_CERT_DIR")) {
            std::string_view rest = *value;
            for (;;) {
                auto colon = rest.find(':');
                auto piece = rest.substr(0, colon);
                if (!piece.empty()) c.dirs.emplace_back(piece);
                if (colon == std::string_view::npos) break;
                rest.remove_prefix(colon + 1);
            }
        }
    }
    // Sources named in the environment are used alone, even when they yield nothing:
    // a user who points at a bundle means that bundle.
    if (!c.file && c.dirs.empty()) {
        if (exists(sources.default_bundle)) c.file = sources.default_bundle;
        for (const auto& d : sources.default_dirs) {
            if (exists(d)) c.dirs.push_back(d);
        }
    }
    return c;
}

// What stat says of a path, following links: enough to tell that a file was
// replaced, rewritten or given other permissions. The change time is kept
// besides the modification time because a chmod that makes an unreadable
// bundle readable changes only that.
struct Identity {
    bool found = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    mode_t mode = 0;
    std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
};

Identity identity(const std::string& path) {
    struct stat st;
    Identity id;
    if (::stat(path.c_str(), &st) != 0) return id;
    id.found = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mode = st.st_mode;
    id.mtime_s = st.st_mtim.tv_sec;
    id.mtime_ns = st.st_mtim.tv_nsec;
    id.ctime_s = st.st_ctim.tv_sec;
    id.ctime_ns = st.st_ctim.tv_nsec;
    return id;
}

// Everything a build of the store reads, as stat and the listings show it.
struct Fingerprint {
    struct Dir {
        Identity self;
        bool listed = false;
        std::vector<std::pair<std::string, Identity>> entries;  // by name
        friend bool operator==(const Dir&, const Dir&) = default;
    };
    Chosen chosen;
    Identity file;
    std::vector<Dir> dirs;
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

Fingerprint fingerprint(Chosen chosen) {
    Fingerprint f;
    if (chosen.file) f.file = identity(*chosen.file);
    for (const auto& dir : chosen.dirs) {
        Fingerprint::Dir d;
        d.self = identity(dir);
        if (DIR* h = ::opendir(dir.c_str())) {
            d.listed = true;
            while (dirent* e = ::readdir(h)) {
                std::string_view name = e->d_name;
                if (name == "." || name == "..") continue;
                d.entries.emplace_back(std::string(name), identity(entry_path(dir, name)));
            }
            ::closedir(h);
            std::sort(d.entries.begin(), d.entries.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
        }
        f.dirs.push_back(std::move(d));
    }
    f.chosen = std::move(chosen);
    return f;
}

std::vector<std::vector<unsigned char>> load_roots(const Chosen& chosen) {
    std::vector<std::vector<unsigned char>> ders;
    if (chosen.file) load_file(*chosen.file, ders);
    for (const auto& d : chosen.dirs) load_dir(d, ders);
    std::sort(ders.begin(), ders.end());
    ders.erase(std::unique(ders.begin(), ders.end()), ders.end());
    return ders;
}

std::expected<pg::TlsConnector, TaskError> build_config(const Chosen& chosen) {
    auto ders = load_roots(chosen);
    auto connector = pg::TlsConnector::from_der(std::span<const std::vector<unsigned char>>(ders));
    if (!connector) {
        // OpenSSL could not even make a context: the connection cannot be verified.
        return std::unexpected(task_error(TaskErrorKind::ConnectionFailed, connector.error().full()));
    }
    if (connector->anchor_count() == 0) {
        return std::unexpected(task_error(TaskErrorKind::ConnectionFailed, kNoRootsText));
    }
    return std::move(*connector);
}

}  // namespace

namespace detail {

std::vector<std::vector<unsigned char>> pem_certificates(std::string_view text) {
    std::vector<std::vector<unsigned char>> certs;
    std::optional<std::string_view> label;  // set while inside a section
    std::string body;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

        if (auto begin = marker(line, "BEGIN ")) {
            // A BEGIN inside a section means the section lost its END: drop it and
            // start over, so one damaged section cannot swallow the next one.
            label = begin;
            body.clear();
            continue;
        }
        if (!label) continue;
        if (auto end = marker(line, "END ")) {
            if (*end == *label && *label == "CERTIFICATE") {
                if (auto der = b64_decode(body)) certs.push_back(std::move(*der));
            }
            label.reset();
            body.clear();
            continue;
        }
        body.append(line);
    }
    return certs;
}

}  // namespace detail

TrustSources TrustSources::system() {
    TrustSources s;
    s.env = [](std::string_view name) -> std::optional<std::string> {
        if (auto v = env_var(name)) return std::string(*v);
        return std::nullopt;
    };
    s.cache = TrustStoreCache::process();
    return s;
}

std::vector<std::vector<unsigned char>> load_trust_roots(const TrustSources& sources) {
    return load_roots(choose(sources));
}

struct TrustStoreCache::Kept {
    Fingerprint from;
    std::expected<pg::TlsConnector, TaskError> config;
};

TrustStoreCache::TrustStoreCache() = default;
TrustStoreCache::~TrustStoreCache() = default;

std::expected<pg::TlsConnector, TaskError> TrustStoreCache::config(const TrustSources& sources) {
    // Taken before the files are read: a file that changes while it is being
    // read differs from this at the next call, which reads it again.
    auto now = fingerprint(choose(sources));
    std::lock_guard lock(mu_);
    if (kept_ && kept_->from == now) return kept_->config;
    ++builds_;
    auto config = build_config(now.chosen);
    kept_ = std::make_unique<Kept>(Kept{std::move(now), std::move(config)});
    return kept_->config;
}

std::size_t TrustStoreCache::builds() const {
    std::lock_guard lock(mu_);
    return builds_;
}

const std::shared_ptr<TrustStoreCache>& TrustStoreCache::process() {
    static const auto cache = std::make_shared<TrustStoreCache>();
    return cache;
}

std::expected<pg::TlsConnector, TaskError> tls_client_config(const TrustSources& sources) {
    // Loads OpenSSL's default provider once for the process; later calls and racing
    // callers find it in place.
    OPENSSL_init_ssl(0, nullptr);
    if (sources.cache) return sources.cache->config(sources);
    return build_config(choose(sources));
}

std::expected<pg::TlsConnector, TaskError> tls_client_config() { return tls_client_config(TrustSources::system()); }

}  // namespace kv::db
