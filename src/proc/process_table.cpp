// The children not yet reaped, kept twice: a fixed table of lock-free slots
// that a fatal signal's handler and the watchdog can walk, and the registry of
// their states for everything that may lock. Ending them all, at exit or from a
// signal handler, starts here.
#include "proc/process_internal.h"

#include <algorithm>
#include <new>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#if defined(__FreeBSD__)
#include <sys/param.h>
#include <sys/procctl.h>
#endif

namespace kv::proc {

namespace detail {

std::atomic<Table*> g_table{nullptr};
std::atomic<bool> g_ending{false};
bool g_table_shared = false;

Table& table() {
    static Table* const t = [] {
        void* p = ::mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANON, -1, 0);
        Table* made;
        if (p != MAP_FAILED) {
            made = new (p) Table;
            g_table_shared = true;
        } else {
            made = new Table;
        }
        g_table.store(made, std::memory_order_release);
        return made;
    }();
    return *t;
}

pid_t slot_value(const ChildState& s) { return s.group ? -s.pid : s.pid; }

int claim_slot(pid_t value) {
    Table& t = table();
    static std::atomic<unsigned> hint{0};
    const unsigned start = hint.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < kSlots; ++i) {
        const std::size_t k = (start + i) % kSlots;
        pid_t expected = 0;
        if (t.slot[k].compare_exchange_strong(expected, value)) return static_cast<int>(k);
    }
    return -1;  // full: a fatal signal will not reach this one
}

bool release_slot(ChildState& s) {
    if (s.slot < 0) return true;
    pid_t expected = slot_value(s);
    if (!table().slot[s.slot].compare_exchange_strong(expected, 0)) return false;
    s.slot = -1;
    return true;
}

// Never destroyed: the reaper thread and atexit handlers may still use it
// while the program exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

std::shared_ptr<ChildState> find_live(pid_t pid) {
    auto& reg = registry();
    std::lock_guard lock(reg.m);
    for (const auto& s : reg.live)
        if (s->pid == pid) return s;
    return nullptr;
}

std::shared_mutex& spawn_gate() {
    static auto* gate = new std::shared_mutex;
    return *gate;
}

}  // namespace detail

using namespace detail;

void kill_all_children(std::chrono::milliseconds grace) {
    // What follows may end the watchdog too (FreeBSD ends every descendant):
    // one started now would only be ended in turn.
    g_ending.store(true);
    auto& reg = registry();
    std::vector<std::shared_ptr<ChildState>> left;
    {
        std::lock_guard lock(reg.m);
        left = reg.live;
    }
    for (auto& s : left) {
        std::lock_guard lock(s->m);
        kill_locked(*s);
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    std::vector<pollfd> fds;
    for (;;) {
        std::erase_if(left, [](const auto& s) { return reap_and_forget(s) != Reap::Running; });
        const auto now = std::chrono::steady_clock::now();
        if (left.empty() || now >= deadline) break;
        // Until one of them exits; without process descriptors, a moment at a time.
        fds.clear();
        for (const auto& s : left)
            if (s->pidfd >= 0) fds.push_back({s->pidfd, POLLIN, 0});
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (fds.size() < left.size()) wait = std::min(wait, std::chrono::milliseconds(5));
        ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    }
    if (g_adopting.load()) end_adopted(deadline);
}

void kill_all_now() noexcept {
    Table* t = g_table.load(std::memory_order_acquire);
    if (t) {
        for (auto& slot : t->slot) {
            const pid_t v = slot.exchange(kTaken);
            if (v != 0 && v != kTaken) ::kill(v, SIGKILL);
        }
    }
#if defined(__FreeBSD__)
    // One call, and the kernel finds every descendant, the adopted included.
    if (g_adopting.load()) {
        struct procctl_reaper_kill rk {};
        rk.rk_sig = SIGKILL;
        (void)::procctl(P_PID, ::getpid(), PROC_REAP_KILL, &rk);
    }
#endif
}

}  // namespace kv::proc
