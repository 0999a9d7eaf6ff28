// Turns the byte stream of a terminal into key, mouse and paste events.
//
// A byte-level state machine that can be fed arbitrary chunks: a sequence
// split across reads decodes the same as one read whole. It has no clock of
// its own: the caller reports quiet time with tick(), which is how a lone
// Escape is told apart from the start of a sequence or from Alt+key.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "term/event.h"

namespace kv::term {

class Decoder {
public:
    // How long an unfinished escape sequence may sit without new bytes before
    // it is taken as typed keys (a lone ESC is then Esc).
    static constexpr std::chrono::milliseconds default_escape_timeout{50};

    // A bracketed paste longer than `paste_limit` bytes is not held: from the
    // moment it passes the limit its bytes are only counted, and it comes out
    // as a Paste with nothing but that count.
    explicit Decoder(std::size_t paste_limit, std::chrono::milliseconds escape_timeout = default_escape_timeout)
        : escape_timeout_(escape_timeout), paste_limit_(paste_limit) {}

    void feed(std::string_view bytes);

    // Reports that `elapsed` has passed since the last feed (or tick) with no
    // new bytes.
    void tick(std::chrono::milliseconds elapsed);

    // How much more quiet time would resolve the pending bytes; nullopt when
    // nothing waits on time (bytes of a bracketed paste wait for its end).
    std::optional<std::chrono::milliseconds> timeout() const;

    // Bytes of an unfinished paste held now: never more than the limit and
    // the start of an end marker, however long the paste goes on.
    size_t paste_held() const { return paste_.size() + paste_marker_.size(); }

    // The next decoded event, oldest first.
    std::optional<Event> next();
    bool has_events() const { return !events_.empty(); }

private:
    enum class State : std::uint8_t { Ground, Utf8, Escape, Csi, Ss3, String, X10, Paste };

    void step(unsigned char b, size_t& consumed);
    void ground(unsigned char b);
    void control_key(unsigned char b);
    void emit_key(Key k);
    void dispatch_csi(unsigned char final_byte);
    void dispatch_ss3(unsigned char final_byte);
    void mouse(std::uint32_t cb, std::uint32_t x, std::uint32_t y, bool sgr_release);
    void key_from_code(std::uint32_t code, std::uint32_t shifted, Modifiers mods);
    void reset_sequence();
    void resolve_on_timeout();
    size_t paste_bytes(std::string_view bytes);
    void take_paste_text(std::string_view text);
    void end_paste();

    std::chrono::milliseconds escape_timeout_;
    std::chrono::milliseconds idle_{0};
    State state_ = State::Ground;
    bool alt_ = false;          // an ESC prefix applies to the next key
    bool intro_only_ = false;   // only ESC and the introducer seen so far
    unsigned char intro_ = 0;   // '[', 'O', ']', 'P', ...
    bool string_esc_ = false;   // ESC seen inside a control string
    bool malformed_ = false;    // the sequence is swallowed but not decoded
    std::string params_;        // CSI/SS3 parameter bytes
    std::string intermediates_;
    std::string utf8_;          // a UTF-8 sequence being collected
    size_t utf8_need_ = 0;
    std::string x10_;           // the three bytes of an X10 mouse report
    // The paste so far while it fits the limit, and its length in bytes; the
    // bytes at the end of the last chunk that may begin the end marker wait
    // apart, so a marker split across reads never counts as text.
    size_t paste_limit_;
    std::string paste_;
    size_t paste_length_ = 0;
    bool paste_dropped_ = false;
    std::string paste_marker_;
    std::deque<Event> events_;
};

}  // namespace kv::term
