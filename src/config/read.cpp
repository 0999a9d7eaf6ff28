// Turns the text of the configuration file into a Config. toml++ sorts table
// keys, so every fault is collected with its source position and the one that
// comes first in the file is reported, as a reader going through the file
// from the top would report it.
#include <toml++/toml.h>

#include <charconv>
#include <expected>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>

#include "config/config_file.h"
#include "config/toml_limits.h"
#include "util/utf8.h"

namespace kv {
namespace {

// The defaulted comparison orders by line, then by column; the zero position sorts before every
// real one.
struct Pos {
    uint32_t line = 0;
    uint32_t column = 0;
    friend auto operator<=>(const Pos&, const Pos&) = default;
};

// A zero line means the position is unknown, and reader_text then prints only the message.
Pos pos_of(const toml::source_position& p) { return Pos{p.line, p.column}; }

struct Fault {
    // Usually the node's begin; for a missing field it is the node's last inner position.
    Pos order;  // where a top-down reader would notice it
    Pos begin, end;
    std::string message;
};

std::string rust_debug_string(std::string_view s) {
    std::string out = "\"";
    for (char32_t c : utf8::chars(s)) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
                    char buf[16];
                    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(c), 16);
                    out += "\\u{";
                    out.append(buf, r.ptr);
                    out += "}";
                } else {
                    utf8::append(out, c);
                }
        }
    }
    out += '"';
    return out;
}

// Fixed notation writes every integer digit with no exponent, which fits in 512 bytes even near
// the double's maximum; a whole number gains ".0", so 3 gives "3.0".
std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string out(buf, r.ptr);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

// How a value that has the wrong shape is described in a message.
std::string describe(const toml::node& node) {
    switch (node.type()) {
        // The double dereference takes the stored value out of the typed value node.
        case toml::node_type::string: return "string " + rust_debug_string(**node.as_string());
        case toml::node_type::integer: return "integer `" + std::to_string(**node.as_integer()) + "`";
        case toml::node_type::floating_point: return "floating point `" + float_text(**node.as_floating_point()) + "`";
        case toml::node_type::boolean: return std::string("boolean `") + (**node.as_boolean() ? "true" : "false") + "`";
        case toml::node_type::array: return "sequence";
        case toml::node_type::table: return "map";
        // The remaining node types are the date, time and date-time kinds, printed with toml++'s
        // stream operators.
        default: {
            std::ostringstream os;
            if (auto* d = node.as_date()) os << **d;
            else if (auto* t = node.as_time()) os << **t;
            else if (auto* dt = node.as_date_time()) os << **dt;
            return "datetime `" + os.str() + "`";
        }
    }
}

// The last position inside a node, so that a fault about the node as a whole
// (a missing field) sorts after the faults inside it.
Pos last_pos(const toml::node& node) {
    // Recurses through nested tables and arrays; max over all descendants keeps the furthest end.
    Pos p = pos_of(node.source().end);
    if (auto* t = node.as_table()) {
        for (auto&& [k, v] : *t) p = std::max(p, last_pos(v));
    } else if (auto* a = node.as_array()) {
        for (auto&& v : *a) p = std::max(p, last_pos(v));
    }
    return p;
}

class Reader {
public:
    // Unknown top-level keys are ignored and missing ones leave the Config defaults; the keys come
    // in toml++'s sorted order, not file order, which is why faults are ranked by position.
    Config read_root(const toml::table& root) {
        Config config;
        for (auto&& [key, value] : root) {
            if (key == "version") {
                // A negative value or one above the u32 limit records an invalid-value fault and
                // leaves version at its default.
                if (auto v = read_unsigned(value, std::numeric_limits<uint32_t>::max(), "u32"))
                    config.version = static_cast<uint32_t>(*v);
            } else if (key == "settings") {
                config.settings = read_settings(value);
            } else if (key == "ui") {
                config.ui = read_ui(value);
            } else if (key == "databases") {
                config.databases = read_databases(value);
            }
        }
        return config;
    }

    const std::optional<Fault>& fault() const { return fault_; }

private:
    // Keeps only the earliest fault, the first recorded winning a tie; reading goes on after a
    // fault so that one earlier in the file can still replace it.
    void fail_at(Pos order, const toml::node& node, std::string message) {
        if (fault_ && fault_->order <= order) return;
        fault_ = Fault{order, pos_of(node.source().begin), pos_of(node.source().end), std::move(message)};
    }
    void fail(const toml::node& node, std::string message) {
        fail_at(pos_of(node.source().begin), node, std::move(message));
    }
    void wrong_type(const toml::node& node, std::string_view wanted) {
        fail(node, "invalid type: " + describe(node) + ", expected " + std::string(wanted));
    }

