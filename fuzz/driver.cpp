// A small stand-in for libFuzzer's main, so fuzz targets run under the normal
// g++ sanitizer build. It has no coverage feedback: it runs every seed, then a
// fixed number of seeded random mutations of them, bounded by time as well.
// The flags are a subset of libFuzzer's, so one test command fits both:
//
//   target [-runs=N] [-max_total_time=S] [-max_len=N] [-seed=N] [-timeout=S]
//          [-dict=FILE] [-artifact_prefix=P] [DIR|FILE]...
//
// Directories are read as corpora; given only files, each is run once (to
// replay a crash). An input that crashes or hangs is written to
// {artifact_prefix}crash-{hash} or timeout-{hash} before the process dies.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#if defined(__has_include)
#if __has_include(<sanitizer/common_interface_defs.h>) && defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
// Defined only for AddressSanitizer builds whose interface header exists; it gates registering the
// death callback in install_handlers.
#define KV_HAVE_DEATH_CALLBACK 1
#endif
#endif

// Provided by the fuzz target linked with this driver; run_one passes it a buffer that is freed as
// soon as the call returns.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Weak, so a target without it still links; main tests its address and, when present, calls it
// before the flags are parsed, letting it rewrite argc and argv.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Defaults follow libFuzzer's style: 10000 mutation runs, inputs capped at 4096 bytes, seed 1 and
// a 60-second alarm per input. A negative runs makes the mutation loop unbounded, and a timeout of
// 0 disables the alarm.
struct Options {
    long long runs = 10000;
    long long max_total_time = 0;  // seconds; 0: no bound
    size_t max_len = 4096;
    uint64_t seed = 1;
    unsigned timeout = 60;  // seconds per input
    std::string dict;
    std::string artifact_prefix = "./";
    // Positional arguments in order; directories are read as corpora, anything else as a single
    // input file.
    std::vector<std::string> paths;
};

// What the crash handlers write out. Kept in plain globals: the handlers may
// only make async-signal-safe calls.
const uint8_t* g_input = nullptr;
// Set by run_one just before the target runs and cleared after it, so a handler dumps the input
// that was running.
size_t g_input_size = 0;
// A fixed array rather than a std::string so dump_input can read it without allocating; parse_args
// refuses a prefix that would not fit with its terminator.
char g_artifact_prefix[4096] = "./";

// Loops because write may accept fewer bytes than asked; it stops quietly on error or a zero
// return, since a handler has nowhere to report.
void write_all(int fd, const void* p, size_t n) {
    auto* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = ::write(fd, c, n);
        if (w <= 0) return;
        c += w;
        n -= static_cast<size_t>(w);
    }
}

// Goes straight to fd 2, past stdio buffers, so it is usable inside signal handlers.
void say(const char* s) { write_all(2, s, std::strlen(s)); }

// FNV-1a: each byte is xored into the hash, which is then multiplied; equal inputs therefore get
// the same artifact name.
uint64_t fnv1a(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Async-signal-safe: no allocation, no stdio.
void dump_input(const char* kind) {
    // Room for the prefix plus the kind, a dash, sixteen hex digits and the terminator; the kinds
    // passed in this file fit well within the 64 spare bytes.
    char path[sizeof g_artifact_prefix + 64];
    size_t len = 0;
    for (const char* s = g_artifact_prefix; *s && len < sizeof g_artifact_prefix; ++s) path[len++] = *s;
    for (const char* s = kind; *s; ++s) path[len++] = *s;
    path[len++] = '-';
    uint64_t h = fnv1a(g_input, g_input_size);
    // Writes the hash most significant nibble first: shifts of 60, 56, down to 0, masked with 15,
    // pick each hex digit.
    for (int i = 15; i >= 0; --i) path[len++] = "0123456789abcdef"[(h >> (i * 4)) & 15];
    path[len] = '\0';
    // O_TRUNC means the same failing input found again overwrites its earlier artifact instead of
    // adding another.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        write_all(fd, g_input, g_input_size);
        ::close(fd);
        say("fuzz driver: input written to ");
        say(path);
        say("\n");
    } else {
        say("fuzz driver: could not write the failing input\n");
    }
}

