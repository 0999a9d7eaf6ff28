#include "util/outside_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

namespace kv {

OutsideText::OutsideText(std::string_view window, std::size_t length, std::size_t bound) {
    length = std::max(length, window.size());
    if (length > 0) {
        body_ = std::make_shared<Body>();
        body_->one = Part{std::string(window), length, bound};
    }
}

OutsideText OutsideText::read(std::string_view text, std::size_t bound) {
    const std::size_t window = bound == kNoBound ? text.size() : std::min(text.size(), outside_window(bound));
    return OutsideText(text.substr(0, window), text.size(), bound);
}

OutsideText::Body& OutsideText::own() {
    if (!body_) {
        body_ = std::make_shared<Body>();
    } else if (body_.use_count() > 1) {
        auto copy = std::make_shared<Body>();
        copy->one = body_->one;
        if (body_->extra) copy->extra = std::make_unique<Extra>(*body_->extra);
        body_ = std::move(copy);
    }
    // Whatever was shown of the text before this change no longer holds.
    body_->shown = Shown{};
    return *body_;
}

OutsideText& OutsideText::append(const OutsideText& more) {
    if (!more.body_ || more.body_->parts().empty()) return *this;
    // A text appended to itself: its parts are copied before they grow.
    const std::span<const Part> theirs = more.body_->parts();
    const std::vector<Part> add(theirs.begin(), theirs.end());
    const std::optional<std::string> their_secret = more.body_->extra ? more.body_->extra->secret : std::nullopt;
    Body& b = own();
    if (!b.extra) b.extra = std::make_unique<Extra>();
    if (b.extra->more.empty() && b.one.length > 0) b.extra->more.push_back(std::move(b.one));
    b.one = Part{};
    b.extra->more.insert(b.extra->more.end(), add.begin(), add.end());
    if (their_secret && !b.extra->secret) b.extra->secret = their_secret;
    return *this;
}

OutsideText& OutsideText::hiding(std::string_view secret) {
    if (secret.empty()) return *this;
    Body& b = own();
    if (!b.extra) b.extra = std::make_unique<Extra>();
    b.extra->secret = std::string(secret);
    return *this;
}

bool OutsideText::empty() const { return length() == 0; }

std::size_t OutsideText::length() const {
    std::size_t n = 0;
    if (body_)
        for (const auto& p : body_->parts()) n += p.length;
    return n;
}

bool OutsideText::is(std::string_view word) const {
    const std::span<const Part> parts = body_ ? body_->parts() : std::span<const Part>();
    if (parts.empty()) return word.empty();
    if (parts.size() != 1) return false;
    const Part& p = parts.front();
    return p.length == p.window.size() && p.window == word;
}

std::span<const OutsideText::Part> OutsideText::parts(Key) const {
    return body_ ? body_->parts() : std::span<const Part>();
}

const std::optional<std::string>& OutsideText::secret(Key) const {
    static const std::optional<std::string> none;
    return body_ && body_->extra ? body_->extra->secret : none;
}

namespace {

// The memo's locks: a lock per text would be most of a short text's size,
// and a memo is held only while it is copied.
std::mutex& memo_lock(const void* body) {
    static std::array<std::mutex, 64> locks;
    // Bodies are at least 16-byte aligned: the bits below say nothing.
    return locks[(reinterpret_cast<std::uintptr_t>(body) >> 4) % locks.size()];
}

}  // namespace

OutsideText::Shown OutsideText::memo(Key) const {
    if (!body_) return {};
    std::lock_guard lk(memo_lock(body_.get()));
    return body_->shown;
}

void OutsideText::remember(Key, Shown shown) const {
    if (!body_) return;
    std::lock_guard lk(memo_lock(body_.get()));
    body_->shown = std::move(shown);
}

bool operator==(const OutsideText& a, const OutsideText& b) {
    if (a.body_ == b.body_) return true;
    const auto pa = a.body_ ? a.body_->parts() : std::span<const OutsideText::Part>();
    const auto pb = b.body_ ? b.body_->parts() : std::span<const OutsideText::Part>();
    // Texts read in one piece, as a list's ids are compared, need no joining.
    if (pa.size() == 1 && pb.size() == 1) return pa[0].length == pb[0].length && pa[0].window == pb[0].window;
    // The same text as read, however it was put together and whatever it is
    // to hide besides the session's secrets.
    auto joined = [](std::span<const OutsideText::Part> parts) {
        std::string out;
        for (const auto& p : parts) out += p.window;
        return out;
    };
    return a.length() == b.length() && joined(pa) == joined(pb);
}

}  // namespace kv
