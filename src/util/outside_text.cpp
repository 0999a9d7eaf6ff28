#include "util/outside_text.h"

#include <algorithm>

namespace kv {

OutsideText::OutsideText(std::string_view window, std::size_t length, std::size_t bound) {
    length = std::max(length, window.size());
    if (length > 0) own().parts.push_back(Part{std::string(window), length, bound});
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
        copy->parts = body_->parts;
        copy->secret = body_->secret;
        body_ = std::move(copy);
    }
    // Whatever was shown of the text before this change no longer holds.
    body_->shown = Shown{};
    return *body_;
}

OutsideText& OutsideText::append(const OutsideText& more) {
    if (!more.body_ || more.body_->parts.empty()) return *this;
    // A text appended to itself: its parts are copied before they grow.
    const std::vector<Part> again = more.body_ == body_ ? more.body_->parts : std::vector<Part>{};
    const std::vector<Part>& add = more.body_ == body_ ? again : more.body_->parts;
    Body& b = own();
    b.parts.insert(b.parts.end(), add.begin(), add.end());
    if (more.body_->secret && !b.secret) b.secret = more.body_->secret;
    return *this;
}

OutsideText& OutsideText::hiding(std::string_view secret) {
    if (!secret.empty()) own().secret = std::string(secret);
    return *this;
}

bool OutsideText::empty() const { return length() == 0; }

std::size_t OutsideText::length() const {
    std::size_t n = 0;
    if (body_)
        for (const auto& p : body_->parts) n += p.length;
    return n;
}

bool OutsideText::is(std::string_view word) const {
    if (!body_ || body_->parts.empty()) return word.empty();
    if (body_->parts.size() != 1) return false;
    const Part& p = body_->parts.front();
    return p.length == p.window.size() && p.window == word;
}

const std::vector<OutsideText::Part>& OutsideText::parts(Key) const {
    static const std::vector<Part> none;
    return body_ ? body_->parts : none;
}

const std::optional<std::string>& OutsideText::secret(Key) const {
    static const std::optional<std::string> none;
    return body_ ? body_->secret : none;
}

OutsideText::Shown OutsideText::memo(Key) const {
    if (!body_) return {};
    std::lock_guard lk(body_->mu);
    return body_->shown;
}

void OutsideText::remember(Key, Shown shown) const {
    if (!body_) return;
    std::lock_guard lk(body_->mu);
    body_->shown = std::move(shown);
}

bool operator==(const OutsideText& a, const OutsideText& b) {
    if (a.body_ == b.body_) return true;
    static const std::vector<OutsideText::Part> none;
    const auto& pa = a.body_ ? a.body_->parts : none;
    const auto& pb = b.body_ ? b.body_->parts : none;
    // The same text as read, however it was put together and whatever it is
    // to hide besides the session's secrets.
    auto joined = [](const std::vector<OutsideText::Part>& parts) {
        std::string out;
        for (const auto& p : parts) out += p.window;
        return out;
    };
    return a.length() == b.length() && joined(pa) == joined(pb);
}

}  // namespace kv
