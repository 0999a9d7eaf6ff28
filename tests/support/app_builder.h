// Builds an App for screen and update-step tests: N databases with plain
// profiles, and a hook to set any field of the App or of one database.
//
//   kv::App app = kvtest::AppBuilder()
//       .databases({"alpha", "beta_prod", "gamma"})
//       .db(0, [&](kv::DatabaseState& d) { d.monitor = kv::MonitorState::Ok; })
//       .set([](kv::App& a) { a.focus = kv::Focus::Sidebar; })
//       .build();
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state.h"

namespace kvtest {

// A text from the health tool, as a report holds it.
inline kv::OutsideText text(std::string_view s) { return kv::OutsideText::read(s); }
inline std::vector<kv::OutsideKey> keys(std::initializer_list<std::string_view> words) {
    std::vector<kv::OutsideKey> out;
    for (const auto w : words) out.push_back(kv::OutsideKey::read(w));
    return out;
}

// A profile as the configuration file would give it: env NAME_URL in upper case.
inline kv::DatabaseProfile profile(std::string name, std::optional<kv::Stage> stage = std::nullopt) {
    kv::DatabaseProfile p;

    for (char c : name) p.env += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : (c == '-' || c == '/' ? '_' : c);
    p.env += "_URL";
    p.name = std::move(name);
    p.stage = stage;
    return p;
}

inline kv::Finding finding(std::string id, std::string severity, std::string title, bool suppressed = false) {
    kv::Finding f;
    f.id = kv::OutsideKey::read(id);
    f.severity = kv::OutsideKey::read(severity);
    f.title = kv::OutsideText::read(title);
    f.suppressed = suppressed;
    return f;
}

// An inspect report of a server with the given version number and findings.
inline kv::Context context(std::int64_t version_num = 160002, std::vector<kv::Finding> findings = {},
                           std::string version_text = "PostgreSQL 16.2") {
    kv::Context c;
    c.server.version_num = version_num;
    c.server.version_text = kv::OutsideText::read(version_text);
    c.server.provider = kv::OutsideText::read("unknown");
    c.findings = std::move(findings);
    return c;
}

inline kv::Branch branch(std::string name, std::string status = "ready", bool is_base = false,
                         std::optional<std::string> created_at = std::nullopt) {
    kv::Branch b;
    b.id = kv::OutsideText::read("br-" + name);
    b.name = kv::OutsideText::read(name);
    b.status = kv::OutsideText::read(status);
    b.is_base = is_base;
    if (created_at) b.created_at = kv::OutsideText::read(*created_at);
    b.postgres_version = kv::OutsideText::read("16");
    return b;
}

class AppBuilder {
public:
    // Appends one database per name, in order.
    AppBuilder& databases(std::initializer_list<std::string> names) {
        for (const auto& n : names) app_.databases.emplace_back(profile(n));
        return *this;
    }
    // Appends n databases named db0, db1, ...
    AppBuilder& databases(std::size_t n) {
        const std::size_t first = app_.databases.size();
        for (std::size_t i = 0; i < n; ++i) app_.databases.emplace_back(profile("db" + std::to_string(first + i)));
        return *this;
    }
    AppBuilder& database(kv::DatabaseProfile p) {
        app_.databases.emplace_back(std::move(p));
        return *this;
    }
    // Changes database i (which must exist).
    AppBuilder& db(std::size_t i, const std::function<void(kv::DatabaseState&)>& change) {
        change(app_.databases.at(i));
        return *this;
    }
    // Changes every database.
    AppBuilder& each(const std::function<void(std::size_t, kv::DatabaseState&)>& change) {
        for (std::size_t i = 0; i < app_.databases.size(); ++i) change(i, app_.databases[i]);
        return *this;
    }
    AppBuilder& current(std::size_t i) {
        app_.current = i;
        return *this;
    }
    // Changes any field of the App.
    AppBuilder& set(const std::function<void(kv::App&)>& change) {
        change(app_);
        return *this;
    }

    kv::App build() const { return app_; }

private:
    kv::App app_;
};

}  // namespace kvtest
