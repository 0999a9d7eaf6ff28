// SSL_CERT_FILE naming something that is not a bundle: a FIFO nobody writes
// to, an endless device, a file far larger than any bundle. Loading the roots
// must come back at once with nothing from it.
#include "db/trust_store.h"
#include "support/bounded.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Roots = std::vector<std::vector<unsigned char>>;

// One section the reader takes for a certificate: the bytes 0, 0, 0.
const std::string kSection = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

class CertBundle : public testing::Test {
protected:

    // The roots with SSL_CERT_FILE set to `bundle`, loaded on a thread of their
    // own so that a read that blocks or never ends fails the test.
    std::optional<Roots> roots_from(const std::string& bundle) const {
        kv::db::TrustSources sources;
        sources.env = [bundle](std::string_view name) -> std::optional<std::string> {
            if (name == "SSL_CERT_FILE") return bundle;
            return std::nullopt;
        };
        return kvtest::within(kvtest::kHangBound, [sources] { return kv::db::load_trust_roots(sources); });
    }

    std::string path(std::string_view name) const { return (dir_ / name).string(); }
    kvtest::TempDir dir_{"kv-bundle"};
};

TEST_F(CertBundle, WhatIsNoBundleGivesNoRootsAtOnce) {
    std::ofstream(path("bundle.pem")) << kSection;
    auto roots = roots_from(path("bundle.pem"));
    ASSERT_TRUE(roots.has_value());
    EXPECT_EQ(roots->size(), 1u);

    // A real bundle grown past 64 MiB (sparse, so the test stays cheap).
    std::ofstream(path("huge.pem")) << kSection;
    fs::resize_file(path("huge.pem"), (std::uintmax_t(64) << 20) + 1);
    ASSERT_EQ(::mkfifo(path("fifo.pem").c_str(), 0600), 0);
    for (const std::string& bundle : {path("fifo.pem"), std::string("/dev/zero"), path("huge.pem")}) {
        roots = roots_from(bundle);
        if (!roots) {
            int writer = ::open(path("fifo.pem").c_str(), O_WRONLY | O_NONBLOCK);  // let a stuck load go
            if (writer >= 0) ::close(writer);
            FAIL() << bundle << ": no answer";
        }
        EXPECT_TRUE(roots->empty()) << bundle;
    }
}

}  // namespace
