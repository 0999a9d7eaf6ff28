// The one type every typed or pasted one-line text lives in: the command
// bar's line, the palette's filter, the prod confirmation and the Add
// Database dialog's fields (the SQL editor keeps its own text, with its
// own cap). It owns the cap, the refusal past it and how a line wider than
// its box is shown, so no input keeps rules of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

// Beyond any connection string or question, and small enough that showing
// an input (redacted anew for every frame) stays cheap.
inline constexpr std::size_t kTextInputCap = std::size_t(64) << 10;

// The longest paste worth holding while it arrives: what the largest input
// takes. A longer one is refused whole, so none of it need be kept.
inline constexpr std::size_t kPasteCap = kTextInputCap;

class TextInput {
public:
    TextInput() = default;
    // Set whole; a text past the cap leaves the input empty, as none of it
    // would be taken.
    explicit TextInput(std::string_view text) { (void)append(text); }

    // Appends `text` whole, or none of it when it would take the input past
    // the cap: a cut text would be a wrong connection string or question.
    [[nodiscard]] bool append(std::string_view text);
    // Removes the last character.
    void backspace();
    void clear() { text_.clear(); }

    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }

    // The refusal of a key or paste that was not taken, naming the input
    // ("the command line", "the field") and its cap (a whole number of KiB).
    static std::string refusal(std::string_view what, std::size_t cap = kTextInputCap);

    // `shown` (this input as drawn: redacted, say) fitted into `room`
    // characters. A longer line shows its end, where the cursor is, behind
    // "…": what was typed last stays in sight.
    static std::string fit_end(std::string shown, std::size_t room);

    friend bool operator==(const TextInput&, const TextInput&) = default;
    friend bool operator==(const TextInput& a, std::string_view b) { return a.text_ == b; }
    friend bool operator==(const TextInput& a, const std::string& b) { return a.text_ == b; }
    friend bool operator==(const TextInput& a, const char* b) { return a.text_ == b; }

private:
    std::string text_;
};

}  // namespace kv
