// Frame cost of the diffing renderer against ncurses doing the same updates
// on a 200 × 50 screen: time per frame and bytes written, both into files.
//
//   tui_bench [frames]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <algorithm>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <curses.h>

#include "term/sequences.h"
#include "tui/render.h"

using namespace kv::tui;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int W = 200, H = 50;

// The styles the frames use, in both libraries' terms.
struct Look {
    Style style;
    short fg, bg;  // curses colours, -1 for the default
    attr_t attrs;
};
const Look looks[] = {
    {Style{}, -1, -1, A_NORMAL},
    {Style{}.with_fg(Color::Red), COLOR_RED, -1, A_NORMAL},
    {Style{}.with_fg(Color::Green).add(Modifier::Bold), COLOR_GREEN, -1, A_BOLD},
    {Style{}.with_fg(Color::Yellow), COLOR_YELLOW, -1, A_NORMAL},
    {Style{}.with_fg(Color::Cyan).add(Modifier::Reversed), COLOR_CYAN, -1, A_REVERSE},
    {Style{}.with_fg(Color::DarkGray), 8, -1, A_NORMAL},
    {Style{}.with_fg(Color::Black).with_bg(Color::Yellow), COLOR_BLACK, COLOR_YELLOW, A_NORMAL},
    {Style{}.add(Modifier::Underlined), -1, -1, A_UNDERLINE},
};
constexpr int nlooks = int(sizeof looks / sizeof looks[0]);

struct Change {
    short x, y;
    char ch;
    unsigned char look;
};

struct Grid {
    std::vector<char> ch = std::vector<char>(W * H, ' ');
    std::vector<unsigned char> look = std::vector<unsigned char>(W * H, 0);
};

// Frames of changes touching `percent` of the cells, each to a new character
// or a new style, the same for both libraries.
std::vector<std::vector<Change>> make_frames(int frames, int percent, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Grid g;
    std::vector<int> order(W * H);
    for (int i = 0; i < W * H; ++i) order[i] = i;
    std::vector<std::vector<Change>> out;
    int count = W * H * percent / 100;
    for (int f = 0; f < frames; ++f) {
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<Change> changes;
        for (int k = 0; k < count; ++k) {
            int i = order[k];
            char c = g.ch[i];
            unsigned char l = g.look[i];
            // Text runs mostly keep their style; a fifth of changes restyle.
            if (rng() % 5 == 0) l = (l + 1 + rng() % (nlooks - 1)) % nlooks;
            else while (c == g.ch[i]) c = char('!' + rng() % 94);
            g.ch[i] = c;
            g.look[i] = l;
            changes.push_back(Change{short(i % W), short(i / W), c, l});
        }
        out.push_back(std::move(changes));
    }
    return out;
}

struct Result {
    double ns_per_frame;
    double bytes_per_frame;
};

// The program's way: every frame is drawn whole into a blank buffer, in runs
// of equal style, and the renderer writes the difference.
Result run_ours(const std::vector<std::vector<Change>>& frames, const char* path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Renderer r(Rect{0, 0, W, H});
    Grid g;
    std::string out, run;
    auto draw = [&] {
        Buffer& b = r.buffer();
        for (int y = 0; y < H; ++y) {
            int x = 0;
            while (x < W) {
                int start = x;
                unsigned char l = g.look[y * W + x];
                run.clear();
                while (x < W && g.look[y * W + x] == l) run += g.ch[y * W + x++];
                b.set_string(std::uint16_t(start), std::uint16_t(y), run, looks[l].style);
            }
        }
        out.clear();
        r.flush(out);
        (void)kv::term::write_all(fd, out);
    };
    draw();  // the first frame clears the screen; not counted
    std::size_t bytes = 0;
    auto t0 = clock_type::now();
    for (const auto& frame : frames) {
        for (const auto& c : frame) {
            g.ch[c.y * W + c.x] = c.ch;
            g.look[c.y * W + c.x] = c.look;
        }
        draw();
        bytes += out.size();
    }
    auto t1 = clock_type::now();
    ::close(fd);
    double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    return {ns / double(frames.size()), double(bytes) / double(frames.size())};
}

// ncurses at its best: only the changed cells are written to the window,
// and doupdate sends the difference.
Result run_ncurses(const std::vector<std::vector<Change>>& frames, const char* path) {
    FILE* out = std::fopen(path, "w");
    FILE* in = std::fopen("/dev/null", "r");
    SCREEN* screen = newterm("xterm-256color", out, in);
    if (!screen) {
        std::fprintf(stderr, "newterm failed\n");
        std::exit(1);
    }
    set_term(screen);
    typeahead(-1);
    resizeterm(H, W);
    start_color();
    use_default_colors();
    for (int i = 1; i < nlooks; ++i) init_pair(short(i), looks[i].fg, looks[i].bg);
    auto attr_of = [](unsigned char l) { return looks[l].attrs | (l ? COLOR_PAIR(l) : 0); };
    refresh();  // the first frame clears the screen; not counted
    std::fflush(out);
    long start = std::ftell(out);
    auto t0 = clock_type::now();
    for (const auto& frame : frames) {
        for (const auto& c : frame) mvaddch(c.y, c.x, chtype((unsigned char)c.ch) | attr_of(c.look));
        refresh();
    }
    std::fflush(out);
    auto t1 = clock_type::now();
    long bytes = std::ftell(out) - start;
    endwin();
    delscreen(screen);
    std::fclose(out);
    std::fclose(in);
    double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    return {ns / double(frames.size()), double(bytes) / double(frames.size())};
}

}  // namespace

int main(int argc, char** argv) {
    int frames = argc > 1 ? std::atoi(argv[1]) : 200;
    char ours_path[] = "/tmp/kavlin-tui-bench-ours-XXXXXX";
    char curses_path[] = "/tmp/kavlin-tui-bench-curses-XXXXXX";
    int a = mkstemp(ours_path), b = mkstemp(curses_path);
    if (a < 0 || b < 0) return 1;
    close(a);
    close(b);
    std::printf("%dx%d, %d frames per case\n", W, H, frames);
    std::printf("%-8s %14s %14s %8s %14s %14s %8s\n", "changed", "ours us/frame", "curses us/frame", "time", "ours B/frame",
                "curses B/frame", "bytes");
    for (int percent : {5, 50, 100}) {
        auto f = make_frames(frames, percent, 42u + unsigned(percent));
        Result ours = run_ours(f, ours_path);
        Result curses = run_ncurses(f, curses_path);
        std::printf("%6d %% %14.1f %14.1f %8.2f %14.0f %14.0f %8.2f\n", percent, ours.ns_per_frame / 1e3,
                    curses.ns_per_frame / 1e3, ours.ns_per_frame / curses.ns_per_frame, ours.bytes_per_frame,
                    curses.bytes_per_frame, ours.bytes_per_frame / curses.bytes_per_frame);
    }
    unlink(ours_path);
    unlink(curses_path);
    return 0;
}
