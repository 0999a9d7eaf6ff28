// Reads the env file of tests/pg/cluster.sh and runs psql for test set-up.
#include "support/file_util.h"
#include "pg/fixture.h"

#include "support/eventually.h"
#include "support/unique.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kvtest {
namespace {

// A temporary file that is removed when the helper returns.
struct TempFile {
    std::string path;
    TempFile() {
        const char* tmp = std::getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvtest-psql.XXXXXX";
        int fd = ::mkstemp(path.data());
        if (fd < 0) throw std::runtime_error("mkstemp: " + std::string(std::strerror(errno)));
        ::close(fd);
    }
    ~TempFile() { ::unlink(path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
};

std::string random_password() {
    static const char digits[] = "0123456789abcdef";
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 24; ++i) s += digits[rd() % 16];
    return s;
}

std::string sql_literal(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// The user field of a log line ("... user=NAME db=..."); empty when the line has none.
std::string_view line_user(std::string_view line) {
    auto at = line.find(" user=");
    if (at == std::string_view::npos) return {};
    line.remove_prefix(at + 6);
    auto end = line.find(" db=");
    return end == std::string_view::npos ? std::string_view{} : line.substr(0, end);
}

std::string_view line_pid(std::string_view line) {
    auto open = line.find(" [");
    auto close = line.find("] ", open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || close == std::string_view::npos) return {};
    return line.substr(open + 2, close - open - 2);
}

template <class F>
void for_user_lines(const std::string& log, std::string_view user, F&& f) {
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line_user(line) == user) f(std::string_view(line));
    }
}

}  // namespace

std::string PgCluster::url(const PgUser& user, std::string_view params) const {
    std::string u = "postgres://" + url_encode(user.name);
    if (!user.password.empty()) u += ":" + url_encode(user.password);
    u += "@" + host + ":" + std::to_string(port) + "/" + database;
    if (!params.empty()) u += "?" + std::string(params);
    return u;
}

std::string PgCluster::keyvalue(const PgUser& user, std::string_view extra) const {
    std::string s = "host=" + host + " port=" + std::to_string(port) + " user=" + user.name;
    if (!user.password.empty()) s += " password=" + user.password;
    s += " dbname=" + database;
    if (!extra.empty()) s += " " + std::string(extra);
    return s;
}

namespace {

// psql as the superuser over the Unix socket, running `more` after the
// connection arguments, its standard streams set up by `fa`.
pid_t spawn_psql(const PgCluster& pg, std::vector<std::string> more, posix_spawn_file_actions_t* fa) {
    std::string bin = pg.bin_dir + "/psql";
    std::vector<std::string> args = {bin,           "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1",
                                     "-h",          pg.socket_dir,     "-p", std::to_string(pg.port),
                                     "-U",          pg.superuser,      "-d", pg.database};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The caller's PG* variables would redirect psql away from the fixture.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "PG", 2) != 0) envp.push_back(*e);
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, bin.c_str(), fa, nullptr, argv.data(), envp.data());
    if (rc != 0) throw std::runtime_error("cannot run " + bin + ": " + std::strerror(rc));
    return pid;
}

int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

PsqlResult PgCluster::psql(std::string_view sql) const {
    TempFile script, out, err;
    {
        std::ofstream f(script.path, std::ios::binary);
        f << sql;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.path.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.path.c_str(), O_WRONLY | O_TRUNC, 0);
    pid_t pid;
    try {
        pid = spawn_psql(*this, {"-f", script.path}, &fa);
    } catch (...) {
        posix_spawn_file_actions_destroy(&fa);
        throw;
    }
    posix_spawn_file_actions_destroy(&fa);
    PsqlResult r;
    r.status = wait_status(pid);
    r.out = kvtest::read_file(out.path);
    r.err = kvtest::read_file(err.path);
    return r;
}

