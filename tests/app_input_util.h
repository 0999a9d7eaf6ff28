// Small builders for the key, mouse and navigation tests of the update step.
#pragma once

#include "app/state.h"
#include "support/app_builder.h"

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace kv {

// Readable effects in test failures.
inline void PrintTo(const Effect& effect, std::ostream* os) {
    if (auto* h = effect.get<Effect::RunHealthTool>())
        *os << "RunHealthTool{job " << int(h->job) << ", db " << h->database << ", command "
            << h->command.value.index() << "}";
    else if (auto* s = effect.get<Effect::RunSql>())
        *os << "RunSql{db " << s->request.database << ", mode " << int(s->request.mode) << ", purpose "
            << int(s->request.purpose.kind) << " " << s->request.purpose.schema << "." << s->request.purpose.table
            << ", sql \"" << s->request.sql << "\"}";
    else if (auto* b = effect.get<Effect::RunBranchTool>())
        *os << "RunBranchTool{db " << b->database << ", request " << b->request.value.index() << "}";
    else if (auto* c = effect.get<Effect::CheckNewDatabase>())
        *os << "CheckNewDatabase{name " << c->candidate.name << ", source "
            << (c->candidate.source.is_env() ? "env " + c->candidate.source.env()->name
                                             : "url " + c->candidate.source.url()->url)
            << ", env_name " << c->candidate.env_name.value_or("-") << ", stage "
            << (c->candidate.stage ? int(*c->candidate.stage) : -1) << ", add " << c->candidate.add
            << ", submission " << c->candidate.submission << "}";
}

}  // namespace kv

namespace kvtest {

// An App with one plain database per name (env NAME_URL), the first one open.
inline kv::App app_with(std::initializer_list<std::string> names) { return AppBuilder().databases(names).build(); }

inline kv::Effect health(kv::HealthJob job, std::size_t database, std::string question = {}) {
    return kv::Effect::RunHealthTool{job, database, kv::health_job_command(job, std::move(question))};
}

inline kv::Effect sql(std::size_t database, kv::WriteMode mode, kv::db::DataPurpose purpose, std::string text) {
    return kv::Effect::RunSql{kv::db::QueryRequest{database, mode, std::move(purpose), std::move(text)}};
}

using Effects = std::vector<kv::Effect>;

inline constexpr kv::term::Modifiers ctrl{kv::term::Modifiers::Control};

}  // namespace kvtest
