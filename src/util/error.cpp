/*
 * Builds, joins and prefixes message chains: context puts a new message in front, copying the
 * chain from an lvalue or inserting in place into an rvalue. os pairs a message with the C
 * library's text for an errno value.
 */
#include "util/error.h"

#include <cstring>

namespace kv {

const std::string& Error::what() const {
    // The static empty string lets a default-constructed Error return a reference that stays
    // valid.
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
}

std::string Error::full() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += chain_[i];
    }
    return out;
}

Error Error::context(std::string outer) const& {
    Error e(std::move(outer));
    e.chain_.insert(e.chain_.end(), chain_.begin(), chain_.end());
    return e;
}

Error Error::context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
}

Error& Error::caused_by(std::string cause) {
    chain_.push_back(std::move(cause));
    return *this;
}

std::string os_error_text(int err) {
    char buf[256];
    buf[0] = '\0';
    // strerror_r comes in two flavours; this overload set picks whichever the C
    // library provides (GNU returns a pointer, POSIX an int).
    struct Pick {
        // A POSIX strerror_r returns nonzero on failure, leaving buf unusable, so a fixed text is
        // used instead.
        static const char* get(int r, char* b) { return r == 0 ? b : "Unknown error"; }
        // GNU strerror_r may return a pointer to a static string rather than to buf, so that
        // pointer is used.
        static const char* get(const char* p, char*) { return p; }
    };
    const char* text = Pick::get(strerror_r(err, buf, sizeof buf), buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

Error Error::os(int err) { return Error(os_error_text(err)); }

Error Error::os(std::string context, int err) {
    Error e(std::move(context));
    e.chain_.push_back(os_error_text(err));
    return e;
}

}  // namespace kv
