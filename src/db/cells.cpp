/*
 * Turns the raw bytes of a result cell into the text a grid shows. result_format asks for binary
 * results only for a fixed set of built-in types. append_cell_text shows an absent or short value
 * as "NULL" and otherwise sends text-format bytes to append_display. Binary bytes go to
 * append_binary, which decodes big-endian integers, floats, bool, char, a bytea preview and the
 * string types. append_display makes the text valid UTF-8, turns tab, CR and LF into blanks, and
 * cuts it to max_cell_chars with an ellipsis, returning the character count. builtin_type_name
 * looks names up in the OID table by binary search, and compile-time checks keep that table
 * sorted.
 */
#include "db/cells.h"

#include "util/utf8.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

namespace kv::db {

namespace {

// One row of the OID-to-name table, searched with std::lower_bound in builtin_type_name.
struct TypeEntry {
    std::uint32_t oid;
    std::string_view name;
};

// Every type the server's bootstrap catalogue defines (OIDs below 10000),
// sorted by OID.
constexpr TypeEntry builtin_types[] = {
    {16, "bool"},
    {17, "bytea"},
    {18, "char"},
    {19, "name"},
    {20, "int8"},
    {21, "int2"},
    {22, "int2vector"},
    {23, "int4"},
    {24, "regproc"},
    {25, "text"},
    {26, "oid"},
    {27, "tid"},
    {28, "xid"},
    {29, "cid"},
    {30, "oidvector"},
    {32, "pg_ddl_command"},
    {71, "pg_type"},
    {75, "pg_attribute"},
    {81, "pg_proc"},
    {83, "pg_class"},
    {114, "json"},
    {142, "xml"},
    {143, "_xml"},
    {194, "pg_node_tree"},
    {199, "_json"},
    {210, "_pg_type"},
    {269, "table_am_handler"},
    {270, "_pg_attribute"},
    {271, "_xid8"},
    {272, "_pg_proc"},
    {273, "_pg_class"},
    {325, "index_am_handler"},
    {600, "point"},
    {601, "lseg"},
    {602, "path"},
    {603, "box"},
    {604, "polygon"},
    {628, "line"},
    {629, "_line"},
    {650, "cidr"},
    {651, "_cidr"},
    {700, "float4"},
    {701, "float8"},
    {705, "unknown"},
    {718, "circle"},
    {719, "_circle"},
    {774, "macaddr8"},
    {775, "_macaddr8"},
    {790, "money"},
    {791, "_money"},
    {829, "macaddr"},
    {869, "inet"},
    {1000, "_bool"},
    {1001, "_bytea"},
    {1002, "_char"},
    {1003, "_name"},
    {1005, "_int2"},
    {1006, "_int2vector"},
    {1007, "_int4"},
    {1008, "_regproc"},
    {1009, "_text"},
    {1010, "_tid"},
    {1011, "_xid"},
    {1012, "_cid"},
    {1013, "_oidvector"},
    {1014, "_bpchar"},
    {1015, "_varchar"},
    {1016, "_int8"},
    {1017, "_point"},
    {1018, "_lseg"},
    {1019, "_path"},
    {1020, "_box"},
    {1021, "_float4"},
    {1022, "_float8"},
    {1027, "_polygon"},
    {1028, "_oid"},
    {1033, "aclitem"},
    {1034, "_aclitem"},
    {1040, "_macaddr"},
    {1041, "_inet"},
    {1042, "bpchar"},
    {1043, "varchar"},
    {1082, "date"},
    {1083, "time"},
    {1114, "timestamp"},
    {1115, "_timestamp"},
    {1182, "_date"},
    {1183, "_time"},
    {1184, "timestamptz"},
    {1185, "_timestamptz"},
    {1186, "interval"},
    {1187, "_interval"},
    {1231, "_numeric"},
    {1248, "pg_database"},
    {1263, "_cstring"},
    {1266, "timetz"},
    {1270, "_timetz"},
    {1560, "bit"},
    {1561, "_bit"},
    {1562, "varbit"},
    {1563, "_varbit"},
    {1700, "numeric"},
    {1790, "refcursor"},
    {2201, "_refcursor"},
    {2202, "regprocedure"},
    {2203, "regoper"},
    {2204, "regoperator"},
    {2205, "regclass"},
    {2206, "regtype"},
    {2207, "_regprocedure"},
    {2208, "_regoper"},
    {2209, "_regoperator"},
    {2210, "_regclass"},
    {2211, "_regtype"},
    {2249, "record"},
    {2275, "cstring"},
    {2276, "any"},
    {2277, "anyarray"},
    {2278, "void"},
    {2279, "trigger"},
    {2280, "language_handler"},
    {2281, "internal"},
    {2283, "anyelement"},
    {2287, "_record"},
    {2776, "anynonarray"},
    {2842, "pg_authid"},
    {2843, "pg_auth_members"},
    {2949, "_txid_snapshot"},
    {2950, "uuid"},
    {2951, "_uuid"},
    {2970, "txid_snapshot"},
    {3115, "fdw_handler"},
    {3220, "pg_lsn"},
    {3221, "_pg_lsn"},
    {3310, "tsm_handler"},
    {3361, "pg_ndistinct"},
    {3402, "pg_dependencies"},
    {3500, "anyenum"},
    {3614, "tsvector"},
    {3615, "tsquery"},
    {3642, "gtsvector"},
    {3643, "_tsvector"},
    {3644, "_gtsvector"},
    {3645, "_tsquery"},
    {3734, "regconfig"},
    {3735, "_regconfig"},
    {3769, "regdictionary"},
    {3770, "_regdictionary"},
    {3802, "jsonb"},
    {3807, "_jsonb"},
    {3831, "anyrange"},
    {3838, "event_trigger"},
    {3904, "int4range"},
    {3905, "_int4range"},
    {3906, "numrange"},
    {3907, "_numrange"},
    {3908, "tsrange"},
    {3909, "_tsrange"},
    {3910, "tstzrange"},
    {3911, "_tstzrange"},
    {3912, "daterange"},
    {3913, "_daterange"},
    {3926, "int8range"},
    {3927, "_int8range"},
    {4066, "pg_shseclabel"},
    {4072, "jsonpath"},
    {4073, "_jsonpath"},
    {4089, "regnamespace"},
    {4090, "_regnamespace"},
    {4096, "regrole"},
    {4097, "_regrole"},
    {4191, "regcollation"},
    {4192, "_regcollation"},
    {4451, "int4multirange"},
    {4532, "nummultirange"},
    {4533, "tsmultirange"},
    {4534, "tstzmultirange"},
    {4535, "datemultirange"},
    {4536, "int8multirange"},
    {4537, "anymultirange"},
    {4538, "anycompatiblemultirange"},
    {4600, "pg_brin_bloom_summary"},
    {4601, "pg_brin_minmax_multi_summary"},
    {5017, "pg_mcv_list"},
    {5038, "pg_snapshot"},
    {5039, "_pg_snapshot"},
    {5069, "xid8"},
    {5077, "anycompatible"},
    {5078, "anycompatiblearray"},
    {5079, "anycompatiblenonarray"},
    {5080, "anycompatiblerange"},
    {6101, "pg_subscription"},
    {6150, "_int4multirange"},
    {6151, "_nummultirange"},
    {6152, "_tsmultirange"},
    {6153, "_tstzmultirange"},
    {6155, "_datemultirange"},
    {6157, "_int8multirange"},
};

// Requires strictly increasing OIDs, so a duplicate entry fails as well as a misplaced one. The
// static_assert stops the build in either case, which the binary search depends on.
constexpr bool sorted_by_oid() {
    for (std::size_t i = 1; i < std::size(builtin_types); ++i)
        if (builtin_types[i - 1].oid >= builtin_types[i].oid) return false;
    return true;
}
static_assert(sorted_by_oid());

// The OIDs this file decodes, looked up by name in the table above so that a
// number is written down once; a name missing from the table does not compile.
consteval std::uint32_t oid_of(std::string_view name) {
    for (const auto& e : builtin_types)
        if (e.name == name) return e.oid;
    // Throwing inside a consteval call makes it fail to be a constant expression, so a misspelt
    // name is a compile error.
    throw "not a built-in type";
}

// These constants serve as case labels in the switches below.
constexpr std::uint32_t oid_bool = oid_of("bool");
constexpr std::uint32_t oid_bytea = oid_of("bytea");
constexpr std::uint32_t oid_char = oid_of("char");
constexpr std::uint32_t oid_name = oid_of("name");
constexpr std::uint32_t oid_int8 = oid_of("int8");
constexpr std::uint32_t oid_int2 = oid_of("int2");
constexpr std::uint32_t oid_int4 = oid_of("int4");
constexpr std::uint32_t oid_text = oid_of("text");
constexpr std::uint32_t oid_float4 = oid_of("float4");
constexpr std::uint32_t oid_float8 = oid_of("float8");
constexpr std::uint32_t oid_unknown = oid_of("unknown");
constexpr std::uint32_t oid_bpchar = oid_of("bpchar");
constexpr std::uint32_t oid_varchar = oid_of("varchar");

// Folds the bytes, most significant first, into the unsigned type of T's width, then reinterprets
// the bits as T. For int16_t, the bytes FF FE give 0xFFFE and so -2. Callers pass exactly
// sizeof(T) bytes.
template <class T>
T read_be(std::string_view raw) {
    using U = std::make_unsigned_t<T>;
    U v = 0;
    for (unsigned char c : raw) v = static_cast<U>((v << 8) | c);
    return std::bit_cast<T>(v);
}

// The widest float text kept in positional notation: the grid's column cap, so
// a value that fits a column is written out in full.
constexpr std::size_t max_positional_float_chars = 40;

// Shortest digits that read back as the same value, written out in positional
// notation (a whole value gets no fraction). Where that would be wider than a
// grid column the same digits are written with an exponent, as the server
// writes them ("1e-300", "-1.2345e+250"): positional, such a value would be
// cut and read as zero or lose its magnitude.
template <class F>
std::string float_text(F v) {
    // NaN and infinity are handled first because they have no digits and exponent to rearrange.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::array<char, 64> buf;
    // std::to_chars with a format but no precision gives the shortest round-trip digits, e.g.
    // 1234.5 becomes "1.2345e+03".
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
    std::string out;
    std::string_view unsigned_sci = sci;
    // The sign is moved into out so that only digits and the exponent remain to be rearranged.
    if (unsigned_sci.front() == '-') {
        out += '-';
        unsigned_sci.remove_prefix(1);
    }
    auto e = unsigned_sci.find('e');
    std::string digits;
    for (char c : unsigned_sci.substr(0, e))
        if (c != '.') digits += c;
    std::string_view exp_text = unsigned_sci.substr(e + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);  // from_chars takes no plus sign
    int exp = 0;
    // std::from_chars accepts the '-' of a negative exponent and leading zeros such as "04".
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    // digits is d1 d2 d3 ... with the point after d1, times 10^exp.
    int point = exp + 1;  // digits before the point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    // 1e-300 would need about 300 characters in positional form, so the scientific text "1e-300"
    // is returned instead.
    if (out.size() > max_positional_float_chars) return std::string(sci);
    return out;
}

// The display text of `text` appended to `out` (see display_text): how many
// characters it has.
std::size_t append_display(util::GrowBuffer<char>& out, std::string_view text) {
    // Only the bytes from this offset on belong to this value, so earlier cells in the same buffer
    // are left alone.
    const std::size_t at = out.size();
    if (utf8::valid(text)) {
        out.append(text.data(), text.size());
    } else {
        // Invalid input is repaired before the pass below, which counts characters by their lead
        // bytes and so needs valid UTF-8.
        const std::string fixed = utf8::lossy(text);
        out.append(fixed.data(), fixed.size());
    }
    // One pass over the text, now valid: blanks for tab, CR and LF, its
    // characters counted as the bytes that start one, and where the last
    // character a cut text keeps ends.
    char* const p = out.data() + at;
    const std::size_t n = out.size() - at;
    std::size_t chars = 0;
    std::size_t cut = n;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = p[i];
        // Each blank replaces a single byte, so offsets and the character count stay the same.
        if (c == '\t' || c == '\n' || c == '\r') p[i] = ' ';
        // Any byte that is not 10xxxxxx starts a character. cut records where the
        // max_cell_chars-th character begins, so truncating there keeps one character fewer than
        // the cap, leaving room for the ellipsis. With a cap of 4, "abcdef" becomes "abc…". Text
        // of exactly the cap is kept whole.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && chars++ == max_cell_chars - 1) cut = i;
    }
    if (chars <= max_cell_chars) return chars;
    out.truncate(at + cut);
    // The ellipsis is one character but three bytes, so the count returned is the cap while the
    // byte length differs.
    static constexpr std::string_view ellipsis = "\u2026";
    out.append(ellipsis.data(), ellipsis.size());
    return max_cell_chars;
}

// Lets std::string arguments, such as the std::to_string results below, reach the string_view
// form.
std::size_t append_display(util::GrowBuffer<char>& out, const std::string& text) {
    return append_display(out, std::string_view(text));
}

// Appends the display text of a binary value of `size` bytes, `raw` being
// its first bytes (all of them for every fixed-length type); false, with
// nothing appended, when they do not fit the type.
bool append_binary(util::GrowBuffer<char>& out, std::size_t& chars, std::uint32_t oid, std::string_view raw,
                   std::size_t size) {
    // Each fixed-length type requires its exact size. A mismatch returns false, which the caller
    // shows as "NULL".
    switch (oid) {
    case oid_bool:
        if (size != 1) return false;
        // Any nonzero byte reads as true.
        chars = append_display(out, std::string_view(raw[0] != 0 ? "true" : "false"));
        return true;
    // Shows at most the first 8 bytes in hex, followed by the full length the caller gave. For
    // example, 01 02 FF gives "\x0102ff (3 bytes)". Any size is accepted, including 0.
    case oid_bytea: {
        static constexpr char hex[] = "0123456789abcdef";
        std::string text = "\\x";
        for (unsigned char c : raw.substr(0, 8)) {
            text += hex[c >> 4];
            text += hex[c & 15];
        }
        text += " (" + std::to_string(size) + " bytes)";
        chars = append_display(out, text);
        return true;
    }
    case oid_char: {
        if (size != 1) return false;
        std::string text;
        // The single byte goes through utf8::append rather than being copied raw.
        utf8::append(text, static_cast<unsigned char>(raw[0]));
        chars = append_display(out, text);
        return true;
    }
    case oid_int2:
        if (size != 2) return false;
        chars = append_display(out, std::to_string(read_be<std::int16_t>(raw)));
        return true;
    case oid_int4:
        if (size != 4) return false;
        chars = append_display(out, std::to_string(read_be<std::int32_t>(raw)));
        return true;
    case oid_int8:
        if (size != 8) return false;
        chars = append_display(out, std::to_string(read_be<std::int64_t>(raw)));
        return true;
    case oid_float4:
        if (size != 4) return false;
        // The four bytes are read as a big-endian bit pattern and reinterpreted as a float, and
        // the eight-byte case below does the same for double.
        chars = append_display(out, float_text(std::bit_cast<float>(read_be<std::uint32_t>(raw))));
        return true;
    case oid_float8:
        if (size != 8) return false;
        chars = append_display(out, float_text(std::bit_cast<double>(read_be<std::uint64_t>(raw))));
        return true;
    // The binary form of these types is their bytes as they stand, so they share the text path.
    case oid_text:
    case oid_varchar:
    case oid_bpchar:
    case oid_name:
    case oid_unknown:
        chars = append_display(out, raw);
        return true;
    // Result_format never asks for binary for other OIDs, so this is reached only when the format
    // and type disagree.
    default:
        return false;
    }
}

std::string to_string(const util::GrowBuffer<char>& b) { return std::string(b.data(), b.size()); }

}  // namespace