// After saving the input it restores the default action and raises the signal again, so the
// process still dies by that signal and its exit status shows it.
void on_fatal_signal(int sig) {
    dump_input("crash");
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void on_alarm(int) {
    // Ends with _exit(70), which skips atexit handlers and stdio flushing, as a signal handler
    // must.
    say("fuzz driver: input ran past -timeout\n");
    dump_input("timeout");
    ::_exit(70);
}

#ifdef KV_HAVE_DEATH_CALLBACK
// The sanitizer calls this after printing its report, covering errors such as bad reads that never
// reach the signal handlers.
void on_sanitizer_death() { dump_input("crash"); }
#endif

void install_handlers() {
    // SIGABRT is in the list because the targets report a broken property with std::abort.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        struct sigaction sa {};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        // SA_RESETHAND returns the signal to its default action on entry and SA_NODEFER leaves it
        // unblocked, so the raise in on_fatal_signal takes effect at once.
        sa.sa_flags = SA_NODEFER | SA_RESETHAND;
        // Where a sanitizer already handles a signal it reports first and then
        // calls the death callback; ours would only write the input twice.
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        // Only signals still at the default action get ours; a handler installed earlier, by a
        // sanitizer or by LLVMFuzzerInitialize, stays in place.
        if (old.sa_handler == SIG_DFL) sigaction(sig, &sa, nullptr);
    }
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    // SIGALRM always gets our handler; run_one arms and cancels the alarm around each input.
    sigaction(SIGALRM, &sa, nullptr);
#ifdef KV_HAVE_DEATH_CALLBACK
    __sanitizer_set_death_callback(on_sanitizer_death);
#endif
}

// Deterministic, so the same -seed with the same corpus and dictionary repeats the same sequence
// of mutations.
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        // splitmix64: tiny, and the same sequence on every platform.
        uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Maps next() into [0, n) by remainder; an n of 0 returns 0 instead of dividing by zero.
    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }

private:
    uint64_t s_;
};

// Accepts only the single-dash form with the exact name followed by '=': -runs=5 sets value to 5,
// while -runs, -runs5 and --runs=5 all return false.
bool parse_flag(std::string_view arg, std::string_view name, std::string& value) {
    if (!arg.starts_with("-") || arg.starts_with("--")) return false;
    arg.remove_prefix(1);
    if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
    value = std::string(arg.substr(name.size() + 1));
    return true;
}

// Unknown dash arguments are reported and skipped, so libFuzzer-only flags do not break a shared
// command; everything else is taken as a path.
bool parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string v;
        // stoll and its kin throw on text that is not a number or is out of range; the catch turns
        // that into false, which main maps to exit status 2.
        try {
            if (parse_flag(arg, "runs", v)) o.runs = std::stoll(v);
            else if (parse_flag(arg, "max_total_time", v)) o.max_total_time = std::stoll(v);
            else if (parse_flag(arg, "max_len", v)) o.max_len = std::stoul(v);
            else if (parse_flag(arg, "seed", v)) o.seed = std::stoull(v);
            else if (parse_flag(arg, "timeout", v)) o.timeout = static_cast<unsigned>(std::stoul(v));
            else if (parse_flag(arg, "dict", v)) o.dict = v;
            else if (parse_flag(arg, "artifact_prefix", v)) o.artifact_prefix = v;
            else if (arg.starts_with("-")) std::fprintf(stderr, "fuzz driver: ignoring flag %s\n", argv[i]);
            else o.paths.emplace_back(arg);
        } catch (const std::exception&) {
            std::fprintf(stderr, "fuzz driver: bad value in %s\n", argv[i]);
            return false;
        }
    }
    // Measured against the global's size so that main's memcpy, terminator included, always fits.
    if (o.artifact_prefix.size() >= sizeof g_artifact_prefix) {
        std::fprintf(stderr, "fuzz driver: -artifact_prefix is too long\n");
        return false;
    }
    return true;
}

// Reads the whole file in binary; an empty file gives an empty but valid input.
bool read_file(const fs::path& p, Bytes& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// libFuzzer's dictionary format: one quoted token per line, optionally named
// (name="token"), with \\, \" and \xNN escapes; '#' starts a comment.
bool read_dict(const std::string& path, std::vector<Bytes>& out) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        auto q = line.find('"');
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#' || q == std::string::npos) continue;
        // The token spans the first to the last quote, so a name before name="token" is dropped
        // and escaped inner quotes stay inside.
        auto end = line.rfind('"');
        if (end <= q) continue;
        Bytes token;
        for (size_t i = q + 1; i < end; ++i) {
            if (line[i] == '\\' && i + 1 < end) {
                char c = line[++i];
                if (c == 'x' && i + 2 < end) {
                    token.push_back(static_cast<uint8_t>(std::stoi(line.substr(i + 1, 2), nullptr, 16)));
                    i += 2;
                } else {
                    token.push_back(static_cast<uint8_t>(c));
                }
            } else {
                token.push_back(static_cast<uint8_t>(line[i]));
            }
        }
        // Empty tokens are dropped, as inserting one would leave the input unchanged.
        if (!token.empty()) out.push_back(std::move(token));
    }
    return true;
}

