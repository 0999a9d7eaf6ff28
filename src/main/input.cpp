/*
 * Turns terminal input into main-loop events on a thread of its own. Each blocking read is
 * followed by draining whatever else the reader already decoded, and everything is converted and
 * merged into one batch before sending. Sends carry a weight, so the channel's backlog can pause
 * reading. InputThread owns the reader, the stop source and the failure slot that the thread body
 * uses by reference.
 */
#include "main/input.h"

#include "app/text_input.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace kv {

// Any alternative other than Key, Mouse or Resize is treated as a paste.
AppEvent to_app_event(term::Event event) {
    return std::visit(
        [](auto&& e) -> AppEvent {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, term::Key>) return AppEvent::Key{e};
            else if constexpr (std::is_same_v<E, term::Mouse>) return AppEvent::Mouse{e};
            else if constexpr (std::is_same_v<E, term::Resize>) return AppEvent::Resize{e.width, e.height};
            else return AppEvent::Paste{std::move(e.text), e.dropped};
        },
        std::move(event));
}

void add_to_batch(std::vector<AppEvent>& batch, term::Event event) {
    // Only a press that directly follows key events merges: presses a, b, c give Key{a}, then
    // Keys{a,b}, then Keys{a,b,c}; a press after a mouse event starts a new Key.
    if (const auto* press = std::get_if<term::Key>(&event); press && !batch.empty()) {
        if (auto* keys = batch.back().get<AppEvent::Keys>()) {
            keys->presses.push_back(*press);
            return;
        }
        if (const auto* key = batch.back().get<AppEvent::Key>()) {
            batch.back() = AppEvent::Keys{{key->press, *press}};
            return;
        }
    }
    batch.push_back(to_app_event(std::move(event)));
}

std::size_t input_weight(const AppEvent& event) {
    if (const auto* keys = event.get<AppEvent::Keys>()) return keys->presses.size();
    // An empty paste still weighs 1, so it too counts against the backlog.
    if (const auto* paste = event.get<AppEvent::Paste>()) return std::max<std::size_t>(paste->text.size(), 1);
    return 1;
}

void input_thread_main(term::InputReader& reader, Sender<AppEvent> events, std::optional<Error>& failure,
                       std::stop_token stop) {
    std::vector<AppEvent> batch;
    for (;;) {
        // A main loop far behind leaves the rest in the terminal's own
        // buffer, which holds it in order, instead of in this process.
        if (!events.wait_for_room(kInputBacklog, stop)) return;
        auto next = reader.read();
        if (!next) {
            failure = std::move(next.error());
            events.send(AppEvent::Quit{});
            return;
        }
        // An empty result, not an error, means the reader was stopped.
        if (!*next) return;  // stopped
        // Everything that one read brought goes out at once, so a burst of
        // keys reaches the main loop as a few events, not one per key.
        add_to_batch(batch, std::move(**next));
        while (auto more = reader.next_decoded()) add_to_batch(batch, std::move(*more));
        for (auto& event : batch) {
            const std::size_t weight = input_weight(event);
            if (!events.send(std::move(event), weight)) return;
        }
        batch.clear();
    }
}

Result<std::unique_ptr<InputThread>> InputThread::start(int fd, Sender<AppEvent> events) {
    auto reader = term::InputReader::open(fd, kPasteCap);
    if (!reader) return fail(std::move(reader.error()).context("failed to open the terminal input reader"));
    // The constructor is private, so make_unique cannot be used.
    std::unique_ptr<InputThread> self(new InputThread(std::move(*reader)));
    try {
        self->thread_ = std::thread(
            [t = self.get(), events = std::move(events)]() mutable {
                input_thread_main(t->reader_, std::move(events), t->failure_, t->stop_.get_token());
            });
    } catch (const std::system_error& e) {
        return fail(Error(e.what()).context("failed to spawn thread"));
    }
    return self;
}

void InputThread::stop() {
    // Not joinable once joined, so later calls return here.
    if (!thread_.joinable()) return;
    stop_.request_stop();
    // The stop request only wakes the wait for room; stopping the reader wakes a blocked read.
    reader_.stop();
    thread_.join();
}

}  // namespace kv
