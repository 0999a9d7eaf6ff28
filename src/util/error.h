// The error value every fallible operation returns: a message plus the chain of
// causes beneath it, shown joined by ": ".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // The outermost message alone.
    const std::string& what() const;
    // Outermost message first, then each cause in turn.
    const std::vector<std::string>& chain() const { return chain_; }
    // The whole chain joined by ": " (the alternate "{:#}" form).
    std::string full() const;

    // A new error whose message is `outer` and whose causes are this error's chain.
    Error context(std::string outer) const&;
    Error context(std::string outer) &&;
    // Appends a cause beneath the innermost one.
    Error& caused_by(std::string cause);

    // "{strerror} (os error N)".
    static Error os(int err);
    // `context` over the OS error text, e.g. "reading {path}: No such file ... (os error 2)".
    static Error os(std::string context, int err);

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_;
};

// The system's text for an error number followed by " (os error N)".
std::string os_error_text(int err);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace kv