// Applies one to six random edits to an input. It keeps references to the generator and the
// dictionary, so both must outlive it, as they do in main.
class Mutator {
public:
    Mutator(Rng& rng, const std::vector<Bytes>& dict, size_t max_len) : rng_(rng), dict_(dict), max_len_(max_len) {}

    void mutate(Bytes& b, const std::vector<Bytes>& pool) {
        size_t n = 1 + rng_.below(6);
        for (size_t i = 0; i < n; ++i) once(b, pool);
        // Trimmed after all edits, because insertions and splices can grow the input past
        // -max_len.
        if (b.size() > max_len_) b.resize(max_len_);
    }

private:
    // Bytes that mean something to text parsers: quotes, escapes,
    // separators, controls and the ends of the byte range.
    static constexpr char kSpecialChars[] = "'\\=%,[]:/@?& \t\n\"#\0\x7f\x80\xff";
    // sizeof counts the literal's terminator; subtracting 1 keeps the embedded \0 in the set but
    // drops the trailing one.
    static constexpr std::string_view kSpecial{kSpecialChars, sizeof kSpecialChars - 1};
    static constexpr std::string_view kNumbers[] = {"0", "1", "-1", "65535", "65536", "2147483647", "2147483648",
                                                    "18446744073709551616", "%00", "%2F", "%", "%zz"};

    void insert(Bytes& b, size_t at, const uint8_t* p, size_t n) { b.insert(b.begin() + at, p, p + n); }

    // Each of the ten cases is equally likely, and dictionary tokens hold two of them, 6 and 7.
    // Edits that need an existing byte do nothing on an empty buffer.
    void once(Bytes& b, const std::vector<Bytes>& pool) {
        switch (rng_.below(10)) {
            case 0:
                if (!b.empty()) b[rng_.below(b.size())] ^= static_cast<uint8_t>(1u << rng_.below(8));
                break;
            case 1:
                if (!b.empty()) b[rng_.below(b.size())] = static_cast<uint8_t>(rng_.next());
                break;
            case 2: {
                uint8_t c = static_cast<uint8_t>(rng_.next());
                insert(b, rng_.below(b.size() + 1), &c, 1);
                break;
            }
            case 3:
                if (!b.empty()) {
                    size_t at = rng_.below(b.size());
                    // Removes one to eight bytes, clamped to the end: with size 5 and at 3, at
                    // most 2 bytes go.
                    size_t len = std::min(b.size() - at, 1 + rng_.below(8));
                    b.erase(b.begin() + at, b.begin() + at + len);
                }
                break;
            case 4:
                if (!b.empty()) {
                    size_t from = rng_.below(b.size());
                    size_t len = std::min(b.size() - from, 1 + rng_.below(16));
                    // Copied out first because inserting into b may reallocate and invalidate
                    // iterators into b itself.
                    Bytes chunk(b.begin() + from, b.begin() + from + len);
                    insert(b, rng_.below(b.size() + 1), chunk.data(), chunk.size());
                }
                break;
            case 5: {
                uint8_t c = static_cast<uint8_t>(kSpecial[rng_.below(kSpecial.size())]);
                insert(b, rng_.below(b.size() + 1), &c, 1);
                break;
            }
            case 6:
            case 7:
                if (!dict_.empty()) {
                    const Bytes& t = dict_[rng_.below(dict_.size())];
                    insert(b, rng_.below(b.size() + 1), t.data(), t.size());
                } else {
                    auto s = kNumbers[rng_.below(std::size(kNumbers))];
                    insert(b, rng_.below(b.size() + 1), reinterpret_cast<const uint8_t*>(s.data()), s.size());
                }
                break;
            case 8: {
                auto s = kNumbers[rng_.below(std::size(kNumbers))];
                insert(b, rng_.below(b.size() + 1), reinterpret_cast<const uint8_t*>(s.data()), s.size());
                break;
            }
            case 9:
                // Splice: our head, another input's tail.
                if (!pool.empty()) {
                    const Bytes& other = pool[rng_.below(pool.size())];
                    // Either point may sit at an end, so the result can be only our head, only the
                    // other's tail, or empty.
                    size_t cut = rng_.below(b.size() + 1);
                    size_t from = rng_.below(other.size() + 1);
                    b.resize(cut);
                    b.insert(b.end(), other.begin() + from, other.end());
                }
                break;
        }
    }

    Rng& rng_;
    const std::vector<Bytes>& dict_;
    size_t max_len_;
};

