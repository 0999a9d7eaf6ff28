// The terminal input thread: blocking reads of the terminal, each decoded
// event forwarded to the main loop as an AppEvent.
#pragma once

#include "app/events.h"
#include "term/event.h"
#include "term/reader.h"
#include "util/channel.h"
#include "util/error.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace kv {

// The AppEvent of one terminal event.
AppEvent to_app_event(term::Event event);

// Appends the AppEvent of one terminal event to the events of one read,
// joining key presses that follow each other into one Keys event (a lone
// press stays a Key).
void add_to_batch(std::vector<AppEvent>& batch, term::Event event);

// How far behind the main loop may fall, in keys (and bytes of pastes), before
// the thread stops reading the terminal until it catches up: a key costs more
// as an event than as the byte the terminal holds it in.
inline constexpr std::size_t kInputBacklog = std::size_t(64) << 10;

// What an event counts against kInputBacklog: its keys, its paste's bytes, or one.
std::size_t input_weight(const AppEvent& event);

// The thread's whole body. Reads only while the events sent and not yet taken
// weigh less than kInputBacklog; the events of one read go out together all
// the same. Ends when the reader is stopped or `stop` asked for, when a send
// fails (the main loop is gone), or when the terminal cannot be read: then it
// records the error in `failure` and sends Quit, so a program whose terminal
// went away still ends.
void input_thread_main(term::InputReader& reader, Sender<AppEvent> events, std::optional<Error>& failure,
                       std::stop_token stop = {});

class InputThread {
public:
    // Opens the reader on `fd` and starts the thread.
    static Result<std::unique_ptr<InputThread>> start(int fd, Sender<AppEvent> events);

    InputThread(const InputThread&) = delete;
    InputThread& operator=(const InputThread&) = delete;
    ~InputThread() { stop(); }

    // Wakes the thread and waits for its end, so it never reads anything the
    // shell is meant to get after the program. Later calls do nothing.
    void stop();
    // The read error that ended the thread; meaningful once stop() returned.
    const std::optional<Error>& failure() const { return failure_; }

private:
    explicit InputThread(term::InputReader reader) : reader_(std::move(reader)) {}
    term::InputReader reader_;
    std::stop_source stop_;
    std::optional<Error> failure_;
    std::thread thread_;
};

}  // namespace kv
