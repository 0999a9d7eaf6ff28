// A private directory for one test, removed with all it holds when the value
// goes, whatever the test left in it.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace kvtest {

class TempDir {
public:
    // `prefix` names the directory, so a leftover one says which test made it.
    explicit TempDir(std::string_view prefix = "kavlin-test",
                     const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
        std::string tmpl = (parent / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("creating a temporary directory: " + std::string(std::strerror(errno)));
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace kvtest
