// Stand-in for the companion tools (built twice: as ruvok and as skivo).
//
// It is run through a link in a directory the test owns; that directory is
// where it reads its orders and writes what it saw:
//   <dir>/behaviour      optional lines "key=value" (values take \n, \\ and \xHH):
//                        stdout_fixture=NAME  stdout=TEXT  stderr=TEXT
//                        stdout_bytes=N  stderr_bytes=N  (filler, stderr first)
//                        stdout_file=PATH  (that file's bytes, however large)
//                        wait_for=NAME (until <dir>/NAME exists, at most 30 s)
//                        leave_child=SECONDS (a `sleep` left running, holding
//                        stdout and stderr; its pid goes into the record as child=)
//                        leave_session=SECONDS (a child that leaves the tool's
//                        group in a session of its own and sleeps there, with a
//                        `sleep` of its own; once both exist their pids go into
//                        the record as session_child= and session_grandchild=)
//                        close_pipes=1  sleep=SECONDS  signal=N  exit=N
//                        route.NEEDLE=FILE  (when DATABASE_URL contains NEEDLE, the
//                        orders come from <dir>/FILE instead: one tool, several databases)
//                        fixture_suffix=S  (the subcommand's own fixture is NAME-S.EXT)
//                        echo=TOKEN  (every TOKEN in what goes to stdout becomes
//                        echo_value=TEXT when given, else $DATABASE_URL: a tool
//                        that repeats the connection string everywhere)
//                        echo_password=TOKEN  echo_password_decoded=TOKEN  (every
//                        TOKEN becomes the password of that connection string, a
//                        URL, as written or percent-decoded: a tool that prints
//                        the bare password)
//   <dir>/record-<pid>   what it saw: argv, the three variables, stdin, pid, and
//                        the monotonic clock's nanoseconds at its start and its
//                        normal end (start_ns=, end_ns=), so runs can be checked
//                        for overlap
// Without a behaviour it prints the fixture of its subcommand and exits 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

std::string escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    return out;
}

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) { out += s[i]; continue; }
        char e = s[++i];
        if (e == 'n') out += '\n';
        else if (e == 'r') out += '\r';
        else if (e == 't') out += '\t';
        else if (e == 'x' && i + 2 < s.size() + 1) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += e;
    }
    return out;
}

void write_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string stdin_state() {
    struct stat st, null_st;
    if (::fstat(0, &st) != 0) return "closed";
    if (::stat("/dev/null", &null_st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null_st.st_rdev) return "devnull";
    if (S_ISFIFO(st.st_mode)) return "pipe";
    if (S_ISCHR(st.st_mode) && ::isatty(0)) return "tty";
    return "other";
}

long long monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string replace_all(std::string text, const std::string& token, const std::string& by) {
    if (token.empty()) return text;
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + by.size()))
        text.replace(at, token.size(), by);
    return text;
}

// The password of a URL's user information as written, or "" without one.
std::string url_password(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return "";
    std::string authority = url.substr(scheme + 3, url.find_first_of("/?", scheme + 3) - scheme - 3);
    auto at = authority.rfind('@');
    auto colon = authority.find(':');
    if (at == std::string::npos || colon == std::string::npos || colon > at) return "";
    return authority.substr(colon + 1, at - colon - 1);
}

std::string percent_decoded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string with_suffix(const std::string& fixture, const std::string& suffix) {
    auto dot = fixture.rfind('.');
    return fixture.substr(0, dot) + suffix + fixture.substr(dot);
}