std::string PgCluster::sql(std::string_view text) const {
    PsqlResult r = psql(text);
    if (r.status != 0) {
        throw std::runtime_error("psql on cluster " + name + " failed (status " + std::to_string(r.status) +
                                 "): " + r.err + "\nSQL: " + std::string(text));
    }
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

HeldSession::HeldSession(const PgCluster& pg) {
    // Writing to a psql that has died must fail, not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    try {
        pid_ = spawn_psql(pg, {}, &fa);
    } catch (...) {
        posix_spawn_file_actions_destroy(&fa);
        for (int fd : {in[0], in[1], err[0], err[1]}) ::close(fd);
        throw;
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(err[1]);
    to_ = in[1];
    from_ = err[0];
}

HeldSession::~HeldSession() { end(); }

void HeldSession::run(std::string_view sql) {
    if (pid_ < 0) throw std::runtime_error("the held psql session has ended");
    // psql runs each statement as its line arrives; the marker, written to its
    // unbuffered error stream after them, says they are done.
    std::string marker = "kv-held-done-" + std::to_string(++runs_);
    std::string text = std::string(sql) + "\n\\warn " + marker + "\n";
    for (std::size_t off = 0; off < text.size();) {
        ssize_t n = ::write(to_, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the held psql session went away: " + said_);
        off += std::size_t(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    while (said_.find(marker + "\n") == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{from_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) == 0)
            throw std::runtime_error("the held psql session did not finish: " + std::string(sql));
        char buf[4096];
        ssize_t n = ::read(from_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the held psql session ended: " + said_ + "\nSQL: " + std::string(sql));
        said_.append(buf, std::size_t(n));
    }
    said_.clear();
}

void HeldSession::end() {
    if (pid_ < 0) return;
    ::close(to_);
    wait_status(pid_);
    ::close(from_);
    pid_ = -1;
}

Gate::Gate(const PgCluster& pg) : session_(pg) {
    static std::atomic<unsigned> counter{0};
    key_ = std::to_string((static_cast<long long>(::getpid()) << 20) + ++counter);
    session_.run("SELECT pg_advisory_lock(" + key_ + ");");
}

std::string Gate::wait() const { return "pg_advisory_xact_lock_shared(" + key_ + ")"; }

Gate::~Gate() { open(); }

void Gate::open() {
    if (opened_) return;
    opened_ = true;
    try {
        session_.run("SELECT pg_advisory_unlock(" + key_ + ");");
    } catch (const std::exception&) {
        // The session is gone (the test stopped the server), and the lock with it.
    }
    session_.end();
}

PgUser PgCluster::create_user(Auth auth, std::string_view prefix, std::string password) const {
    static std::atomic<unsigned> counter{0};
    PgUser u;
    u.name = "kv_" + std::string(prefix) + "_" + process_tag() + "_" + std::to_string(++counter);
    if (u.name.size() > 63) throw std::runtime_error("role name too long: " + u.name);
    const char* group = "";
    switch (auth) {
        case Auth::Trust: group = "kv_g_trust"; break;
        case Auth::Password: group = "kv_g_password"; break;
        case Auth::Md5: group = "kv_g_md5"; break;
        case Auth::Scram: group = "kv_g_scram"; break;
        case Auth::TlsOnly: group = "kv_g_tlsonly"; break;
    }
    std::string text;
    if (auth == Auth::Md5) text += "SET password_encryption = 'md5';\n";
    text += "CREATE ROLE \"" + u.name + "\" LOGIN";
    if (auth != Auth::Trust) {
        u.password = password.empty() ? random_password() : std::move(password);
        text += " PASSWORD " + sql_literal(u.password);
    }
    text += " IN ROLE " + std::string(group) + ";\n";
    sql(text);
    return u;
}

std::size_t PgCluster::count_log(std::string_view user, std::string_view needle) const {
    std::size_t n = 0;
    for_user_lines(kvtest::read_file(log_path), user, [&](std::string_view line) {
        if (line.find(needle) != std::string_view::npos) ++n;
    });
    return n;
}

std::size_t PgCluster::count_attempts(std::string_view user) const {
    // A backend that got past start-up logs "connection authorized" and, when it ends,
    // "disconnection"; one that fails start-up logs only a FATAL. A FATAL of a backend
    // that was authorized ends a session, not an attempt.
    std::size_t n = 0;
    std::set<std::string, std::less<>> open;
    for_user_lines(kvtest::read_file(log_path), user, [&](std::string_view line) {
        auto pid = line_pid(line);
        if (line.find("LOG:  connection authorized:") != std::string_view::npos) {
            ++n;
            open.emplace(pid);
        } else if (line.find("LOG:  disconnection:") != std::string_view::npos) {
            if (auto it = open.find(pid); it != open.end()) open.erase(it);
        } else if (line.find("FATAL:  ") != std::string_view::npos) {
            if (open.find(pid) == open.end()) {
                ++n;
                // Later lines of this backend (a DETAIL, its exit) are not new attempts.
                open.emplace(pid);
            }
        }
    });
    return n;
}

std::size_t PgCluster::count_tls_logins(std::string_view user) const {
    std::size_t n = 0;
    for_user_lines(kvtest::read_file(log_path), user, [&](std::string_view line) {
        if (line.find("LOG:  connection authorized:") != std::string_view::npos &&
            line.find(" SSL enabled") != std::string_view::npos)
            ++n;
    });
    return n;
}

std::size_t PgCluster::count_plain_logins(std::string_view user) const {
    std::size_t n = 0;
    for_user_lines(kvtest::read_file(log_path), user, [&](std::string_view line) {
        if (line.find("LOG:  connection authorized:") != std::string_view::npos &&
            line.find(" SSL enabled") == std::string_view::npos)
            ++n;
    });
    return n;
}

std::string PgCluster::log_of(std::string_view user) const {
    std::string s;
    for_user_lines(kvtest::read_file(log_path), user, [&](std::string_view line) {
        s += line;
        s += '\n';
    });
    return s;
}

const PgCluster& PgFixture::cluster(std::string_view name) const {
    auto it = clusters.find(name);
    if (it == clusters.end()) throw std::runtime_error("no test cluster named " + std::string(name));
    return it->second;
}

PgFixture PgFixture::load(const std::string& env_path) {
    std::ifstream in(env_path);
    if (!in) {
        throw std::runtime_error("the PostgreSQL test clusters are not running (no " + env_path +
                                 "); run this test through ctest, which starts them as the fixture `pg`");
    }
    std::map<std::string, std::string, std::less<>> kv;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
            value = value.substr(1, value.size() - 2);
        kv[line.substr(0, eq)] = value;
    }
    auto get = [&](const std::string& key) -> std::string {
        auto it = kv.find(key);
        if (it == kv.end()) throw std::runtime_error(env_path + " has no " + key);
        return it->second;
    };

    PgFixture fx;
    fx.env_path = env_path;
    fx.state_dir = get("KV_PG_STATE_DIR");
    fx.bin_dir = get("KV_PG_BIN");
    fx.superuser = get("KV_PG_SUPERUSER");
    fx.database = get("KV_PG_DATABASE");
    fx.ca_file = get("KV_PG_CA_FILE");
    fx.untrusted_ca_file = get("KV_PG_UNTRUSTED_CA_FILE");
    fx.server_cert = get("KV_PG_SERVER_CERT");
    fx.badca_server_cert = get("KV_PG_BADCA_SERVER_CERT");
    fx.badname_server_cert = get("KV_PG_BADNAME_SERVER_CERT");
    fx.ipv6 = get("KV_PG_IPV6") == "1";
    fx.trust = {get("KV_PG_USER_TRUST"), ""};
    fx.password = {get("KV_PG_USER_PASSWORD"), get("KV_PG_PASSWORD_PASSWORD")};
    fx.md5 = {get("KV_PG_USER_MD5"), get("KV_PG_PASSWORD_MD5")};
    fx.scram = {get("KV_PG_USER_SCRAM"), get("KV_PG_PASSWORD_SCRAM")};
    fx.tlsonly = {get("KV_PG_USER_TLSONLY"), get("KV_PG_PASSWORD_TLSONLY")};

    std::istringstream names(get("KV_PG_CLUSTERS"));
    std::string name;
    while (names >> name) {
        std::string up;
        for (char c : name) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        PgCluster c;
        c.name = name;
        c.host = get("KV_PG_HOST");
        c.host6 = get("KV_PG_HOST6");
        c.ipv6 = fx.ipv6;
        c.port = std::stoi(get("KV_PG_" + up + "_PORT"));
        c.socket_dir = get("KV_PG_SOCKET_DIR");
        c.log_path = get("KV_PG_" + up + "_LOG");
        c.data_dir = get("KV_PG_" + up + "_DATA");
        c.database = fx.database;
        c.ssl = name != "nossl";
        c.read_only = name == "standby";
        c.bin_dir = fx.bin_dir;
        c.superuser = fx.superuser;
        fx.clusters.emplace(name, std::move(c));
    }
    return fx;
}

const PgFixture& fixture() {
    static const PgFixture fx = PgFixture::load(KAVLIN_BINARY_DIR "/pgcluster/env");
    return fx;
}

const PgCluster& cluster(std::string_view name) { return fixture().cluster(name); }

}  // namespace kvtest