    // TOML integers are signed 64-bit, so against the u64 limit only negative values fail.
    std::optional<uint64_t> read_unsigned(const toml::node& node, uint64_t max, std::string_view type_name) {
        auto* integer = node.as_integer();
        if (!integer) {
            wrong_type(node, type_name);
            return std::nullopt;
        }
        int64_t v = **integer;
        if (v < 0 || static_cast<uint64_t>(v) > max) {
            fail(node, "invalid value: " + describe(node) + ", expected " + std::string(type_name));
            return std::nullopt;
        }
        return static_cast<uint64_t>(v);
    }

    // On a wrong type, out keeps the value it had.
    void read_bool(const toml::node& node, bool& out) {
        if (auto* b = node.as_boolean()) out = **b;
        else wrong_type(node, "a boolean");
    }

    std::optional<std::string> read_string(const toml::node& node) {
        if (auto* s = node.as_string()) return **s;
        wrong_type(node, "a string");
        return std::nullopt;
    }

    // Both failures give nullopt, which leaves the profile's stage unset and lets effective_stage
    // infer it from the name.
    std::optional<Stage> read_stage(const toml::node& node) {
        auto* s = node.as_string();
        if (!s) {
            wrong_type(node, "enum Stage");
            return std::nullopt;
        }
        auto stage = stage_from_variant_name(**s);
        if (!stage)
            fail(node, "unknown variant `" + **s + "`, expected one of `prod`, `staging`, `dev`, `local`");
        return stage;
    }

    // A record written as an array holds its fields in declaration order; more
    // elements than fields is a fault, fewer leaves the rest at their defaults.
    bool check_record_length(const toml::array& array, size_t fields) {
        // Settings from [1, 2, 3] gives "invalid length 3, expected 2 elements in sequence", and
        // none of its fields are read.
        if (array.size() <= fields) return true;
        fail(array, "invalid length " + std::to_string(array.size()) + ", expected " + std::to_string(fields) +
                        " elements in sequence");
        return false;
    }

    Settings read_settings(const toml::node& node) {
        Settings s;
        // Index 0 is interval_seconds and any other index max_concurrent_checks; in the array form
        // check_record_length keeps the index below 2.
        auto field = [&](size_t index, const toml::node& value) {
            if (index == 0) {
                if (auto v = read_unsigned(value, std::numeric_limits<uint64_t>::max(), "u64")) s.interval_seconds = *v;
            } else if (auto v = read_unsigned(value, std::numeric_limits<size_t>::max(), "usize")) {
                s.max_concurrent_checks = *v;
            }
        };
        if (auto* t = node.as_table()) {
            for (auto&& [key, value] : *t) {
                if (key == "interval_seconds") field(0, value);
                else if (key == "max_concurrent_checks") field(1, value);
            }
        } else if (auto* a = node.as_array()) {
            if (check_record_length(*a, 2))
                for (size_t i = 0; i < a->size(); ++i) field(i, *a->get(i));
        } else {
            wrong_type(node, "struct Settings");
        }
        return s;
    }

    UiSettings read_ui(const toml::node& node) {
        UiSettings ui;
        // The array form fills sidebar_detail, bell and pointer in that order.
        bool* fields[] = {&ui.sidebar_detail, &ui.bell, &ui.pointer};
        if (auto* t = node.as_table()) {
            for (auto&& [key, value] : *t) {
                if (key == "sidebar_detail") read_bool(value, ui.sidebar_detail);
                else if (key == "bell") read_bool(value, ui.bell);
                else if (key == "pointer") read_bool(value, ui.pointer);
            }
        } else if (auto* a = node.as_array()) {
            if (check_record_length(*a, 3))
                for (size_t i = 0; i < a->size(); ++i) read_bool(*a->get(i), *fields[i]);
        } else {
            wrong_type(node, "struct UiSettings");
        }
        return ui;
    }

    // Indices follow kFields; a failed read stores nullopt in stage, skivo_project and ssh, while
    // name and env keep their previous value.
    void profile_field(DatabaseProfile& p, size_t index, const toml::node& value) {
        switch (index) {
            case 0: if (auto s = read_string(value)) p.name = std::move(*s); break;
            case 1: if (auto s = read_string(value)) p.env = std::move(*s); break;
            case 2: p.stage = read_stage(value); break;
            case 3: p.skivo_project = read_string(value); break;
            case 4: read_bool(value, p.writes); break;
            case 5: p.ssh = read_string(value); break;
        }
    }

