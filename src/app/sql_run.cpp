#include "app/sql_run.h"

#include "util/utf8.h"

#include <algorithm>

namespace kv {

namespace {

// The text with comments and quoted runs each replaced by one space.
std::string strip_comments_and_quotes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            const std::size_t end = s.find('\n', i + 2);
            if (end == std::string_view::npos) break;  // runs to the end: nothing in its place
            out += ' ';
            i = end + 1;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            const std::size_t end = s.find("*/", i + 2);
            out += ' ';
            i = end == std::string_view::npos ? s.size() : end + 2;
        } else if (c == '\'' || c == '"') {
            const std::size_t end = s.find(c, i + 1);
            out += ' ';
            i = end == std::string_view::npos ? s.size() : end + 1;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool blank(const Editor& editor) { return utf8::trim(editor.text()).empty(); }

}  // namespace

bool contains_write_verb(std::string_view sql) {
    // Lowering after stripping: a non-ASCII letter lowered to an ASCII one
    // (the Kelvin sign becomes "k") counts as that letter.
    const std::string text = utf8::lower(strip_comments_and_quotes(sql));
    std::size_t i = 0;
    while (i < text.size()) {
        if (!word_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && word_char(text[end])) ++end;
        const std::string_view word(text.data() + i, end - i);
        if (std::find(WRITE_VERBS.begin(), WRITE_VERBS.end(), word) != WRITE_VERBS.end()) return true;
        i = end;
    }
    return false;
}

std::vector<Effect> run_sql_now(App& app) {
    DatabaseState* db = app.open_database();
    if (!db) return {};
    db->confirm_input.reset();
    db->sql_busy = true;
    db->sql_error.reset();
    return {Effect::RunSql{db::QueryRequest{app.current, write_mode(db->profile),
                                            db::DataPurpose::sql_tab(), db->editor.text()}}};
}

std::vector<Effect> request_run_sql(App& app) {
    DatabaseState* db = app.open_database();
    if (!db || db->sql_busy || blank(db->editor)) return {};
    // Only the typed name may run a guarded statement: asking again while the
    // prompt is open changes nothing, and the name typed so far stays.
    if (db->confirm_input) return {};
    if (write_mode(db->profile) == WriteMode::AskFirst && contains_write_verb(db->editor.text())) {
        db->confirm_input.emplace();
        return {};
    }
    return run_sql_now(app);
}

}  // namespace kv