std::string default_fixture(int argc, char** argv) {
    std::string tool = FAKE_TOOL;
    std::string sub = argc > 1 ? argv[1] : "";
    if (tool == "skivo") {
        std::string verb = argc > 2 ? argv[2] : "";
        if (sub == "branch" && verb == "list") return "skivo-branch-list.json";
        if (sub == "branch" && verb == "get") return "skivo-branch-get-envelope.json";
        return "";
    }
    if (sub == "inspect") return "ruvok-inspect.json";
    if (sub == "indexes") return "ruvok-indexes.json";
    if (sub == "why") return "ruvok-why.json";
    if (sub == "ask") return "ruvok-ask.txt";
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    std::string self = argv[0];
    auto slash = self.rfind('/');
    if (slash == std::string::npos) {
        std::fprintf(stderr, "%s: run me through a path inside the test's directory\n", FAKE_TOOL);
        return 70;
    }
    std::string dir = self.substr(0, slash);

    // Written whole under another name and then renamed, so a test that sees
    // the record never reads half of it.
    const std::string record = dir + "/record-" + std::to_string(::getpid());
    const std::string partial = dir + "/.record-" + std::to_string(::getpid()) + ".tmp";
    {
        std::ofstream rec(partial, std::ios::binary);
        rec << "pid=" << ::getpid() << "\n";
        rec << "start_ns=" << monotonic_ns() << "\n";
        rec << "argc=" << argc << "\n";
        for (int i = 1; i < argc; ++i) rec << "arg=" << escape(argv[i]) << "\n";
        for (const char* name : {"DATABASE_URL", "RUVOK_DATABASE_URL", "RUVOK_SSH_TUNNEL"}) {
            const char* v = std::getenv(name);
            if (v) rec << "env." << name << "=" << escape(v) << "\n";
            else rec << "unset." << name << "\n";
        }
        rec << "stdin=" << stdin_state() << "\n";
    }
    std::rename(partial.c_str(), record.c_str());

    auto read_orders = [&](const std::string& name) {
        std::map<std::string, std::string> orders;
        std::ifstream in(dir + "/" + name);
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq != std::string::npos) orders[line.substr(0, eq)] = unescape(line.substr(eq + 1));
        }
        return orders;
    };
    std::map<std::string, std::string> b = read_orders("behaviour");
    if (const char* url = std::getenv("DATABASE_URL")) {
        std::string routed;
        for (auto& [key, file] : b)
            if (routed.empty() && key.starts_with("route.") && std::strstr(url, key.c_str() + 6)) routed = file;
        if (!routed.empty()) b = read_orders(routed);
    }

    if (b.count("wait_for")) {
        std::string go = dir + "/" + b["wait_for"];
        for (int i = 0; i < 3000 && ::access(go.c_str(), F_OK) != 0; ++i) ::usleep(10000);
    }
    if (b.count("stderr_bytes")) write_all(2, std::string(std::stoul(b["stderr_bytes"]), 'e'));
    if (b.count("stdout_bytes")) write_all(1, std::string(std::stoul(b["stdout_bytes"]), 'o'));
    auto echoed = [&](std::string text) {
        if (!b.count("echo")) return text;
        const char* env_url = std::getenv("DATABASE_URL");
        const std::string url = b.count("echo_value") ? b["echo_value"] : env_url ? env_url : "";
        text = replace_all(std::move(text), b["echo"], url);
        if (b.count("echo_password")) text = replace_all(std::move(text), b["echo_password"], url_password(url));
        if (b.count("echo_password_decoded"))
            text = replace_all(std::move(text), b["echo_password_decoded"], percent_decoded(url_password(url)));
        return text;
    };
    if (b.count("stdout_file")) {
        std::ifstream in(b["stdout_file"], std::ios::binary);
        std::string chunk(1 << 20, '\0');
        while (in.read(chunk.data(), std::streamsize(chunk.size())) || in.gcount() > 0)
            write_all(1, chunk.substr(0, std::size_t(in.gcount())));
    } else if (b.count("stdout")) {
        write_all(1, echoed(b["stdout"]));
    } else if (!b.count("stdout_bytes")) {
        std::string fixture = b.count("stdout_fixture") ? b["stdout_fixture"] : default_fixture(argc, argv);
        if (!fixture.empty() && b.count("fixture_suffix")) fixture = with_suffix(fixture, b["fixture_suffix"]);
        if (!fixture.empty()) write_all(1, echoed(slurp(std::string(FAKE_FIXTURES) + "/" + fixture)));
    }
    if (b.count("stderr")) write_all(2, b["stderr"]);

    if (b.count("leave_child")) {
        std::string seconds = b["leave_child"];
        pid_t child = ::fork();
        if (child == 0) {
            ::execlp("sleep", "sleep", seconds.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::ofstream(record, std::ios::binary | std::ios::app) << "child=" << child << "\n";
    }
    if (b.count("leave_session")) {
        std::string seconds = b["leave_session"];
        int ready[2];
        if (::pipe(ready) != 0) return 71;
        pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            ::setsid();
            pid_t grandchild = ::fork();
            if (grandchild == 0) {
                ::close(ready[1]);
                ::execlp("sleep", "sleep", seconds.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            // Both are out of the tool's group by now.
            (void)!::write(ready[1], &grandchild, sizeof grandchild);
            ::close(ready[1]);
            ::execlp("sleep", "sleep", seconds.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        pid_t grandchild = 0;
        if (::read(ready[0], &grandchild, sizeof grandchild) != sizeof grandchild) return 72;
        ::close(ready[0]);
        std::ofstream(record, std::ios::binary | std::ios::app)
            << "session_child=" << child << "\nsession_grandchild=" << grandchild << "\n";
    }
    if (b.count("close_pipes")) {
        ::close(1);
        ::close(2);
    }
    if (b.count("sleep")) ::sleep(static_cast<unsigned>(std::stoul(b["sleep"])));
    if (b.count("signal")) {
        int sig = std::stoi(b["signal"]);
        std::signal(sig, SIG_DFL);
        ::kill(::getpid(), sig);
        ::pause();
    }
    std::ofstream(record, std::ios::binary | std::ios::app)
        << "end_ns=" << monotonic_ns() << "\n";
    return b.count("exit") ? std::stoi(b["exit"]) : 0;
}
