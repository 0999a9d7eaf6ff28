// Where the roots of a TLS connection come from and which of them count, in temp
// dirs standing in for the environment and the system's certificate places.
#include "db/trust_store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

namespace fs = std::filesystem;
using Der = std::vector<unsigned char>;

namespace {

struct TestCert {
    std::string pem;
    std::string key_pem;
    Der der;
};

// A self-signed CA certificate with its own EC key.
TestCert make_ca(const std::string& cn) {
    static long serial = 1;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x, bc, -1);
    X509_EXTENSION_free(bc);
    X509_sign(x, key, EVP_sha256());

    TestCert c;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    c.pem.assign(p, static_cast<std::size_t>(n));
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    n = BIO_get_mem_data(bio, &p);
    c.key_pem.assign(p, static_cast<std::size_t>(n));
    BIO_free(bio);
    unsigned char* d = nullptr;
    int len = i2d_X509(x, &d);
    c.der.assign(d, d + len);
    OPENSSL_free(d);
    X509_free(x);
    EVP_PKEY_free(key);
    return c;
}

const TestCert& cert(char which) {
    static std::map<char, TestCert> certs;
    auto it = certs.find(which);
    if (it == certs.end()) it = certs.emplace(which, make_ca(std::string("root ") + which)).first;
    return it->second;
}

std::set<Der> ders(std::initializer_list<char> names) {
    std::set<Der> s;
    for (char n : names) s.insert(cert(n).der);
    return s;
}

std::set<Der> as_set(const std::vector<Der>& v) { return {v.begin(), v.end()}; }

// Whether a connection through `c` accepts `der` as a root: it is verified on
// its own against the connector's store, as a server's chain is.
bool trusts(const kv::pg::TlsConnector& c, const Der& der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool ok = x && ctx && X509_STORE_CTX_init(ctx, SSL_CTX_get_cert_store(c.native()), x, nullptr) == 1 &&
              X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_free(x);
    return ok;
}

// The names of the roots among A to F that `c` accepts, in order.
std::string trusted(const kv::pg::TlsConnector& c) {
    std::string out;
    for (char n : {'A', 'B', 'C', 'D', 'E', 'F'}) {
        if (trusts(c, cert(n).der)) out += n;
    }
    return out;
}

// The same names for a set of certificates, so failures read "AB", not bytes.
std::string names(const std::set<Der>& set) {
    std::string out;
    for (char n : {'A', 'B', 'C', 'D', 'E', 'F'}) {
        if (set.contains(cert(n).der)) out += n;
    }
    return out;
}

// The name OpenSSL's rehash gives a link to `der`: its subject's hash, '.', n.
std::string hash_name(const Der& der, int n = 0) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.%d", X509_subject_name_hash(x), n);
    X509_free(x);
    return name;
}

class TrustStore : public ::testing::Test {
protected:
    kvtest::TempDir tmp{"kv-trust"};
    fs::path root = tmp.path();