    DatabaseProfile read_profile(const toml::node& node) {
        static constexpr std::string_view kFields[] = {"name", "env", "stage", "skivo_project", "writes", "ssh"};
        DatabaseProfile p;
        if (auto* t = node.as_table()) {
            // A missing required field is reported at the node's last position, so faults inside
            // the table come first; when both fields are missing, the message names `name`.
            bool has_name = false, has_env = false;
            for (auto&& [key, value] : *t) {
                // Each key is matched against every field name, and unknown keys are ignored.
                for (size_t i = 0; i < std::size(kFields); ++i) {
                    if (key != kFields[i]) continue;
                    has_name |= i == 0;
                    has_env |= i == 1;
                    profile_field(p, i, value);
                }
            }
            if (!has_name || !has_env)
                fail_at(last_pos(node), node, std::string("missing field `") + (has_name ? "env" : "name") + "`");
        } else if (auto* a = node.as_array()) {
            // An array shorter than two lacks name or env: ["a"] gives "invalid length 1, expected
            // struct DatabaseProfile with 6 elements".
            if (a->size() < 2) {
                fail(node, "invalid length " + std::to_string(a->size()) +
                               ", expected struct DatabaseProfile with 6 elements");
            } else if (check_record_length(*a, std::size(kFields))) {
                for (size_t i = 0; i < a->size(); ++i) profile_field(p, i, *a->get(i));
            }
        } else {
            wrong_type(node, "struct DatabaseProfile");
        }
        return p;
    }

    std::vector<DatabaseProfile> read_databases(const toml::node& node) {
        std::vector<DatabaseProfile> out;
        // A non-array gives an empty list and a fault. A profile that fails is still appended with
        // its defaults, though the fault then fails the whole read.
        auto* a = node.as_array();
        if (!a) {
            wrong_type(node, "a sequence");
            return out;
        }
        for (auto&& element : *a) out.push_back(read_profile(element));
        return out;
    }

    std::optional<Fault> fault_;
};

// Reads the parsed document into a Config; the fault is the first in the file.
std::expected<Config, Fault> deserialize_config(const toml::table& root) {
    // Any fault throws away the whole Config.
    Reader reader;
    Config config = reader.read_root(root);
    if (const auto& f = reader.fault()) return std::unexpected(*f);
    return config;
}

// The offending line with a caret marker under the offending text.
std::string reader_text(std::string_view text, Pos begin, Pos end, std::string_view message) {
    if (begin.line == 0) return std::string(message);
    std::string_view line;
    size_t start = 0;
    // Walks the lines counting from 1; when the file has fewer lines, line stays empty.
    for (uint32_t n = 1;; ++n) {
        size_t nl = text.find('\n', start);
        if (n == begin.line) {
            line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
            break;
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    // Drops the CR of a CRLF ending so it does not show in the excerpt.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string number = std::to_string(begin.line);
    std::string gutter(number.size(), ' ');
    std::string marker;
    uint32_t col = 1;
    // Columns count code points; tabs are copied into the marker so the caret lines up under
    // tab-indented text.
    for (char32_t c : utf8::chars(line)) {
        if (col >= begin.column) break;
        marker += c == '\t' ? '\t' : ' ';
        ++col;
    }
    // Pads with spaces when the column lies past the end of the line.
    for (; col < begin.column; ++col) marker += ' ';
    // The carets span begin to end on a single line; multi-line or empty spans get one. Begin
    // column 5 and end column 9 give four carets starting under column 5.
    size_t carets = begin.line == end.line && end.column > begin.column ? end.column - begin.column : 1;
    marker.append(carets, '^');

    // The header line, a blank gutter line, the numbered source line and the marker line, then the
    // message.
    std::string out = "TOML parse error at line " + number + ", column " + std::to_string(begin.column) + "\n";
    out += gutter + " |\n";
    out += number + " | " + std::string(line) + "\n";
    out += gutter + " | " + marker + "\n";
    out += message;
    return out;
}

}  // namespace

Result<Config> parse_config_text(std::string_view text) {
    // The limits check runs before toml++ sees the text, and its error is returned as it is.
    if (auto refused = toml_beyond_limits(text)) return fail(std::move(*refused));
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // Syntax errors get the same excerpt layout as the faults deserialize_config finds.
        return fail(reader_text(text, pos_of(e.source().begin), pos_of(e.source().end), e.description()));
    } catch (const std::exception& e) {
        // Other exceptions keep only their message, with no position.
        return fail(std::string(e.what()));
    }
    auto config = deserialize_config(root);
    if (!config) return fail(reader_text(text, config.error().begin, config.error().end, config.error().message));
    return *config;
}

}  // namespace kv