// Std::lower_bound finds the first entry not below oid, and a miss is any entry with a different
// OID. 25 gives "text", while 31, which falls between 30 and 32, gives nothing.
std::optional<std::string_view> builtin_type_name(std::uint32_t oid) {
    auto it = std::lower_bound(std::begin(builtin_types), std::end(builtin_types), oid,
                               [](const TypeEntry& e, std::uint32_t o) { return e.oid < o; });
    if (it == std::end(builtin_types) || it->oid != oid) return std::nullopt;
    return it->name;
}

// The list matches the thirteen types append_binary decodes. A type asked for as binary here but
// not decoded there would always show "NULL".
ValueFormat result_format(std::uint32_t oid) {
    switch (oid) {
    case oid_bool:
    case oid_bytea:
    case oid_char:
    case oid_name:
    case oid_int8:
    case oid_int2:
    case oid_int4:
    case oid_text:
    case oid_float4:
    case oid_float8:
    case oid_unknown:
    case oid_bpchar:
    case oid_varchar:
        return ValueFormat::Binary;
    default:
        return ValueFormat::Text;
    }
}

// The character count from append_display is not needed here and is dropped.
std::string display_text(std::string_view text) {
    util::GrowBuffer<char> out;
    append_display(out, text);
    return to_string(out);
}

