// The file's text. The layout is fixed (key order, which keys are written,
// blank lines) so that the file reads the same after every save.
#include <cstdint>
#include <limits>

#include "config/config_file.h"
#include "util/utf8.h"

namespace kv {
namespace {

// Bytes that no TOML string may hold raw; a line feed is fine in the
// multi-line forms and a tab everywhere.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }

bool has_run(std::string_view s, char quote, size_t length) {
    return s.find(std::string(length, quote)) != std::string_view::npos;
}

void append_escaped(std::string& out, unsigned char c) {
    switch (c) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                static constexpr char hex[] = "0123456789ABCDEF";
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
    }
}

// The first of the five string forms that can hold the text.
std::string toml_string(std::string_view s) {
    bool dquote = false, squote = false, backslash = false, newline = false, control = false;
    for (unsigned char c : s) {
        dquote |= c == '"';
        squote |= c == '\'';
        backslash |= c == '\\';
        newline |= c == '\n';
        control |= is_control(c);
    }
    std::string out;
    if (!dquote && !backslash && !newline && !control) {
        out = "\"";
        for (char c : s) {
            if (c == '\t') out += "\\t";
            else out += c;
        }
        return out + "\"";
    }
    if (!squote && !newline && !control) return "'" + std::string(s) + "'";
    // A multi-line form whose text has a line break opens with one, which the
    // reader drops; it keeps the first line of the text where it belongs.
    std::string_view lead = newline ? "\n" : "";
    if (!control && !backslash && !has_run(s, '"', 3)) {
        // Quotes at the very end would run into the closing delimiter.
        size_t keep = s.size();
        while (keep > 0 && s[keep - 1] == '"') --keep;
        out = "\"\"\"" + std::string(lead) + std::string(s.substr(0, keep));
        for (size_t i = keep; i < s.size(); ++i) out += "\\\"";
        return out + "\"\"\"";
    }
    if (!control && !has_run(s, '\'', 3)) return "'''" + std::string(lead) + std::string(s) + "'''";
    out = newline ? "\"\"\"\n" : "\"";
    for (unsigned char c : s) {
        if (c == '\n' && newline) out += '\n';
        else append_escaped(out, c);
    }
    return out + (newline ? "\"\"\"" : "\"");
}

}  // namespace

Result<std::string> render_config(const Config& config) {
    std::string out;
    std::optional<Error> error;
    auto text = [&](std::string_view key, std::string_view value) {
        if (!utf8::valid(value) && !error) error = Error(std::string(key) + " is not valid UTF-8");
        out += key;
        out += " = ";
        out += toml_string(value);
        out += '\n';
    };
    auto integer = [&](std::string_view key, uint64_t value) {
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) && !error)
            error = Error(std::string(key) + " = " + std::to_string(value) + " is out of range for a TOML integer");
        out += key;
        out += " = ";
        out += std::to_string(value);
        out += '\n';
    };
    auto boolean = [&](std::string_view key, bool value) {
        out += key;
        out += value ? " = true\n" : " = false\n";
    };

    integer("version", config.version);
    if (config.databases.empty()) out += "databases = []\n";
    out += "\n[settings]\n";
    integer("interval_seconds", config.settings.interval_seconds);
    integer("max_concurrent_checks", config.settings.max_concurrent_checks);
    out += "\n[ui]\n";
    boolean("sidebar_detail", config.ui.sidebar_detail);
    boolean("bell", config.ui.bell);
    boolean("pointer", config.ui.pointer);
    for (const auto& db : config.databases) {
        out += "\n[[databases]]\n";
        text("name", db.name);
        text("env", db.env);
        if (db.stage) text("stage", serialize_stage(*db.stage));
        if (db.skivo_project) text("skivo_project", *db.skivo_project);
        if (db.writes) boolean("writes", true);
        if (db.ssh) text("ssh", *db.ssh);
    }
    if (error) return fail(std::move(*error));
    return out;
}

}  // namespace kv
