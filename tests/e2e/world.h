// What the end-to-end cases share besides the tmux driver: databases on the test
// clusters whose connection strings all carry the canary password, and the
// configuration texts built from them.
#pragma once

#include "e2e/harness.h"
#include "pg/fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <unistd.h>

namespace kvtest::e2e {

// A fresh role on the main cluster with the canary in its password.
inline kvtest::PgUser canary_user(const kvtest::PgCluster& pg = kvtest::cluster("main")) {
    static std::atomic<unsigned> n{0};
    return pg.create_user(kvtest::Auth::Scram, "e2e",
                          std::string(kCanary) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
}

// A connection string for a fresh canary role; `tag` goes into application_name,
// which is also what the fake health tool's routes look for.
inline std::string canary_url(std::string_view tag = "kv_e2e", const kvtest::PgCluster& pg = kvtest::cluster("main")) {
    return pg.url(canary_user(pg), "application_name=" + std::string(tag));
}

// The environment every case gives the program: the test CA, so TLS to the
// clusters is verified rather than falling back.
inline std::vector<std::pair<std::string, std::string>> pg_env() {
    return {{"SSL_CERT_FILE", kvtest::fixture().ca_file}};
}

// One [[databases]] table.
inline std::string database(std::string_view name, std::string_view env, std::string_view extra = "") {
    return "\n[[databases]]\nname = \"" + std::string(name) + "\"\nenv = \"" + std::string(env) + "\"\n" +
           std::string(extra);
}

// A configuration whose monitor checks once at start and then not for an hour.
inline std::string config_with(std::string_view databases, std::string_view ui = "") {
    return "version = 1\n[settings]\ninterval_seconds = 3600\n[ui]\n" + std::string(ui) + std::string(databases);
}

// Whether the SQL tab's grid shows a one-column result: `column` over `type`
// over `value`, each the whole text of its line (the editor's text, the
// header's age and the status line hold numbers and names too).
inline bool grid_shows(const Session& s, std::string_view column, std::string_view type, std::string_view value) {
    const std::string edge = "\xE2\x94\x82  ";  // the sidebar's border and the grid's margin
    auto at = s.find(edge + std::string(type));
    if (!at) return false;
    return s.row(at->second).ends_with(edge + std::string(type)) &&
           s.row(at->second - 1).ends_with(edge + std::string(column)) &&
           s.row(at->second + 1).ends_with(edge + std::string(value));
}

// Two databases on the main cluster, "shop" and "billing", each reached
// through a connection string that carries the canary password.
struct TwoDatabases : ::testing::Test {
    Scratch scratch;
    void SetUp() override {
        scratch.config(config_with(database("shop", "SHOP_URL") + database("billing", "BILLING_URL")));
    }
    Options options() {
        Options o = options_with(pg_env());
        o.env.push_back({"SHOP_URL", canary_url()});
        o.env.push_back({"BILLING_URL", canary_url()});
        return o;
    }
};

}  // namespace kvtest::e2e
