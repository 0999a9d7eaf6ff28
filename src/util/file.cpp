#include "util/file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {
namespace {

std::unexpected<FileReadError> system_error(int err) {
    return std::unexpected(FileReadError{FileReadError::Kind::System, err, Error::os(err)});
}

std::string size_text(std::size_t bytes) {
    constexpr std::size_t mib = std::size_t(1) << 20;
    if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
    return std::to_string(bytes) + " bytes";
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::expected<std::string, FileReadError> read_regular_file(const std::string& path, std::size_t max_bytes) {
    // O_NONBLOCK keeps open() from waiting for a FIFO's writer; it is cleared
    // once the file is known to be regular, where it means nothing anyway.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return system_error(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return system_error(errno);
    if (S_ISDIR(st.st_mode))
        return std::unexpected(FileReadError{FileReadError::Kind::NotRegular, EISDIR, Error::os(EISDIR)});
    if (!S_ISREG(st.st_mode))
        return std::unexpected(FileReadError{FileReadError::Kind::NotRegular, 0, Error("not a regular file")});
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return system_error(errno);

    auto too_large = [&] {
        return std::unexpected(FileReadError{FileReadError::Kind::TooLarge, 0,
                                             Error("file is larger than " + size_text(max_bytes))});
    };
    // The size is only a hint: the file may grow while it is read, so the
    // reading itself stops one byte past the limit.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        std::size_t room = max_bytes - data.size();
        ssize_t n = ::read(fd.get(), buf, room >= sizeof buf ? sizeof buf : room + 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_error(errno);
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        if (data.size() > max_bytes) return too_large();
    }
    return data;
}

}  // namespace kv
