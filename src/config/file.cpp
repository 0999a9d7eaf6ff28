/*
 * Finds, reads and rewrites the configuration file. config_path picks the location from
 * KAVLIN_CONFIG, XDG_CONFIG_HOME or the home directory; load_config reads a size-capped regular
 * file, checks that it is UTF-8 and hands the text to parse_config_text. write_config creates the
 * missing parent directories, renders the Config, writes the text under a fixed temporary name
 * beside the target with mode 0600, syncs it and renames it over the target. Paths in messages
 * pass through shown, a lossy UTF-8 rendering, because path bytes need not be UTF-8.
 */
#include "config/file.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/source.h"
#include "config/toml_limits.h"
#include "util/file.h"
#include "util/utf8.h"

namespace kv {
namespace {

// A fixed name, so saves into the same directory all use this one file, and each save truncates
// whatever an earlier one left there.
constexpr std::string_view kTempName = ".terminal.toml.tmp";

// Adds a slash only when dir is non-empty and lacks a trailing one: join("a", "b") and join("a/",
// "b") both give "a/b", and join("", "b") gives "b".
std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string shown(std::string_view path) { return utf8::lossy(path); }

// Unset, empty and non-UTF-8 values all count as absent, so config_path falls through to its next
// source.
std::optional<std::string_view> usable_utf8_var(const char* name) {
    auto value = env_var(name);
    if (!value || value->empty() || !utf8::valid(*value)) return std::nullopt;
    return value;
}

// A non-empty HOME wins; otherwise the password entry of the real user id is used. sysconf returns
// -1 when it gives no size, and 512 bytes are used instead; a buffer that is too small makes
// getpwuid_r fail, and the result is nullopt.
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
    // Trailing slashes are trimmed first, so "a/b/" has the parent "a"; for "/etc" the slash is at
    // 0, the parent is empty and "/" is returned.
    if (p.empty() || p == "/") return std::nullopt;
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    std::string_view parent = p.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    return parent.empty() ? std::string("/") : std::string(parent);
}

// stat follows symbolic links, so a link to a directory counts as a directory.
bool is_dir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 0 or the errno of the first directory that could not be made.
int create_dir_all(const std::string& dir) {
    // The empty parent stands for the working directory, which already exists.
    if (dir.empty()) return 0;
    if (mkdir(dir.c_str(), 0777) == 0) return 0;
    int err = errno;
    // ENOENT means an ancestor is missing, so the parent is built first and mkdir is tried once
    // more; the parent != dir check stops the recursion on a path that is its own parent.
    if (err == ENOENT) {
        if (auto parent = parent_of(dir); parent && *parent != dir) {
            if (int perr = create_dir_all(*parent)) return perr;
            if (mkdir(dir.c_str(), 0777) == 0) return 0;
            err = errno;
        }
    }
    // Any failure, EEXIST included, is ignored when the path is now a directory, even one made by
    // another process; a plain file at that path returns the original errno.
    return is_dir(dir) ? 0 : err;
}

Result<void> write_file(const std::string& temp, std::string_view text) {
    // O_NOFOLLOW: a link planted at the fixed temporary name must not redirect
    // the write; the mode is set before the first byte so a stale temporary
    // file with wider permissions never holds the configuration.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        return fail(Error::os("writing " + shown(temp), err));
    }
    // open applies its mode only when it creates the file, so fchmod also narrows a file that
    // already existed; EINTR is retried.
    while (fchmod(fd, 0600) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        close(fd);
        return fail(Error::os(err));
    }
    size_t done = 0;
    while (done < text.size()) {
        // A short write is continued from the byte count already done.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write sets no errno, so that case gets an error without an OS cause and
        // "failed to write whole buffer" as its cause.
        if (n <= 0) {
            int err = errno;
            Error e = n < 0 ? Error::os("writing " + shown(temp), err) : Error("writing " + shown(temp));
            if (n == 0) e.caused_by("failed to write whole buffer");
            close(fd);
            return fail(std::move(e));
        }
        done += static_cast<size_t>(n);
    }
    // The data reaches the disk before the rename makes the new name point at it.
    if (fsync(fd) != 0) {
        int err = errno;
        close(fd);
        return fail(Error::os("writing " + shown(temp), err));
    }
    // EINTR from close is treated as success.
    if (close(fd) != 0 && errno != EINTR) {
        int err = errno;
        return fail(Error::os("writing " + shown(temp), err));
    }
    return {};
}

}  // namespace

std::string config_path() {
    // The override is used verbatim, relative paths included.
    if (auto path = usable_utf8_var("KAVLIN_CONFIG")) return std::string(*path);
    if (auto xdg = usable_utf8_var("XDG_CONFIG_HOME")) return join(join(*xdg, "kavlin"), "config.toml");
    // With neither HOME nor a password entry the path is relative to the working directory:
    // "./.config/kavlin/config.toml".
    std::string home = home_dir().value_or(".");
    return join(join(join(home, ".config"), "kavlin"), "config.toml");
}

Result<Config> load_config(const std::string& path) {
    auto text = read_regular_file(path, kMaxConfigBytes);
    if (!text) {
        const FileReadError& e = text.error();
        // Only a system ENOENT means there is no file and gives the defaults; every other failure
        // keeps the reader's error under a context.
        if (e.kind == FileReadError::Kind::System && e.err == ENOENT) return Config{};
        // An oversized file is reported as "parsing", not "reading".
        std::string context = (e.kind == FileReadError::Kind::TooLarge ? "parsing " : "reading ") + shown(path);
        return fail(e.error.context(std::move(context)));
    }
    // Checked before parsing, so the TOML parser is only given valid UTF-8.
    if (!utf8::valid(*text))
        return fail(Error("reading " + shown(path)).caused_by("stream did not contain valid UTF-8"));
    auto config = parse_config_text(*text);
    if (!config) return fail(std::move(config.error()).context("parsing " + shown(path)));
    return config;
}

Result<Config> load_default_config() { return load_config(config_path()); }

Result<void> write_config(const Config& config, const std::string& path) {
    // A bare file name has the empty parent, so the directory stays "" and the temporary file
    // lands in the working directory; "." is used only for the root or an empty path.
    std::string dir = parent_of(path).value_or(".");
    if (int err = create_dir_all(dir)) return fail(Error::os("creating " + shown(dir), err));
    auto text = render_config(config);
    // This context names terminal.toml whatever the actual path is.
    if (!text) return fail(std::move(text.error()).context("encoding terminal.toml"));
    std::string temp = join(dir, kTempName);
    if (auto written = write_file(temp, *text); !written) return written;
    // The temporary file sits in the target's directory, so the rename stays on one filesystem and
    // replaces the target in one step.
    if (rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        return fail(Error::os("moving into place at " + shown(path), err));
    }
    return {};
}

Result<void> save_config(const Config& config) { return write_config(config, config_path()); }

}  // namespace kv
