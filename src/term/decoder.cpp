#include "term/decoder.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "util/utf8.h"

namespace kv::term {
namespace {

constexpr std::string_view paste_end = "\x1b[201~";
// Parameter strings longer than this belong to nothing we decode; the
// sequence is still swallowed whole.
constexpr size_t max_params = 64;

struct Param {
    std::uint32_t value = 0;
    std::uint32_t sub = 0;  // first sub-parameter after ':', 0 when absent
    bool present = false;
    bool has_sub = false;
};

std::uint32_t saturating_number(std::string_view digits) {
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + std::uint64_t(c - '0');
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
    }
    return std::uint32_t(v);
}

// Splits "1;5:3;2" into parameters with their first sub-parameter.
std::vector<Param> parse_params(std::string_view s) {
    std::vector<Param> out;
    if (s.empty()) return out;
    size_t start = 0;
    while (true) {
        size_t end = s.find(';', start);
        std::string_view field = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        Param p;
        size_t colon = field.find(':');
        std::string_view main = field.substr(0, colon);
        p.present = !main.empty();
        p.value = saturating_number(main);
        if (colon != std::string_view::npos) {
            std::string_view rest = field.substr(colon + 1);
            std::string_view sub = rest.substr(0, rest.find(':'));
            p.has_sub = !sub.empty();
            p.sub = saturating_number(sub);
        }
        out.push_back(p);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// xterm's modifier parameter: 1 + a bit set of Shift 1, Alt 2, Control 4,
// Super 8, Hyper 16, Meta 32 (Caps Lock and Num Lock above are ignored).
Modifiers modifiers_from(std::uint32_t param) {
    if (param <= 1) return {};
    return Modifiers(std::uint8_t((param - 1) & 0x3f));
}

// Key repeat (2) and release (3) reports come only from terminals asked for
// enhanced keyboard reporting; they are never forwarded as presses.
bool is_repeat_or_release(const std::vector<Param>& ps, size_t modifier_index) {
    return ps.size() > modifier_index && ps[modifier_index].has_sub && ps[modifier_index].sub >= 2;
}

std::uint16_t cell_coordinate(std::uint32_t one_based) {
    if (one_based == 0) return 0;
    return std::uint16_t(std::min<std::uint32_t>(one_based - 1, 0xffff));
}

bool is_scalar(std::uint32_t c) { return c <= 0x10ffff && (c < 0xd800 || c > 0xdfff); }

// The final bytes CSI and SS3 forms share: cursor keys, Home/End, keypad 5 and F1-F4.
std::optional<Key> cursor_or_pf_key(unsigned char final_byte, Modifiers mods) {
    switch (final_byte) {
    case 'A': return Key::of(KeyCode::Up, mods);
    case 'B': return Key::of(KeyCode::Down, mods);
    case 'C': return Key::of(KeyCode::Right, mods);
    case 'D': return Key::of(KeyCode::Left, mods);
    case 'H': return Key::of(KeyCode::Home, mods);
    case 'F': return Key::of(KeyCode::End, mods);
    case 'E': return Key::of(KeyCode::KeypadBegin, mods);
    case 'P': return Key::function(1, mods);
    case 'Q': return Key::function(2, mods);
    case 'R': return Key::function(3, mods);
    case 'S': return Key::function(4, mods);
    default: return std::nullopt;
    }
}

}  // namespace

void Decoder::feed(std::string_view bytes) {
    if (bytes.empty()) return;
    idle_ = std::chrono::milliseconds(0);
    size_t i = 0;
    while (i < bytes.size()) {
        if (state_ == State::Paste) {
            // Bulk path: a paste can be megabytes.
            i += paste_bytes(bytes.substr(i));
            continue;
        }
        size_t consumed = 1;
        step(static_cast<unsigned char>(bytes[i]), consumed);
        i += consumed;
    }
}

// Takes bytes of a paste up to and including its end marker; returns how many.
size_t Decoder::paste_bytes(std::string_view bytes) {
    if (!paste_marker_.empty()) {
        // The last chunk ended with the start of the marker: this one finishes
        // it, extends it, or shows it was text after all.
        const std::string_view wanted = paste_end.substr(paste_marker_.size());
        const size_t n = std::min(wanted.size(), bytes.size());
        if (bytes.substr(0, n) == wanted.substr(0, n)) {
            if (n < wanted.size()) {
                paste_marker_.append(bytes.substr(0, n));
                return n;
            }
            paste_marker_.clear();
            end_paste();
            return n;
        }
        // Only its first byte can start the marker, so none of it does now.
        take_paste_text(paste_marker_);
        paste_marker_.clear();
    }
    if (const size_t at = bytes.find(paste_end); at != std::string_view::npos) {
        take_paste_text(bytes.substr(0, at));
        end_paste();
        return at + paste_end.size();
    }
    // The chunk may end with the marker's first bytes.
    size_t held = std::min(bytes.size(), paste_end.size() - 1);
    while (held > 0 && !paste_end.starts_with(bytes.substr(bytes.size() - held))) --held;
    take_paste_text(bytes.substr(0, bytes.size() - held));
    paste_marker_.assign(bytes.substr(bytes.size() - held));
    return bytes.size();
}

void Decoder::take_paste_text(std::string_view text) {
    paste_length_ += text.size();
    if (paste_dropped_) return;
    if (paste_length_ > paste_limit_) {
        // Nothing could take it: give its memory back now, not at its end.
        paste_dropped_ = true;
        std::string().swap(paste_);
        return;
    }
    paste_.append(text);
}

void Decoder::end_paste() {
    if (paste_dropped_) events_.push_back(Paste{{}, paste_length_});
    else events_.push_back(Paste{utf8::lossy(paste_)});
    std::string().swap(paste_);
    paste_length_ = 0;
    paste_dropped_ = false;
    state_ = State::Ground;
}

void Decoder::reset_sequence() {
    state_ = State::Ground;
    intro_only_ = false;
    string_esc_ = false;
    malformed_ = false;
    params_.clear();
    intermediates_.clear();
    x10_.clear();
}

// One byte in the current state. `consumed` stays 1 unless the byte must be
// looked at again in the new state (then it is set to 0).
void Decoder::step(unsigned char b, size_t& consumed) {
    switch (state_) {
    case State::Ground:
        ground(b);
        return;

    case State::Utf8: {
        bool ok = (b & 0xc0) == 0x80;
        if (ok && utf8_.size() == 1) {
            // The second byte's range rules out overlongs and surrogates.
            unsigned char lead = static_cast<unsigned char>(utf8_[0]);
            unsigned char lo = 0x80, hi = 0xbf;
            if (lead == 0xe0) lo = 0xa0;
            if (lead == 0xed) hi = 0x9f;
            if (lead == 0xf0) lo = 0x90;
            if (lead == 0xf4) hi = 0x8f;
            ok = b >= lo && b <= hi;
        }
        if (!ok) {
            // Invalid bytes are dropped; the interrupting byte starts afresh.
            utf8_.clear();
            alt_ = false;
            state_ = State::Ground;
            consumed = 0;
            return;
        }
        utf8_ += char(b);
        if (utf8_.size() == utf8_need_) {
            size_t pos = 0;
            auto c = utf8::decode(utf8_, pos);
            utf8_.clear();
            state_ = State::Ground;
            if (c) emit_key(Key::character(*c));
            else alt_ = false;
        }
        return;
    }

    case State::Escape:
        switch (b) {
        case '[': state_ = State::Csi; intro_ = b; intro_only_ = true; return;
        case 'O': state_ = State::Ss3; intro_ = b; intro_only_ = true; return;
        case ']': case 'P': case '_': case '^': case 'X':
            state_ = State::String; intro_ = b; intro_only_ = true; string_esc_ = false; return;
        case 0x1b:
            // ESC ESC: the first one was a lone Escape; the second may start
            // a sequence.
            emit_key(Key::of(KeyCode::Esc));
            return;
        default:
            alt_ = true;
            state_ = State::Ground;
            consumed = 0;
            return;
        }

    case State::Csi:
        intro_only_ = false;
        if (b >= 0x40 && b <= 0x7e) {
            dispatch_csi(b);
            return;
        }
        if (b >= 0x30 && b <= 0x3f) {
            if (!intermediates_.empty()) malformed_ = true;
            if (params_.size() < max_params) params_ += char(b);
            else malformed_ = true;
            return;
        }
        if (b >= 0x20 && b <= 0x2f) {
            if (intermediates_.size() < 4) intermediates_ += char(b);
            else malformed_ = true;
            return;
        }
        if (b == 0x7f) return;  // ignored inside a sequence, as a terminal does
        reset_sequence();
        if (b == 0x18 || b == 0x1a) return;  // CAN and SUB cancel the sequence
        if (b == 0x1b) { state_ = State::Escape; return; }
        consumed = 0;  // anything else ends the broken sequence and counts on its own
        return;

    case State::Ss3:
        intro_only_ = false;
        if (b >= 0x40 && b <= 0x7e) {
            dispatch_ss3(b);
            return;
        }
        if (b >= 0x30 && b <= 0x3f) {
            if (params_.size() < max_params) params_ += char(b);
            else malformed_ = true;
            return;
        }
        reset_sequence();
        if (b == 0x18 || b == 0x1a) return;
        if (b == 0x1b) { state_ = State::Escape; return; }
        consumed = 0;
        return;

    case State::String:
        // OSC, DCS, APC, PM and SOS strings carry nothing the program reads;
        // they are swallowed up to their terminator.
        intro_only_ = false;
        if (string_esc_) {
            string_esc_ = false;
            reset_sequence();
            if (b == '\\') return;
            state_ = State::Escape;  // a new sequence interrupts the string
            consumed = 0;
            return;
        }
        if (b == 0x1b) { string_esc_ = true; return; }
        if (b == 0x07 && intro_ == ']') { reset_sequence(); return; }
        if (b == 0x18 || b == 0x1a) { reset_sequence(); return; }
        return;

    case State::X10:
        x10_ += char(b);
        if (x10_.size() == 3) {
            auto byte = [&](size_t k) { return std::uint32_t(static_cast<unsigned char>(x10_[k])); };
            std::uint32_t cb = byte(0), x = byte(1), y = byte(2);
            reset_sequence();
            if (cb >= 32) mouse(cb - 32, x >= 32 ? x - 32 : 0, y >= 32 ? y - 32 : 0, false);
        }
        return;

    case State::Paste:
        return;  // handled in bulk by feed()
    }
}

void Decoder::ground(unsigned char b) {
    if (b == 0x1b) {
        state_ = State::Escape;
        return;
    }
    if (b < 0x20 || b == 0x7f) {
        control_key(b);
        return;
    }
    if (b < 0x80) {
        emit_key(Key::character(b));
        return;
    }
    size_t need = 0;
    if (b >= 0xc2 && b <= 0xdf) need = 2;
    else if (b >= 0xe0 && b <= 0xef) need = 3;
    else if (b >= 0xf0 && b <= 0xf4) need = 4;
    if (need == 0) {
        alt_ = false;  // not a lead byte: dropped
        return;
    }
    utf8_.assign(1, char(b));
    utf8_need_ = need;
    state_ = State::Utf8;
}

void Decoder::control_key(unsigned char b) {
    switch (b) {
    case 0x00: emit_key(Key::of(KeyCode::Null)); return;
    case 0x08: case 0x7f: emit_key(Key::of(KeyCode::Backspace)); return;
    case 0x09: emit_key(Key::of(KeyCode::Tab)); return;
    case 0x0a: case 0x0d: emit_key(Key::of(KeyCode::Enter)); return;
    case 0x1c: emit_key(Key::character('\\', Modifiers::Control)); return;
    case 0x1d: emit_key(Key::character(']', Modifiers::Control)); return;
    case 0x1e: emit_key(Key::character('^', Modifiers::Control)); return;
    case 0x1f: emit_key(Key::character('_', Modifiers::Control)); return;
    default: emit_key(Key::character(char32_t('a' + b - 1), Modifiers::Control)); return;
    }
}

void Decoder::emit_key(Key k) {
    if (alt_) k.mods = k.mods | Modifiers::Alt;
    alt_ = false;
    events_.push_back(k);
}

void Decoder::key_from_code(std::uint32_t code, std::uint32_t shifted, Modifiers mods) {
    switch (code) {
    case 9:
        emit_key(mods.has(Modifiers::Shift) ? Key::of(KeyCode::BackTab, mods) : Key::of(KeyCode::Tab, mods));
        return;
    case 13: emit_key(Key::of(KeyCode::Enter, mods)); return;
    case 27: emit_key(Key::of(KeyCode::Esc, mods)); return;
    case 8: case 127: emit_key(Key::of(KeyCode::Backspace, mods)); return;
    default: break;
    }
    if (code < 0x20) {
        // A control character reported by code: decode it as its byte would
        // be, keeping the reported modifiers.
        size_t before = events_.size();
        control_key(static_cast<unsigned char>(code));
        if (events_.size() > before) {
            Key& k = std::get<Key>(events_.back());
            k.mods = k.mods | mods;
        }
        return;
    }
    char32_t c = char32_t(code);
    if (mods.has(Modifiers::Shift)) {
        // Keys arrive already shifted: the shifted form when the terminal
        // names it, else the upper-case ASCII letter.
        if (shifted != 0 && is_scalar(shifted)) c = char32_t(shifted);
        else if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
    }
    if (!is_scalar(std::uint32_t(c))) return;
    emit_key(Key::character(c, mods));
}

void Decoder::dispatch_csi(unsigned char final_byte) {
    std::string params = std::move(params_);
    std::string inter = std::move(intermediates_);
    bool malformed = malformed_;
    reset_sequence();
    alt_ = false;
    if (malformed || !inter.empty()) return;

    char priv = 0;
    std::string_view body = params;
    if (!body.empty() && body[0] >= 0x3c && body[0] <= 0x3f) {
        priv = body[0];
        body.remove_prefix(1);
    }

    if (priv == 0 && params.empty() && final_byte == 'M') {
        state_ = State::X10;
        return;
    }
    auto ps = parse_params(body);
    auto param = [&](size_t i, std::uint32_t def) { return i < ps.size() && ps[i].present ? ps[i].value : def; };

    if (priv == '<') {
        if ((final_byte == 'M' || final_byte == 'm') && ps.size() == 3)
            mouse(param(0, 0), param(1, 1), param(2, 1), final_byte == 'm');
        return;
    }
    if (priv != 0) return;  // device replies and other private sequences

    if (final_byte == '~') {
        std::uint32_t n = param(0, 0);
        if (n == 200) {
            state_ = State::Paste;
            return;
        }
        if (n == 27) {  // modifyOtherKeys: CSI 27 ; mods ; code ~
            if (ps.size() >= 3 && !is_repeat_or_release(ps, 1))
                key_from_code(param(2, 0), 0, modifiers_from(param(1, 1)));
            return;
        }
        if (is_repeat_or_release(ps, 1)) return;
        Modifiers mods = modifiers_from(param(1, 1));
        switch (n) {
        case 1: case 7: emit_key(Key::of(KeyCode::Home, mods)); return;
        case 2: emit_key(Key::of(KeyCode::Insert, mods)); return;
        case 3: emit_key(Key::of(KeyCode::Delete, mods)); return;
        case 4: case 8: emit_key(Key::of(KeyCode::End, mods)); return;
        case 5: emit_key(Key::of(KeyCode::PageUp, mods)); return;
        case 6: emit_key(Key::of(KeyCode::PageDown, mods)); return;
        case 11: case 12: case 13: case 14: case 15: emit_key(Key::function(std::uint8_t(n - 10), mods)); return;
        case 17: case 18: case 19: case 20: case 21: emit_key(Key::function(std::uint8_t(n - 11), mods)); return;
        case 23: case 24: emit_key(Key::function(std::uint8_t(n - 12), mods)); return;
        default: return;
        }
    }
    if (final_byte == 'u') {
        if (ps.empty() || is_repeat_or_release(ps, 1)) return;
        key_from_code(ps[0].value, ps[0].has_sub ? ps[0].sub : 0, modifiers_from(param(1, 1)));
        return;
    }
    if (final_byte == 'M') {  // urxvt: CSI Cb ; Cx ; Cy M, Cb offset by 32
        if (ps.size() == 3 && param(0, 0) >= 32) mouse(param(0, 0) - 32, param(1, 1), param(2, 1), false);
        return;
    }
    if ((final_byte == 'I' || final_byte == 'O') && ps.empty()) return;  // focus in / out

    // Cursor keys and F1-F4 take their modifiers as "1;m"; any other first
    // parameter makes it something else (a cursor position report for R).
    if (!ps.empty() && param(0, 1) != 1) return;
    if (is_repeat_or_release(ps, 1)) return;
    Modifiers mods = modifiers_from(param(1, 1));
    if (final_byte == 'Z') {
        emit_key(Key::of(KeyCode::BackTab, mods | Modifiers::Shift));
        return;
    }
    if (auto key = cursor_or_pf_key(final_byte, mods)) emit_key(*key);
}

void Decoder::dispatch_ss3(unsigned char final_byte) {
    std::string params = std::move(params_);
    bool malformed = malformed_;
    reset_sequence();
    alt_ = false;
    if (malformed) return;
    // Some terminals put a bare modifier digit between SS3 and the final.
    Modifiers mods = modifiers_from(saturating_number(params));
    if (auto key = cursor_or_pf_key(final_byte, mods)) emit_key(*key);
}

void Decoder::mouse(std::uint32_t cb, std::uint32_t x, std::uint32_t y, bool sgr_release) {
    Mouse m;
    m.column = cell_coordinate(x);
    m.row = cell_coordinate(y);
    std::uint8_t mods = 0;
    if (cb & 4) mods |= Modifiers::Shift;
    if (cb & 8) mods |= Modifiers::Alt;
    if (cb & 16) mods |= Modifiers::Control;
    m.mods = Modifiers(mods);
    std::uint32_t low = cb & 3;
    if (cb & 128) return;  // buttons 8 to 11: nothing the program knows
    if (cb & 64) {
        if (sgr_release) return;
        static constexpr MouseKind wheel[] = {MouseKind::WheelUp, MouseKind::WheelDown, MouseKind::WheelLeft,
                                              MouseKind::WheelRight};
        m.kind = wheel[low];
        events_.push_back(m);
        return;
    }
    static constexpr MouseButton buttons[] = {MouseButton::Left, MouseButton::Middle, MouseButton::Right,
                                              MouseButton::Left};
    m.button = buttons[low];
    if (cb & 32) m.kind = low == 3 ? MouseKind::Move : MouseKind::Drag;
    else if (sgr_release || low == 3) m.kind = MouseKind::Release;
    else m.kind = MouseKind::Press;
    events_.push_back(m);
}

void Decoder::resolve_on_timeout() {
    switch (state_) {
    case State::Escape:
        state_ = State::Ground;
        emit_key(Key::of(KeyCode::Esc));
        return;
    case State::Csi:
    case State::Ss3:
    case State::String:
        if (intro_only_) {
            // ESC and one printable byte, then silence: that was Alt+key.
            char32_t c = intro_;
            reset_sequence();
            alt_ = true;
            emit_key(Key::character(c));
            return;
        }
        reset_sequence();  // an unfinished sequence is dropped, not typed
        alt_ = false;
        return;
    case State::X10:
    case State::Utf8:
        reset_sequence();
        utf8_.clear();
        alt_ = false;
        return;
    case State::Ground:
    case State::Paste:
        return;
    }
}

void Decoder::tick(std::chrono::milliseconds elapsed) {
    if (!timeout()) return;
    idle_ += elapsed;
    if (idle_ >= escape_timeout_) {
        idle_ = std::chrono::milliseconds(0);
        resolve_on_timeout();
    }
}

std::optional<std::chrono::milliseconds> Decoder::timeout() const {
    if (state_ == State::Ground || state_ == State::Paste) return std::nullopt;
    return std::max(escape_timeout_ - idle_, std::chrono::milliseconds(0));
}

std::optional<Event> Decoder::next() {
    if (events_.empty()) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

}  // namespace kv::term
