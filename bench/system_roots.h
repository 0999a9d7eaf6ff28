// The system's own trust roots with the test CA added, so that the test
// server's certificate verifies against what a real installation trusts: as
// one bundle file (what libpq and psql are given), and on request as a copy of
// the system's certificate directory (every entry linked, bundle and hash
// links included) with the CA and its hash link added, as `openssl rehash`
// would. Removed when the value goes.
#pragma once

#include "support/temp_dir.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace kvbench {

class SystemRootsPlusCa {
public:
    explicit SystemRootsPlusCa(std::string ca_file) : ca_file_(std::move(ca_file)), dir_("kv-bench-roots") {
        std::string roots;
        for (const char* p : {"/etc/ssl/certs/ca-certificates.crt", "/usr/local/etc/ssl/cert.pem"}) {
            std::ifstream in(p, std::ios::binary);
            if (!in) continue;
            roots.assign(std::istreambuf_iterator<char>(in), {});
            break;
        }
        if (roots.empty()) throw std::runtime_error("no system certificate bundle found");
        std::ofstream(bundle(), std::ios::binary) << roots << "\n" << ca();
    }

    std::filesystem::path bundle() const { return dir_ / "roots.pem"; }

    // The certificate directory, made at the first call.
    std::filesystem::path directory() {
        const std::filesystem::path dir = dir_ / "certs";
        if (std::filesystem::exists(dir)) return dir;
        std::filesystem::create_directory(dir);
        for (const auto& e : std::filesystem::directory_iterator("/etc/ssl/certs"))
            std::filesystem::create_symlink(e.path(), dir / e.path().filename());
        std::ofstream(dir / "kavlin-test-ca.pem") << ca();
        std::string hash;
        FILE* h = ::popen(("openssl x509 -noout -subject_hash -in '" + ca_file_ + "'").c_str(), "r");
        char buf[32] = {};
        if (h && std::fgets(buf, sizeof buf, h)) hash = buf;
        if (h) ::pclose(h);
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
        if (hash.size() != 8) throw std::runtime_error("cannot hash the test CA's subject");
        int n = 0;
        while (std::filesystem::exists(dir / (hash + "." + std::to_string(n)))) ++n;
        std::filesystem::create_symlink("kavlin-test-ca.pem", dir / (hash + "." + std::to_string(n)));
        return dir;
    }

private:
    std::string ca() const {
        std::ifstream in(ca_file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string ca_file_;
    kvtest::TempDir dir_;
};

}  // namespace kvbench
