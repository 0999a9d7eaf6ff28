// The terminal input thread: blocking reads of the terminal, each decoded
// event forwarded to the main loop as an AppEvent.
#pragma once

#include "app/events.h"
#include "term/event.h"
#include "term/reader.h"
#include "util/channel.h"
#include "util/error.h"

#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kv {

// The AppEvent of one terminal event.
AppEvent to_app_event(term::Event event);

// Appends the AppEvent of one terminal event to the events of one read,
// joining key presses that follow each other into one Keys event (a lone
// press stays a Key).
void add_to_batch(std::vector<AppEvent>& batch, term::Event event);

// The thread's whole body. Ends when the reader is stopped, when a send fails
// (the main loop is gone), or when the terminal cannot be read: then it
// records the error in `failure` and sends Quit, so a program whose terminal
// went away still ends.
void input_thread_main(term::InputReader& reader, Sender<AppEvent> events, std::optional<Error>& failure);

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
    std::optional<Error> failure_;
    std::thread thread_;
};

}  // namespace kv