    std::string write(const std::string& rel, const std::string& text) {
        fs::path p = root / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    std::string dir(const std::string& rel) {
        fs::create_directories(root / rel);
        return (root / rel).string();
    }

    // The "system" places live under root/sys; the environment is `env` alone.
    kv::db::TrustSources sources(std::map<std::string, std::string> env) const {
        kv::db::TrustSources s;
        s.env = [env](std::string_view name) -> std::optional<std::string> {
            auto it = env.find(std::string(name));
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        s.default_bundle = (root / "sys/cert.pem").string();
        s.default_dirs = {(root / "sys/etc-certs").string(), (root / "sys/share-certs").string()};
        return s;
    }
};

TEST_F(TrustStore, EnvironmentChoosesTheSources) {
    write("sys/cert.pem", cert('A').pem);
    write("sys/etc-certs/b.pem", cert('B').pem);
    write("sys/share-certs/c.pem", cert('C').pem);
    std::string bundle = write("env/bundle.pem", cert('D').pem);
    std::string d1 = dir("env/d1"), d2 = dir("env/d2");
    write("env/d1/e.pem", cert('E').pem);
    write("env/d2/f.pem", cert('F').pem);
    std::string missing = (root / "env/missing.pem").string();

    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::set<Der> want;
    };
    const Case cases[] = {
        {"nothing set: every default", {}, ders({'A', 'B', 'C'})},
        {"a missing bundle is still the only source", {{"SSL_CERT_FILE", missing}}, {}},
        {"an empty SSL_CERT_FILE counts as set", {{"SSL_CERT_FILE", ""}}, {}},
        {"an empty SSL_CERT_DIR names no directory", {{"SSL_CERT_DIR", ""}}, ders({'A', 'B', 'C'})},
        {"a lone colon names no directory", {{"SSL_CERT_DIR", ":"}}, ders({'A', 'B', 'C'})},
        {"only the bundle: no default directory", {{"SSL_CERT_FILE", bundle}}, ders({'D'})},
        {"only directories: no default bundle", {{"SSL_CERT_DIR", d1}}, ders({'E'})},
        {"empty pieces between directories are dropped", {{"SSL_CERT_DIR", d1 + "::" + d2 + ":"}}, ders({'E', 'F'})},
        {"bundle and directories together", {{"SSL_CERT_FILE", bundle}, {"SSL_CERT_DIR", d2}}, ders({'D', 'F'})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(as_set(kv::db::load_trust_roots(sources(c.env))), c.want) << c.what;
    }
}

TEST_F(TrustStore, NoRootsAnywhereIsTheOneError) {
    // A bundle that exists but is ignored because the environment names another.
    write("sys/cert.pem", cert('A').pem);
    for (auto env : {std::map<std::string, std::string>{{"SSL_CERT_FILE", (root / "nope.pem").string()}},
                     std::map<std::string, std::string>{{"SSL_CERT_FILE", ""}}}) {
        auto r = kv::db::tls_client_config(sources(env));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, kv::TaskErrorKind::ConnectionFailed);
        EXPECT_EQ(kv::fmt_task_error(r.error()),
                  "connection failed: no system certificate roots found, so a TLS connection cannot be verified");
    }
    fs::remove(root / "sys/cert.pem");
    auto r = kv::db::tls_client_config(sources({}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(kv::task_error_detail(r.error()), kv::db::kNoRootsText);
}

TEST_F(TrustStore, SameRootInBundleAndDirectoryLoadsOnce) {
    write("sys/cert.pem", cert('A').pem + cert('B').pem);
    write("sys/etc-certs/a.pem", cert('A').pem);
    write("sys/etc-certs/a-again.crt", cert('A').pem);
    auto roots = kv::db::load_trust_roots(sources({}));
    EXPECT_EQ(roots.size(), 2u);
    EXPECT_EQ(as_set(roots), ders({'A', 'B'}));
    EXPECT_TRUE(std::is_sorted(roots.begin(), roots.end()));
}

TEST_F(TrustStore, DirectoryIsReadOneLevelDeepFollowingLinks) {
    std::string d = dir("certs");
    write("certs/sub/a.pem", cert('A').pem);                 // never descended into
    std::string outside = write("elsewhere/b.pem", cert('B').pem);
    fs::create_symlink(outside, root / "certs/b-link");      // followed
    fs::create_symlink(root / "gone.pem", root / "certs/dangling");
    write("certs/.hidden", cert('C').pem);                   // dot names count
    write("certs/notes.txt", "not a certificate at all\n" + cert('D').pem);  // names are not matched
    write("certs/key.pem", cert('E').key_pem);               // a key is no root
    fs::create_directory_symlink(root / "certs/sub", root / "certs/sub-link");
    EXPECT_EQ(as_set(kv::db::load_trust_roots(sources({{"SSL_CERT_DIR", d}}))), ders({'B', 'C', 'D'}));
}

TEST_F(TrustStore, UnreadableSourcesAreSkippedSilently) {
    std::string good = dir("good");
    write("good/b.pem", cert('B').pem);
    // A FIFO is no regular file: reading it would block the connection for ever.
    ASSERT_EQ(::mkfifo((root / "good/pipe.pem").c_str(), 0600), 0);
    std::string file = write("plain-file", cert('A').pem);
    std::string d = dir("a-directory");
    auto env = std::map<std::string, std::string>{
        {"SSL_CERT_FILE", d},                                                   // a directory as the bundle
        {"SSL_CERT_DIR", file + ":" + (root / "missing").string() + ":" + good},  // a file and a ghost as dirs
    };
    EXPECT_EQ(as_set(kv::db::load_trust_roots(sources(env))), ders({'B'}));
}

TEST(PemSections, OnlyWholeCertificateSectionsCount) {
    const std::string a = cert('A').pem, b = cert('B').pem;
    auto body_of = [](const std::string& pem) {
        auto from = pem.find('\n') + 1;
        return pem.substr(from, pem.rfind("-----END") - from);
    };
    auto crlf = [](std::string s) {
        std::string out;
        for (char c : s) {
            if (c == '\n') out += '\r';
            out += c;
        }
        return out;
    };
    struct Case {
        const char* what;
        std::string text;
        std::set<Der> want;
    };
    const Case cases[] = {
        {"a damaged section between two good ones",
         a + "-----BEGIN CERTIFICATE-----\nMIIB!!!not*base64\n-----END CERTIFICATE-----\n" + b, ders({'A', 'B'})},
        {"a section that lost its END does not swallow the next",
         "-----BEGIN CERTIFICATE-----\nMIIBxx\n" + b, ders({'B'})},
        {"a section cut off at the end of the file", a + "-----BEGIN CERTIFICATE-----\n" + body_of(b), ders({'A'})},
        {"mismatched END label", "-----BEGIN CERTIFICATE-----\n" + body_of(a) + "-----END X509 CRL-----\n", {}},
        {"other labels are ignored", cert('C').key_pem + "-----BEGIN TRUSTED CERTIFICATE-----\n" + body_of(a) +
                                         "-----END TRUSTED CERTIFICATE-----\n", {}},
        {"text around sections and CRLF line ends", "subject=CN = root A\r\n" + crlf(a) + "trailing words\n", ders({'A'})},
        {"bad padding", "-----BEGIN CERTIFICATE-----\nQUJD=RA==\n-----END CERTIFICATE-----\n", {}},
        {"empty input", "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(as_set(kv::db::detail::pem_certificates(c.text)), c.want) << c.what;
    }
    // The decoder itself, on a body whose length exercises both padding forms.
    EXPECT_EQ(kv::db::detail::pem_certificates("-----BEGIN CERTIFICATE-----\nQUJD\nRA==\n-----END CERTIFICATE-----\n"),
              std::vector<Der>({Der{'A', 'B', 'C', 'D'}}));
    EXPECT_EQ(kv::db::detail::pem_certificates("-----BEGIN CERTIFICATE-----\nQUJDREU=\n-----END CERTIFICATE-----\n"),
              std::vector<Der>({Der{'A', 'B', 'C', 'D', 'E'}}));
}

TEST_F(TrustStore, SectionsThatAreNoCertificateAreNoAnchor) {
    // Well-formed PEM whose content is not a certificate: loaded, then refused as an anchor.
    std::string junk = "-----BEGIN CERTIFICATE-----\nQUJDREVGR0g=\n-----END CERTIFICATE-----\n";
    std::string bundle = write("junk.pem", junk);
    auto r = kv::db::tls_client_config(sources({{"SSL_CERT_FILE", bundle}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(kv::task_error_detail(r.error()), kv::db::kNoRootsText);

    bundle = write("mixed.pem", junk + cert('A').pem + cert('B').pem);
    auto ok = kv::db::tls_client_config(sources({{"SSL_CERT_FILE", bundle}}));
    ASSERT_TRUE(ok.has_value()) << kv::task_error_detail(ok.error());
    EXPECT_EQ(trusted(*ok), "AB");
}

// The store a connection gets is rebuilt exactly when something it was built
// from changed: the kept configuration is the very same context otherwise.
TEST_F(TrustStore, CacheRebuildsExactlyWhenASourceChanged) {
    std::string bundle = write("env/bundle.pem", cert('A').pem);
    std::string other = write("env/other.pem", cert('B').pem + cert('C').pem);
    std::string d = dir("env/dir");
    std::map<std::string, std::string> env{{"SSL_CERT_FILE", bundle}, {"SSL_CERT_DIR", d}};
    kv::db::TrustSources src = sources({});
    src.env = [&env](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    auto cache = std::make_shared<kv::db::TrustStoreCache>();
    src.cache = cache;

    // The same length as A's text, so only the times tell the files apart.
    auto same_size = [](const std::string& pem, std::size_t size) {
        std::string s = pem;
        s.resize(std::max(size, s.size()), '\n');
        return s;
    };
    const std::size_t size = std::max(cert('A').pem.size(), cert('D').pem.size());
    // File times are as coarse as the kernel's tick: a rewrite in the same tick
    // as the last look would look unchanged, as it would to any stat-based check.
    auto rewrite = [&](const std::string& rel, const std::string& text) {
        auto p = write(rel, text);
        fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(2));
    };
    write("env/bundle.pem", same_size(cert('A').pem, size));

    struct Step {
        const char* what;
        std::function<void()> change;
        std::set<Der> want;  // the anchors, by the bundle and directory contents
        bool rebuilt;
    };
    const Step steps[] = {
        {"the first connection builds", [] {}, ders({'A'}), true},
        {"nothing changed: kept, nothing read", [] {}, ders({'A'}), false},
        {"the bundle rewritten in place, same size",
         [&] { rewrite("env/bundle.pem", same_size(cert('D').pem, size)); }, ders({'D'}), true},
        {"a certificate added to a directory", [&] { write("env/dir/e.pem", cert('E').pem); }, ders({'D', 'E'}), true},
        {"still nothing changed", [] {}, ders({'D', 'E'}), false},
        {"a directory's file rewritten in place", [&] { rewrite("env/dir/e.pem", cert('F').pem); }, ders({'D', 'F'}),
         true},
        {"the bundle replaced by another file",
         [&] {
             std::string next = write("env/next.pem", cert('A').pem);
             fs::rename(next, bundle);
         },
         ders({'A', 'F'}), true},
        {"a directory entry removed", [&] { fs::remove(root / "env/dir/e.pem"); }, ders({'A'}), true},
        {"the environment names another bundle", [&] { env["SSL_CERT_FILE"] = other; }, ders({'B', 'C'}), true},
        {"and back again", [&] { env["SSL_CERT_FILE"] = bundle; }, ders({'A'}), true},
        {"unchanged at last", [] {}, ders({'A'}), false},
    };
    SSL_CTX* last = nullptr;
    std::size_t builds = 0;
    for (const auto& step : steps) {
        step.change();
        auto r = kv::db::tls_client_config(src);
        ASSERT_TRUE(r.has_value()) << step.what;
        EXPECT_EQ(trusted(*r), names(step.want)) << step.what;
        EXPECT_EQ(as_set(kv::db::load_trust_roots(src)), step.want) << step.what;
        if (step.rebuilt) ++builds;
        EXPECT_EQ(cache->builds(), builds) << step.what;
        if (!step.rebuilt) {
            EXPECT_EQ(r->native(), last) << step.what;
        }
        last = r->native();
    }
}

TEST_F(TrustStore, CacheKeepsTheMissingRootsErrorToo) {
    auto src = sources({{"SSL_CERT_FILE", (root / "later.pem").string()}});
    src.cache = std::make_shared<kv::db::TrustStoreCache>();
    for (int i = 0; i < 2; ++i) {
        auto r = kv::db::tls_client_config(src);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(kv::task_error_detail(r.error()), kv::db::kNoRootsText);
    }
    EXPECT_EQ(src.cache->builds(), 1u);
    // The bundle installed afterwards counts at the next connection.
    write("later.pem", cert('A').pem);
    auto r = kv::db::tls_client_config(src);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(trusted(*r), "A");
}

// A directory with hash links is read through them alone, by subject, when a
// chain asks, as OpenSSL reads one; a directory without them, every file. The
// reading rules of a bundle hold either way: CERTIFICATE sections only,
// damaged ones skipped, regular files only.
TEST_F(TrustStore, HashLinkedDirectoriesFindRootsBySubject) {
    const TestCert &a = cert('A'), &b = cert('B');
    auto body_of = [](const std::string& pem) {
        auto from = pem.find('\n') + 1;
        return pem.substr(from, pem.rfind("-----END") - from);
    };
    struct Case {
        const char* what;
        std::function<void(const std::string& dir)> make;  // fills the directory `dir` (relative to root)
        std::string want;  // the names of the roots it trusts
    };
    auto link = [&](const std::string& dir, const std::string& name, const std::string& target) {
        fs::create_symlink(target, root / dir / name);
    };
    const Case cases[] = {
        {"a hash link alone, to a file elsewhere",
         [&](const std::string& d) { link(d, hash_name(a.der), write(d + "-elsewhere/a.pem", a.pem)); }, "A"},
        // Where rehashing keeps the names, a file nobody hashed is not read:
        // a departure from reading every file, which OpenSSL's own hashed
        // directories make too.
        {"the usual layout: a named file with its hash link; a file nobody hashed is not read",
         [&](const std::string& d) {
             write(d + "/a.pem", a.pem);
             link(d, hash_name(a.der), "a.pem");
             write(d + "/b.pem", b.pem);
         },
         "A"},
        {"a bundle beside the hash links is not read either",
         [&](const std::string& d) {
             link(d, hash_name(a.der), write(d + "-elsewhere/a.pem", a.pem));
             write(d + "/ca-bundle.crt", cert('C').pem + cert('D').pem);
         },
         "A"},
        {"no hash links: every file, each inode once",
         [&](const std::string& d) {
             write(d + "/e", cert('E').pem);
             link(d, "e-again", "e");
             write(d + "/f.crt", cert('F').pem);
         },
         "EF"},
        {"a link to a FIFO is passed over, the next one counts",
         [&](const std::string& d) {
             fs::create_directories(root / d);
             ASSERT_EQ(::mkfifo((root / d / hash_name(b.der, 0)).c_str(), 0600), 0);
             link(d, hash_name(b.der, 1), write(d + "-elsewhere/b.pem", b.pem));
         },
         "B"},
        {"through a link too, only CERTIFICATE sections count",
         [&](const std::string& d) {
             write(d + "/" + hash_name(a.der),
                   "-----BEGIN TRUSTED CERTIFICATE-----\n" + body_of(a.pem) + "-----END TRUSTED CERTIFICATE-----\n");
             link(d, hash_name(b.der), write(d + "-elsewhere/b.pem", b.pem));
         },
         "B"},
        {"through a link too, a damaged section does not end the file",
         [&](const std::string& d) {
             write(d + "/" + hash_name(a.der),
                   "-----BEGIN CERTIFICATE-----\nMIIB!!!not*base64\n-----END CERTIFICATE-----\n" + a.pem);
         },
         "A"},
        // As with OpenSSL's own hashed directories: a link is asked only for
        // the subject its name says, so one left stale after its file was
        // replaced does not serve the certificate the file now holds.
        {"a link named for another subject's hash",
         [&](const std::string& d) {
             link(d, hash_name(a.der), write(d + "-elsewhere/d.pem", cert('D').pem));
             link(d, hash_name(b.der), write(d + "-elsewhere/b.pem", b.pem));
         },
         "B"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string d = "case" + std::to_string(n++);
        fs::create_directories(root / d);
        c.make(d);
        auto r = kv::db::tls_client_config(sources({{"SSL_CERT_DIR", (root / d).string()}}));
        ASSERT_TRUE(r.has_value()) << c.what << ": " << kv::task_error_detail(r.error());
        EXPECT_EQ(trusted(*r), c.want) << c.what;
    }

    // Links to nothing usable leave the store without an anchor: the one error.
    fs::create_directories(root / "useless");
    write("useless/" + hash_name(a.der), a.key_pem);
    link("useless", hash_name(b.der), (root / "gone.pem").string());
    auto r = kv::db::tls_client_config(sources({{"SSL_CERT_DIR", (root / "useless").string()}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(kv::task_error_detail(r.error()), kv::db::kNoRootsText);
}

// Two roots with one subject (a CA's old and renewed certificate), one in the
// bundle and one behind a hash link: both count, whichever a chain asks for
// first, because a lookup gathers a subject's roots from every source.
TEST_F(TrustStore, RootsSharingASubjectAllCount) {
    const TestCert first = make_ca("root S"), renewed = make_ca("root S");
    ASSERT_EQ(hash_name(first.der), hash_name(renewed.der));
    std::string bundle = write("bundle.pem", first.pem);
    std::string d = dir("hashed");
    fs::create_symlink(write("elsewhere/renewed.pem", renewed.pem), root / "hashed" / hash_name(renewed.der));
    for (bool renewed_first : {false, true}) {
        auto r = kv::db::tls_client_config(sources({{"SSL_CERT_FILE", bundle}, {"SSL_CERT_DIR", d}}));
        ASSERT_TRUE(r.has_value()) << kv::task_error_detail(r.error());
        const Der& one = renewed_first ? renewed.der : first.der;
        const Der& other = renewed_first ? first.der : renewed.der;
        EXPECT_TRUE(trusts(*r, one)) << renewed_first;
        EXPECT_TRUE(trusts(*r, other)) << renewed_first;
    }
}

// A rebuild reads again only what changed; hash links are not read to build.
TEST_F(TrustStore, RebuildReadsOnlyChangedFiles) {
    std::string bundle = write("env/bundle.pem", cert('A').pem);
    std::string plain = dir("env/plain"), hashed = dir("env/hashed");
    write("env/plain/b.pem", cert('B').pem);
    auto src = sources({{"SSL_CERT_FILE", bundle}, {"SSL_CERT_DIR", plain + ":" + hashed}});
    auto cache = std::make_shared<kv::db::TrustStoreCache>();
    src.cache = cache;
    struct Step {
        const char* what;
        std::function<void()> change;
        std::size_t reads;  // files read whole so far
        std::string want;
    };
    const Step steps[] = {
        {"the first build reads the bundle and the file", [] {}, 2, "AB"},
        {"a file added to a directory is the one read", [&] { write("env/plain/c.pem", cert('C').pem); }, 3,
         "ABC"},
        {"a hash link added: the store is rebuilt, nothing read",
         [&] {
             auto d = write("elsewhere/d.pem", cert('D').pem);
             fs::create_symlink(d, root / "env/hashed" / hash_name(cert('D').der));
         },
         3, "ABCD"},
        {"the bundle replaced is read again, alone",
         [&] {
             std::string next = write("env/next.pem", cert('E').pem);
             fs::rename(next, bundle);
         },
         4, "BCDE"},
    };
    std::size_t builds = 0;
    for (const auto& step : steps) {
        step.change();
        auto r = kv::db::tls_client_config(src);
        ASSERT_TRUE(r.has_value()) << step.what;
        EXPECT_EQ(cache->builds(), ++builds) << step.what;
        EXPECT_EQ(cache->files_read(), step.reads) << step.what;
        EXPECT_EQ(trusted(*r), step.want) << step.what;
    }
}

}  // namespace
