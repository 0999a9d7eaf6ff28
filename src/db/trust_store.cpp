// The trust store, with what it was built from checked at each connection, so a
// corrected SSL_CERT_FILE or a newly installed bundle counts from the next
// connection on without a restart, and unchanged files are not parsed again.
#include "db/trust_store.h"

#include "config/source.h"
#include "util/base64.h"
#include "util/file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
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

// "3513523f.0": the name c_rehash, `openssl rehash`, update-ca-certificates
// and certctl give a link to a certificate, after its subject's hash (eight
// lowercase hex digits, as OpenSSL prints them) and a counter.
std::optional<unsigned long> hash_link(std::string_view name) {
    if (name.size() < 10 || name[8] != '.') return std::nullopt;
    unsigned long h = 0;
    for (char c : name.substr(0, 8)) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) return std::nullopt;
        h = h << 4 | unsigned(v);
    }
    for (char c : name.substr(9)) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return h;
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

// A PEM body: base64 broken into lines, blanks already dropped.
std::optional<std::vector<unsigned char>> b64_decode(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    return base64_decode(digits);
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
        // Whether any entry is named like a hash link: then the store reads
        // the directory through its hash links alone, and only their
        // identities are taken.
        bool hashed = false;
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
                d.hashed = d.hashed || hash_link(name);
                d.entries.emplace_back(std::string(name), Identity{});
            }
            ::closedir(h);
            for (auto& [name, id] : d.entries) {
                if (!d.hashed || hash_link(name)) id = identity(entry_path(dir, name));
            }
            std::sort(d.entries.begin(), d.entries.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
        }
        f.dirs.push_back(std::move(d));
    }
    f.chosen = std::move(chosen);
    return f;
}

using Der = std::vector<unsigned char>;
using DerList = std::shared_ptr<const std::vector<Der>>;
using DerView = std::span<const unsigned char>;

// The order certificates are kept in: by their bytes.
bool der_less(DerView a, DerView b) { return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()); }
bool der_equal(DerView a, DerView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The certificates of one file; nothing when it cannot be read whole.
DerList read_certs(const std::string& path) {
    return std::make_shared<const std::vector<Der>>(detail::pem_certificates(read_all(path)));
}

using FileKey = std::pair<dev_t, ino_t>;

// How a build reaches the certificates: files read whole, each inode once
// (the bundle, and every file of a directory without hash links), and the
// hash links, read only when verification asks for a subject with that hash.
struct Plan {
    std::vector<std::pair<std::string, Identity>> whole;
    std::vector<std::pair<unsigned long, std::string>> by_hash;
};

Plan plan(const Fingerprint& f) {
    Plan p;
    std::set<FileKey> read;
    auto whole = [&](const std::string& path, const Identity& id) {
        if (!id.found || !S_ISREG(id.mode) || !read.insert({id.dev, id.ino}).second) return;
        p.whole.emplace_back(path, id);
    };
    if (f.chosen.file) whole(*f.chosen.file, f.file);
    for (std::size_t i = 0; i < f.dirs.size(); ++i) {
        const std::string& dir = f.chosen.dirs[i];
        // A directory with hash links is read through them alone, as
        // OpenSSL reads one (and as `openssl rehash`, certctl and
        // update-ca-certificates keep /etc/ssl/certs): its other files, such
        // as the bundle Debian keeps there, are the same roots again or were
        // never hashed.
        for (const auto& [name, id] : f.dirs[i].entries) {
            if (!f.dirs[i].hashed) {
                whole(entry_path(dir, name), id);
            } else if (auto h = hash_link(name); h && id.found && S_ISREG(id.mode)) {
                p.by_hash.emplace_back(*h, entry_path(dir, name));
            }
        }
    }
    return p;
}

// The element at the front of `in`, taken off it: its tag and content.
// Definite lengths only, as DER has them.
struct Tlv {
    unsigned char tag = 0;
    std::span<const unsigned char> whole, content;
};

std::optional<Tlv> take_tlv(std::span<const unsigned char>& in) {
    if (in.size() < 2 || (in[0] & 0x1f) == 0x1f) return std::nullopt;
    std::size_t len = in[1], head = 2;
    if (len & 0x80) {
        std::size_t n = len & 0x7f;
        if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = len << 8 | in[2 + i];
        head += n;
    }
    if (in.size() - head < len) return std::nullopt;
    Tlv t{in[0], in.first(head + len), in.subspan(head, len)};
    in = in.subspan(head + len);
    return t;
}

// The hash OpenSSL files a certificate's subject under, read from the DER
// without decoding the rest of the certificate (its key above all, which is
// what makes decoding a certificate slow).
std::optional<unsigned long> subject_hash(DerView der) {
    auto cert = take_tlv(der);
    if (!cert || cert->tag != 0x30) return std::nullopt;
    auto tbs = take_tlv(cert->content);
    if (!tbs || tbs->tag != 0x30) return std::nullopt;
    auto fields = tbs->content;
    auto field = take_tlv(fields);
    if (field && field->tag == 0xa0) field = take_tlv(fields);  // the version
    if (!field || field->tag != 0x02) return std::nullopt;       // the serial number
    for (int i = 0; i < 4; ++i) {                                 // signature, issuer, validity, subject
        field = take_tlv(fields);
        if (!field || field->tag != 0x30) return std::nullopt;
    }
    const unsigned char* p = field->whole.data();
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(field->whole.size()));
    if (!name) return std::nullopt;
    int ok = 0;
    unsigned long h = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    X509_NAME_free(name);
    if (!ok) return std::nullopt;
    return h;
}