void run_one(const Bytes& input, unsigned timeout) {
    // The target gets a buffer of exactly the input's size, so a read past
    // the end is caught by the sanitizer.
    auto* copy = static_cast<uint8_t*>(std::malloc(input.empty() ? 1 : input.size()));
    // The block is at least one byte even for an empty input, while size 0 is what the target is
    // told.
    if (!input.empty()) std::memcpy(copy, input.data(), input.size());
    g_input = copy;
    g_input_size = input.size();
    // The alarm counts real seconds; if the target still runs when it expires, on_alarm saves the
    // input, and alarm(0) after the call cancels it.
    if (timeout > 0) ::alarm(timeout);
    LLVMFuzzerTestOneInput(copy, input.size());
    if (timeout > 0) ::alarm(0);
    std::free(copy);
    // Cleared so that a signal outside a target call writes an empty artifact instead of reading
    // freed memory.
    g_input = nullptr;
    g_input_size = 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Runs before parse_args, so the arguments the driver parses are those the target left.
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    Options o;
    if (!parse_args(argc, argv, o)) return 2;
    // Copied into the fixed global before the handlers are installed, since they cannot read the
    // std::string.
    std::memcpy(g_artifact_prefix, o.artifact_prefix.c_str(), o.artifact_prefix.size() + 1);
    install_handlers();

    std::vector<Bytes> seeds;
    bool any_dir = false;
    for (const auto& p : o.paths) {
        std::error_code ec;
        // The error_code overloads keep a missing path from throwing; it then falls to the file
        // branch and fails there with exit 2.
        if (fs::is_directory(p, ec)) {
            any_dir = true;
            std::vector<fs::path> files;
            for (const auto& e : fs::directory_iterator(p, ec))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());  // same order on every run
            for (const auto& f : files) {
                Bytes b;
                if (read_file(f, b)) seeds.push_back(std::move(b));
            }
        } else {
            Bytes b;
            if (!read_file(p, b)) {
                std::fprintf(stderr, "fuzz driver: cannot read %s\n", p.c_str());
                return 2;
            }
            seeds.push_back(std::move(b));
        }
    }

    // Replaying files: run each exactly as given, mutate nothing.
    if (!o.paths.empty() && !any_dir) {
        // Given files only, each runs once untouched, which is how a saved artifact is replayed;
        // -max_len and the dictionary play no part.
        for (const auto& s : seeds) run_one(s, o.timeout);
        std::fprintf(stderr, "fuzz driver: %zu input(s) ran clean\n", seeds.size());
        return 0;
    }

    std::vector<Bytes> dict;
    if (!o.dict.empty() && !read_dict(o.dict, dict)) {
        std::fprintf(stderr, "fuzz driver: cannot read dictionary %s\n", o.dict.c_str());
        return 2;
    }
    // Trimmed after the replay branch, so replays keep their full length while corpus seeds obey
    // -max_len.
    for (auto& s : seeds)
        if (s.size() > o.max_len) s.resize(o.max_len);
    // With no corpus at all, mutation starts from a single empty input.
    if (seeds.empty()) seeds.emplace_back();

    auto start = std::chrono::steady_clock::now();
    auto out_of_time = [&] {
        // A bound of zero or less means no time limit.
        return o.max_total_time > 0 &&
               std::chrono::steady_clock::now() - start >= std::chrono::seconds(o.max_total_time);
    };

    // Every seed runs once unmutated first; these runs are not counted in done.
    for (const auto& s : seeds) run_one(s, o.timeout);

    // Mutants occasionally join the pool, so later rounds build on earlier
    // changes instead of always starting from a seed.
    std::vector<Bytes> pool = seeds;
    // Seeds keep their slots for good; at most 256 mutants sit beyond them, and once full a new
    // one replaces a random earlier mutant.
    const size_t pool_cap = seeds.size() + 256;
    Rng rng(o.seed);
    Mutator mutator(rng, dict, o.max_len);
    long long done = 0;
    for (; o.runs < 0 || done < o.runs; ++done) {
        // The clock is read only when the low eight bits of done are zero, so a run may pass
        // -max_total_time by up to 255 inputs.
        if ((done & 255) == 0 && out_of_time()) break;
        Bytes input = pool[rng.below(pool.size())];
        mutator.mutate(input, pool);
        run_one(input, o.timeout);
        // About one mutant in sixteen is kept, and only after it ran without failing, since a
        // failure ends the process.
        if (rng.below(16) == 0) {
            if (pool.size() < pool_cap) pool.push_back(std::move(input));
            else pool[seeds.size() + rng.below(pool_cap - seeds.size())] = std::move(input);
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The seed is printed so a clean run can be repeated exactly with the same -seed.
    std::fprintf(stderr, "fuzz driver: %zu seed(s) and %lld mutation(s) ran clean in %.1f s (seed %llu)\n",
                 seeds.size(), done, secs, static_cast<unsigned long long>(o.seed));
    return 0;
}
