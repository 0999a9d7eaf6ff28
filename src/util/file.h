// Reading a whole file that must be a regular one: a FIFO, a device or a
// directory named where a file belongs is refused at once instead of blocking
// the reader or filling its memory.
#pragma once

#include "util/error.h"

#include <cstddef>
#include <expected>
#include <string>

namespace kv {

struct FileReadError {
    enum class Kind {
        System,      // opening, examining or reading failed; `err` holds errno
        NotRegular,  // a directory (err EISDIR), FIFO, device or socket
        TooLarge,    // more than the allowed number of bytes
    };
    Kind kind = Kind::System;
    int err = 0;
    // The cause in words, without the path: the caller adds its own context.
    Error error;
};

// The whole content of the regular file at `path` (symbolic links followed),
// at most `max_bytes` of it. The file is opened without blocking, so a FIFO
// with no writer is refused rather than waited for.
std::expected<std::string, FileReadError> read_regular_file(const std::string& path, std::size_t max_bytes);

}  // namespace kv