X509* decode(DerView der) {
    const unsigned char* p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// The roots behind a store, decoded only when verification asks for a subject:
// decoding is most of what a certificate costs, and a connection needs one or
// two of the system's hundred and more. A lookup adds to the store every root
// whose subject has the asked-for hash, from every source at once, so the
// store, which answers a subject from what it holds before it asks again,
// never holds only some of a subject's roots. Any thread.
class LazyRoots {
public:
    LazyRoots(std::vector<DerList> files, std::vector<std::pair<unsigned long, std::string>> by_hash)
        : files_(std::move(files)), by_hash_(std::move(by_hash)) {
        for (const auto& f : files_) {
            for (const auto& der : *f) pool_.emplace_back(der);
        }
        std::sort(pool_.begin(), pool_.end(), der_less);
        pool_.erase(std::unique(pool_.begin(), pool_.end(), der_equal), pool_.end());
        std::stable_sort(by_hash_.begin(), by_hash_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }

    // Whether any source holds a certificate OpenSSL can use as an anchor;
    // usually the first one decoded answers.
    bool has_anchor() const {
        for (auto der : pool_) {
            if (!subject_hash(der)) continue;
            if (X509* x = decode(der)) {
                X509_free(x);
                return true;
            }
        }
        for (const auto& [h, path] : by_hash_) {
            bool found = false;
            each_linked(h, path, [&](X509*) { found = true; });
            if (found) return true;
        }
        return false;
    }

    // As OpenSSL's lookup by subject: 1 with `ret` set to a root named
    // `name`, 0 when no source has one.
    int lookup(X509_STORE* store, const X509_NAME* name, X509_OBJECT* ret) const {
        int ok = 0;
        unsigned long h = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
        if (!ok) return 0;
        auto add = [store](X509* x) { X509_STORE_add_cert(store, x); };
        std::call_once(indexed_, [this] { index(); });
        auto from = std::lower_bound(index_.begin(), index_.end(), std::pair<unsigned long, std::size_t>(h, 0));
        for (auto it = from; it != index_.end() && it->first == h; ++it) {
            if (X509* x = decode(pool_[it->second])) {
                add(x);
                X509_free(x);
            }
        }
        auto link = std::lower_bound(by_hash_.begin(), by_hash_.end(), h,
                                     [](const auto& e, unsigned long v) { return e.first < v; });
        for (; link != by_hash_.end() && link->first == h; ++link) each_linked(h, link->second, add);
        ERR_clear_error();
        // As OpenSSL's own lookups answer: with the store's object, whose
        // reference the store keeps (the caller takes one of its own).
        X509* held = nullptr;
        if (!X509_STORE_lock(store)) return 0;
        if (X509_OBJECT* o = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name))
            held = X509_OBJECT_get0_X509(o);
        X509_STORE_unlock(store);
        if (!held || !X509_OBJECT_set1_X509(ret, held)) return 0;
        X509_free(held);
        return 1;
    }

private:
    // Each certificate of the linked file whose subject has the link's hash
    // and that is not in the pool (found there by the index already).
    template <class F>
    void each_linked(unsigned long h, const std::string& path, F&& f) const {
        for (const auto& der : detail::pem_certificates(read_all(path))) {
            if (in_pool(der) || subject_hash(der) != h) continue;
            if (X509* x = decode(der)) {
                f(x);
                X509_free(x);
            }
        }
    }

    bool in_pool(const Der& der) const { return std::binary_search(pool_.begin(), pool_.end(), DerView(der), der_less); }

    void index() const {
        for (std::size_t i = 0; i < pool_.size(); ++i) {
            if (auto h = subject_hash(pool_[i])) index_.emplace_back(*h, i);
        }
        std::sort(index_.begin(), index_.end());
    }

    std::vector<DerList> files_;                        // owns pool_'s bytes
    std::vector<DerView> pool_;                         // every certificate read whole, sorted, once each
    std::vector<std::pair<unsigned long, std::string>> by_hash_;  // sorted by hash
    mutable std::once_flag indexed_;
    mutable std::vector<std::pair<unsigned long, std::size_t>> index_;  // subject hash -> pool_ index, sorted
};

// The store's lookup: OpenSSL's X509_LOOKUP_hash_dir would serve the hash
// links, but it reads "TRUSTED CERTIFICATE" sections too, gives up on a file
// at its first damaged section, and opens whatever the link names, a FIFO
// included.
int lookup_by_subject(X509_LOOKUP* lu, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    auto* roots = static_cast<std::shared_ptr<const LazyRoots>*>(X509_LOOKUP_get_method_data(lu));
    if (type != X509_LU_X509 || !roots || !*roots) return 0;
    return (*roots)->lookup(X509_LOOKUP_get_store(lu), name, ret);
}

void free_lookup(X509_LOOKUP* lu) {
    delete static_cast<std::shared_ptr<const LazyRoots>*>(X509_LOOKUP_get_method_data(lu));
}

// Made once, kept for the life of the process.
X509_LOOKUP_METHOD* lookup_method() {
    static X509_LOOKUP_METHOD* const method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("kavlin trust roots");
        if (m && (!X509_LOOKUP_meth_set_get_by_subject(m, lookup_by_subject) ||
                  !X509_LOOKUP_meth_set_free(m, free_lookup))) {
            X509_LOOKUP_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

// Files read whole, kept while stat says they are the same.
struct ParsedFile {
    Identity id;
    DerList certs;
};
using ParsedFiles = std::map<FileKey, ParsedFile>;

TaskError context_error(std::string_view why) { return task_error(TaskErrorKind::ConnectionFailed, why); }

// `parsed`, when given, holds the files the last build read; afterwards the
// ones this build read. `reads` counts the files read from disk.
std::expected<pg::TlsConnector, TaskError> build_config(const Fingerprint& from, ParsedFiles* parsed,
                                                        std::size_t* reads = nullptr) {
    auto p = plan(from);
    std::vector<DerList> files;
    ParsedFiles now;
    for (const auto& [path, id] : p.whole) {
        FileKey key{id.dev, id.ino};
        DerList certs;
        if (parsed) {
            auto it = parsed->find(key);
            if (it != parsed->end() && it->second.id == id) certs = it->second.certs;
        }
        if (!certs) {
            certs = read_certs(path);
            if (reads) ++*reads;
        }
        now[key] = ParsedFile{id, certs};
        files.push_back(std::move(certs));
    }
    if (parsed) *parsed = std::move(now);

    auto roots = std::make_shared<const LazyRoots>(std::move(files), std::move(p.by_hash));
    if (!roots->has_anchor()) return std::unexpected(task_error(TaskErrorKind::ConnectionFailed, kNoRootsText));
    // OpenSSL could not even make a context: the connection cannot be verified.
    auto connector = pg::TlsConnector::from_x509({});
    if (!connector) return std::unexpected(context_error(connector.error().full()));
    X509_LOOKUP_METHOD* method = lookup_method();
    X509_LOOKUP* lu = method ? X509_STORE_add_lookup(SSL_CTX_get_cert_store(connector->native()), method) : nullptr;
    if (!lu) return std::unexpected(context_error("cannot set up the TLS trust store"));
    X509_LOOKUP_set_method_data(lu, new std::shared_ptr<const LazyRoots>(std::move(roots)));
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
        if (line.find_first_of(" \t\r\f\v") == std::string_view::npos) {
            body.append(line);
        } else {
            for (char c : line) {
                if (!is_space(c)) body += c;
            }
        }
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
    auto p = plan(fingerprint(choose(sources)));
    std::vector<Der> ders;
    auto add = [&](const std::string& path) {
        for (auto& der : detail::pem_certificates(read_all(path))) ders.push_back(std::move(der));
    };
    for (const auto& w : p.whole) add(w.first);
    for (const auto& l : p.by_hash) add(l.second);
    std::sort(ders.begin(), ders.end(), [](const Der& a, const Der& b) { return der_less(a, b); });
    ders.erase(std::unique(ders.begin(), ders.end(), [](const Der& a, const Der& b) { return der_equal(a, b); }),
               ders.end());
    return ders;
}

struct TrustStoreCache::Kept {
    Fingerprint from;
    std::expected<pg::TlsConnector, TaskError> config;
    ParsedFiles parsed;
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
    ParsedFiles parsed;
    if (kept_) parsed = std::move(kept_->parsed);
    auto config = build_config(now, &parsed, &files_read_);
    kept_ = std::make_unique<Kept>(Kept{std::move(now), std::move(config), std::move(parsed)});
    return kept_->config;
}

std::size_t TrustStoreCache::builds() const {
    std::lock_guard lock(mu_);
    return builds_;
}

std::size_t TrustStoreCache::files_read() const {
    std::lock_guard lock(mu_);
    return files_read_;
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
    return build_config(fingerprint(choose(sources)), nullptr);
}

std::expected<pg::TlsConnector, TaskError> tls_client_config() { return tls_client_config(TrustSources::system()); }

AttemptTls::AttemptTls(TrustSources sources)
    : failure_(std::make_shared<std::optional<TaskError>>()),
      tls_([sources = std::move(sources), failure = failure_]() -> std::optional<pg::TlsConnector> {
          auto built = tls_client_config(sources);
          if (built) return std::move(*built);
          *failure = std::move(built.error());
          return std::nullopt;
      }) {}

}  // namespace kv::db
