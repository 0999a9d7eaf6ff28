#include "config/config_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "config/source.h"
#include "config/toml_limits.h"
#include "util/file.h"
#include "util/utf8.h"

namespace kv {
namespace {


std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string shown(std::string_view path) { return utf8::lossy(path); }

std::optional<std::string_view> usable_utf8_var(const char* name) {
    auto value = env_var(name);
    if (!value || value->empty() || !utf8::valid(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> home_dir() {
    if (auto home = env_var("HOME"); home && !home->empty()) return std::string(*home);
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(suggested < 0 ? 512 : static_cast<size_t>(suggested), '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
        !*found->pw_dir)
        return std::nullopt;
    return std::string(found->pw_dir);
}

// The directory a path lives in, after the habits of most path libraries: a
// bare name has the empty parent (the working directory), the root and the
// empty path have none.
std::optional<std::string> parent_of(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.empty() || p == "/") return std::nullopt;
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    std::string_view parent = p.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    return parent.empty() ? std::string("/") : std::string(parent);
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 0 or the errno of the first directory that could not be made.
int create_dir_all(const std::string& dir) {
    if (dir.empty()) return 0;
    if (mkdir(dir.c_str(), 0777) == 0) return 0;
    int err = errno;
    if (err == ENOENT) {
        if (auto parent = parent_of(dir); parent && *parent != dir) {
            if (int perr = create_dir_all(*parent)) return perr;
            if (mkdir(dir.c_str(), 0777) == 0) return 0;
            err = errno;
        }
    }
    return is_dir(dir) ? 0 : err;
}

// Held from before the file is read until after the new one is renamed into
// place, so read-modify-writes of one configuration run one after another.
// The lock file is never renamed or truncated, so every process locks the same
// file whatever the configuration itself goes through.
class SaveLock {
public:
    static Result<SaveLock> acquire(const std::string& config) {
        std::string path = config + ".lock";
        auto failure = [&](int err) { return fail(Error::os("locking " + shown(path), err)); };
        // O_NOFOLLOW and the regular-file test: a link or a FIFO planted at
        // the lock's name neither creates a file elsewhere nor blocks us.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) return failure(errno);
        SaveLock lock(fd);
        struct stat st {};
        if (fstat(fd, &st) != 0) return failure(errno);
        if (!S_ISREG(st.st_mode)) return fail(Error("locking " + shown(path)).caused_by("not a regular file"));
        // A lock nobody releases (a hung process, or another user's process
        // holding a lock file it planted) ends in an error, not a hang.
        auto deadline = std::chrono::steady_clock::now() + kSaveLockWait;
        auto pause = std::chrono::milliseconds(2);
        while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            if (err == EINTR) continue;
            if (err != EWOULDBLOCK && err != EAGAIN) return failure(err);
            if (std::chrono::steady_clock::now() >= deadline)
                return fail(Error("locking " + shown(path))
                                .caused_by("still held by another process after " +
                                           std::to_string(kSaveLockWait.count()) + "s"));
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
        return lock;
    }

    SaveLock(SaveLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    SaveLock& operator=(SaveLock&&) = delete;
    ~SaveLock() {
        if (fd_ >= 0) close(fd_);  // closing releases the lock
    }

private:
    explicit SaveLock(int fd) : fd_(fd) {}
    int fd_;
};

// Six characters that make the temporary name our own.
std::string random_suffix() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng = [] {
        std::seed_seq seed{static_cast<uint64_t>(getpid()),
                           static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
                           static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
        std::mt19937_64 r(seed);
        try {
            std::random_device device;
            r.seed(r() ^ (static_cast<uint64_t>(device()) << 32 | device()));
        } catch (...) {
            // No system entropy: the clocks and the pid still differ between runs.
        }
        return r;
    }();
    std::string out(6, 'x');
    for (char& c : out) c = alphabet[rng() % (sizeof alphabet - 1)];
    return out;
}

// A new file of our own in `dir`, never one that was there before: another
// save, or another user in a shared directory, cannot have it open.
struct TempFile {
    std::string path;
    int fd = -1;
};

Result<TempFile> create_temp(const std::string& dir, const std::string& config) {
    std::string_view base = config;
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    for (int attempt = 0;; ++attempt) {
        std::string path = join(dir, "." + std::string(base) + "." + random_suffix() + ".tmp");
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return TempFile{std::move(path), fd};
        int err = errno;
        if (err != EEXIST || attempt == 99) return fail(Error::os("writing " + shown(path), err));
    }
}

Result<void> write_and_sync(const TempFile& temp, std::string_view text) {
    // umask may have narrowed the mode; the configuration is exactly 0600.
    while (fchmod(temp.fd, 0600) != 0) {
        if (errno == EINTR) continue;
        return fail(Error::os(errno));
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(temp.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::os("writing " + shown(temp.path), errno));
        if (n == 0) return fail(Error("writing " + shown(temp.path)).caused_by("failed to write whole buffer"));
        done += static_cast<size_t>(n);
    }
    if (fsync(temp.fd) != 0) return fail(Error::os("writing " + shown(temp.path), errno));
    return {};
}

// The rename is what makes the new file durable in its place.
void sync_dir(const std::string& dir) {
    int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

// Writes `config` to `path` through a temporary file and a rename; the caller
// holds the lock. On failure nothing of ours is left behind.
Result<void> replace_file(const Config& config, const std::string& path, const std::string& dir) {
    auto text = render_config(config);
    if (!text) return fail(std::move(text.error()).context("encoding the configuration file"));
    auto temp = create_temp(dir, path);
    if (!temp) return fail(std::move(temp.error()));
    auto written = write_and_sync(*temp, *text);
    if (close(temp->fd) != 0 && errno != EINTR && written)
        written = fail(Error::os("writing " + shown(temp->path), errno));
    if (written && rename(temp->path.c_str(), path.c_str()) != 0)
        written = fail(Error::os("moving into place at " + shown(path), errno));
    if (!written) {
        unlink(temp->path.c_str());
        return written;
    }
    sync_dir(dir);
    return {};
}

// The directory the file goes in, created when missing, and the lock held.
Result<std::pair<std::string, SaveLock>> prepare_save(const std::string& path) {
    std::string dir = parent_of(path).value_or(".");
    if (int err = create_dir_all(dir)) return fail(Error::os("creating " + shown(dir), err));
    auto lock = SaveLock::acquire(path);
    if (!lock) return fail(std::move(lock.error()));
    return std::pair<std::string, SaveLock>(std::move(dir), std::move(*lock));
}

}  // namespace

std::string config_path() {
    if (auto path = usable_utf8_var("KAVLIN_CONFIG")) return std::string(*path);
    if (auto xdg = usable_utf8_var("XDG_CONFIG_HOME")) return join(join(*xdg, "kavlin"), "config.toml");
    std::string home = home_dir().value_or(".");
    return join(join(join(home, ".config"), "kavlin"), "config.toml");
}

Result<Config> load_config(const std::string& path) {
    auto text = read_regular_file(path, kMaxConfigBytes);
    if (!text) {
        const FileReadError& e = text.error();
        if (e.kind == FileReadError::Kind::System && e.err == ENOENT) return Config{};
        std::string context = (e.kind == FileReadError::Kind::TooLarge ? "parsing " : "reading ") + shown(path);
        return fail(e.error.context(std::move(context)));
    }
    if (!utf8::valid(*text))
        return fail(Error("reading " + shown(path)).caused_by("stream did not contain valid UTF-8"));
    auto config = parse_config_text(*text);
    if (!config) return fail(std::move(config.error()).context("parsing " + shown(path)));
    return config;
}

Result<Config> load_default_config() { return load_config(config_path()); }

Result<void> write_config(const Config& config, const std::string& path) {
    auto prepared = prepare_save(path);
    if (!prepared) return fail(std::move(prepared.error()));
    return replace_file(config, path, prepared->first);
}

Result<void> update_config(const std::string& path, const std::function<Result<void>(Config&)>& change) {
    auto prepared = prepare_save(path);
    if (!prepared) return fail(std::move(prepared.error()));
    auto config = load_config(path);
    if (!config) return fail(std::move(config.error()));
    if (auto changed = change(*config); !changed) return changed;
    return replace_file(*config, path, prepared->first);
}

Result<void> save_config(const Config& config) { return write_config(config, config_path()); }

}  // namespace kv