std::size_t append_cell_text(util::GrowBuffer<char>& out, std::uint32_t oid, ValueFormat format,
                             std::optional<std::string_view> raw, std::size_t size) {
    // "NULL" stands both for an SQL null and for a value that cannot be shown.
    static constexpr std::string_view null = "NULL";
    auto append_null = [&] {
        out.append(null.data(), null.size());
        return null.size();
    };
    // An absent raw value is an SQL null.
    if (!raw) return append_null();
    // Whatever lies past this cannot change the text (see max_value_bytes).
    const std::string_view head = raw->substr(0, max_value_bytes);
    // If fewer bytes arrived than size promised (capped at max_value_bytes), the value is shown as
    // "NULL". An int4 with size 4 but only 2 bytes is one example.
    if (head.size() < std::min(size, max_value_bytes)) return append_null();  // less than the caller promised
    // Text format goes straight to display whatever the OID.
    if (format == ValueFormat::Text) return append_display(out, head);
    std::size_t chars = 0;
    if (!append_binary(out, chars, oid, head, size)) return append_null();
    return chars;
}

// Builds the text in a fresh buffer and copies it out.
std::string cell_text(std::uint32_t oid, ValueFormat format, std::optional<std::string_view> raw, std::size_t size) {
    util::GrowBuffer<char> out;
    append_cell_text(out, oid, format, raw, size);
    return to_string(out);
}

// The declared size defaults to the length of raw, or 0 for a null.
std::string cell_text(std::uint32_t oid, ValueFormat format, std::optional<std::string_view> raw) {
    return cell_text(oid, format, raw, raw ? raw->size() : 0);
}

}  // namespace kv::db
