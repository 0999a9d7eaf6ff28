// Values to display text, result tables, and the data tab's query texts.
#include "db/cells.h"
#include "db/data_queries.h"
#include "db/rows.h"
#include "support/result_rows.h"
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <limits>

using namespace kv::db;
using namespace std::chrono_literals;

namespace {

// Writes the low `bytes` bytes of v in big-endian order, filling from the last index backwards and
// shifting v right by 8 each step, so be(0x8000, 2) gives the bytes 0x80 0x00 and any higher bits
// of v are dropped.
std::string be(std::uint64_t v, int bytes) {
    std::string s(static_cast<std::size_t>(bytes), '\0');
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) s[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    return s;
}
// Gives the IEEE bit pattern of the float as 4 big-endian bytes, the form the binary float4 cases
// feed to cell_text; f8 does the same in 8 bytes for double.
std::string f4(float f) { return be(std::bit_cast<std::uint32_t>(f), 4); }
std::string f8(double d) { return be(std::bit_cast<std::uint64_t>(d), 8); }

// One row of a table-driven check: a label printed on failure, the type oid, the value format, the
// raw bytes (nullopt for an SQL NULL) and the exact text expected back.
struct CellCase {
    const char* what;
    std::uint32_t oid;
    ValueFormat format;
    std::optional<std::string> raw;
    std::string want;
};

}  // namespace

// Covers fixed widths that must match exactly (a wrong length shows NULL), bytea shown as at most
// 8 hex bytes plus the full byte count, lossy decoding of invalid UTF-8, and tab, CR and LF each
// turned into one blank while other control bytes are kept.
TEST(CellText, DecodesEveryTypeOfTheBinaryTableAndShowsOthersAsTheServerWritesThem) {
    // Short aliases keep each case on one line.
    const auto B = ValueFormat::Binary, T = ValueFormat::Text;
    const CellCase cases[] = {
        {"null", 23, B, std::nullopt, "NULL"},
        {"null text column", 1700, T, std::nullopt, "NULL"},
        {"bool true", 16, B, std::string("\x01", 1), "true"},
        {"bool any non-zero", 16, B, std::string("\x7f", 1), "true"},
        {"bool false", 16, B, std::string("\0", 1), "false"},
        {"bool wrong length", 16, B, std::string("\x01\x01", 2), "NULL"},
        {"bytea short", 17, B, std::string("\x01\xab\xff", 3), "\\x01abff (3 bytes)"},
        {"bytea empty", 17, B, std::string(), "\\x (0 bytes)"},
        {"bytea eight", 17, B, std::string("\xde\xad\xbe\xef\x00\x01\x02\x03", 8), "\\xdeadbeef00010203 (8 bytes)"},
        {"bytea nine", 17, B, std::string("\xde\xad\xbe\xef\x00\x01\x02\x03\x04", 9), "\\xdeadbeef00010203 (9 bytes)"},
        {"bytea twenty", 17, B, std::string(20, '\x10'), "\\x1010101010101010 (20 bytes)"},
        {"char latin-1", 18, B, std::string("\xe9", 1), "\u00e9"},
        {"char ascii", 18, B, std::string("A"), "A"},
        {"char wrong length", 18, B, std::string("AB"), "NULL"},
        {"int2 min", 21, B, be(0x8000, 2), "-32768"},
        {"int2 wrong length", 21, B, be(1, 4), "NULL"},
        {"int4", 23, B, be(0xffffffff, 4), "-1"},
        {"int4 positive", 23, B, be(123456, 4), "123456"},
        {"int8 min", 20, B, be(0x8000000000000000ull, 8), "-9223372036854775808"},
        {"float4 1.5", 700, B, f4(1.5f), "1.5"},
        {"float4 whole", 700, B, f4(1.0f), "1"},
        {"float4 0.1", 700, B, f4(0.1f), "0.1"},
        {"float4 1e20", 700, B, f4(1e20f), "100000000000000000000"},
        {"float4 1e-7", 700, B, f4(1e-7f), "0.0000001"},
        {"float4 negative zero", 700, B, f4(-0.0f), "-0"},
        {"float8 third", 701, B, f8(1.0 / 3.0), "0.3333333333333333"},
        {"float8 small", 701, B, f8(2.5e-10), "0.00000000025"},
        {"float8 nan", 701, B, f8(std::numeric_limits<double>::quiet_NaN()), "NaN"},
        {"float8 inf", 701, B, f8(std::numeric_limits<double>::infinity()), "inf"},
        {"float8 -inf", 701, B, f8(-std::numeric_limits<double>::infinity()), "-inf"},
        {"text", 25, B, std::string("h\u00e9llo"), "h\u00e9llo"},
        {"varchar", 1043, B, std::string("v"), "v"},
        {"bpchar keeps padding", 1042, B, std::string("ab   "), "ab   "},
        {"name", 19, B, std::string("pg_class"), "pg_class"},
        {"unknown", 705, B, std::string("lit"), "lit"},
        {"text not utf-8 is decoded lossily", 25, B, std::string("caf\xe9"), "caf\ufffd"},
        {"numeric as text", 1700, T, std::string("12345.678900"), "12345.678900"},
        {"timestamptz as text", 1184, T, std::string("2024-01-02 03:04:05+00"), "2024-01-02 03:04:05+00"},
        {"uuid as text", 2950, T, std::string("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"),
         "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
        {"jsonb with line breaks", 3802, T, std::string("{\"a\":\n1}"), "{\"a\": 1}"},
        {"array as text", 1007, T, std::string("{1,2,NULL}"), "{1,2,NULL}"},
        {"enum (not built in) as text", 16400, T, std::string("happy"), "happy"},
        {"text format not utf-8", 16400, T, std::string("\xff"), "\ufffd"},
        {"tab cr lf become blanks", 25, B, std::string("a\tb\r\nc"), "a b  c"},
        {"other controls stay", 25, B, std::string("a\x01z"), "a\x01z"},
    };
    // The view points into c.raw, which lives in the cases array for the whole loop; a missing raw
    // stays nullopt, so the NULL path is taken.
    for (const auto& c : cases) {
        std::optional<std::string_view> raw;
        if (c.raw) raw = *c.raw;
        EXPECT_EQ(cell_text(c.oid, c.format, raw), c.want) << c.what;
    }
}

TEST(CellText, FloatsWiderThanAGridColumnTakeTheServersExponentForm) {
    // The positional form is kept up to 40 characters, the grid's column cap;
    // past it the same shortest digits get an exponent, as the server writes
    // them, so a tiny value does not read as zero nor a huge one lose its size.
    const std::string zeros36(36, '0'), zeros37(37, '0'), zeros38(38, '0'), zeros39(39, '0');
    // The 40-character cap, counted: 1e39 is "1" and 39 zeros (40 characters, kept), while 1e40
    // would need 41. 1e-38 is "0." plus 37 zeros plus "1" (40, kept). 1.5e-38 would need 41, so it
    // takes the exponent. A sign counts too, so -1e38 (40) is kept and -1e39 is not.
    const CellCase cases[] = {
        {"float8 largest positional kept", 701, ValueFormat::Binary, f8(1e39), "1" + zeros39},
        {"float8 first exponent form", 701, ValueFormat::Binary, f8(1e40), "1e+40"},
        {"float8 negative largest kept", 701, ValueFormat::Binary, f8(-1e38), "-1" + zeros38},
        {"float8 negative first exponent", 701, ValueFormat::Binary, f8(-1e39), "-1e+39"},
        {"float8 smallest positional kept", 701, ValueFormat::Binary, f8(1e-38), "0." + zeros37 + "1"},
        {"float8 two digits past it", 701, ValueFormat::Binary, f8(1.5e-38), "1.5e-38"},
        {"float8 first small exponent", 701, ValueFormat::Binary, f8(1e-39), "1e-39"},
        {"float8 negative small kept", 701, ValueFormat::Binary, f8(-1e-37), "-0." + zeros36 + "1"},
        {"float8 negative small exponent", 701, ValueFormat::Binary, f8(-1e-38), "-1e-38"},
        {"float8 1e-300", 701, ValueFormat::Binary, f8(1e-300), "1e-300"},
        {"float8 smallest subnormal", 701, ValueFormat::Binary, f8(std::numeric_limits<double>::denorm_min()),
         "5e-324"},
        {"float8 smallest normal", 701, ValueFormat::Binary, f8(2.2250738585072014e-308), "2.2250738585072014e-308"},
        {"float8 largest", 701, ValueFormat::Binary, f8(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
        {"float8 negative huge", 701, ValueFormat::Binary, f8(-1.2345e250), "-1.2345e+250"},
        {"float4 largest stays positional", 700, ValueFormat::Binary, f4(std::numeric_limits<float>::max()),
         "340282350000000000000000000000000000000"},
        {"float4 negative largest kept (40)", 700, ValueFormat::Binary, f4(-std::numeric_limits<float>::max()),
         "-340282350000000000000000000000000000000"},
        {"float4 smallest positional kept", 700, ValueFormat::Binary, f4(1e-38f), "0." + zeros37 + "1"},
        {"float4 first small exponent", 700, ValueFormat::Binary, f4(1e-39f), "1e-39"},
        {"float4 negative small kept", 700, ValueFormat::Binary, f4(-1e-37f), "-0." + zeros36 + "1"},
        {"float4 negative small exponent", 700, ValueFormat::Binary, f4(-1e-38f), "-1e-38"},
        {"float4 smallest subnormal", 700, ValueFormat::Binary, f4(std::numeric_limits<float>::denorm_min()),
         "1e-45"},
    };
    // Every case here carries bytes, so raw is dereferenced without a NULL check.
    for (const auto& c : cases) EXPECT_EQ(cell_text(c.oid, c.format, *c.raw), c.want) << c.what;
}

// Two-byte characters show that the limit counts characters: 200 of them (400 bytes) are kept
// whole. 201 become 199 characters plus one ellipsis, still 200 characters in all.
TEST(CellText, CutsAfter200CharactersNotBytes) {
    const std::string e = "\u00e9";
    std::string s200, s201;
    for (int i = 0; i < 200; ++i) s200 += e;
    s201 = s200 + e;
    EXPECT_EQ(cell_text(25, ValueFormat::Binary, s200), s200);
    std::string want;
    for (int i = 0; i < 199; ++i) want += e;
    want += "\u2026";
    EXPECT_EQ(cell_text(25, ValueFormat::Binary, s201), want);
    // The text format is cut by the same rule: 300 digits become 199 digits and the ellipsis.
    EXPECT_EQ(cell_text(1700, ValueFormat::Text, std::string(300, '9')), std::string(199, '9') + "\u2026");
}

TEST(CellText, TheStartOfALongValueGivesTheSameTextAsTheWholeValue) {
    // The client keeps only the first max_value_bytes of a value: whatever the
    // rest holds, the text must be the one of the whole value.
    auto repeat = [](std::string_view piece, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    // Each value is longer than max_value_bytes, so the cut falls inside it. The cases pick cuts
    // that land inside a multibyte character, inside an invalid sequence, or just before a
    // character split across the boundary.
    const std::pair<const char*, std::string> values[] = {
        {"ascii", std::string(5000, 'x')},
        {"two-byte characters", repeat("\u00e9", 3000)},
        {"four-byte characters, cut inside one", repeat("\U0001F600", 1000)},
        {"exactly 201 four-byte characters", repeat("\U0001F600", 201) + "tail"},
        {"invalid bytes", repeat("\xff\xe2\x82", 2000)},
        {"line breaks and tabs", repeat("a\tb\r\n", 2000)},
        {"a sequence split at the cut", std::string(max_value_bytes - 1, 'a') + repeat("\u20ac", 10)},
    };
    // The fourth argument gives the value's full length, while only the head is passed. The result
    // must equal display_text of the whole value in both formats.
    for (const auto& [what, v] : values) {
        ASSERT_GT(v.size(), max_value_bytes) << what;
        const std::string_view head = std::string_view(v).substr(0, max_value_bytes);
        for (auto format : {ValueFormat::Binary, ValueFormat::Text})
            EXPECT_EQ(cell_text(25, format, head, v.size()), display_text(v)) << what;
    }
    // The byte count shown comes from the claimed length (70000), not from the head's length; the
    // hex part still uses only the first 8 bytes.
    EXPECT_EQ(cell_text(17, ValueFormat::Binary, std::string(max_value_bytes, 'y'), 70000),
              "\\x7979797979797979 (70000 bytes)");
    // A start shorter than the value it claims to be cannot be decoded.
    EXPECT_EQ(cell_text(23, ValueFormat::Binary, std::string_view("\0\0", 2), 4), "NULL");
    EXPECT_EQ(cell_text(25, ValueFormat::Binary, std::string_view("abc"), 5000), "NULL");
}

// Binary is requested only for the oids cell_text decodes; every other oid, including one with no
// built-in name such as 16400, is requested as text.
TEST(CellText, AsksBinaryOnlyForTheTypesItDecodes) {
    for (std::uint32_t oid : {16u, 17u, 18u, 19u, 20u, 21u, 23u, 25u, 700u, 701u, 705u, 1042u, 1043u})
        EXPECT_EQ(result_format(oid), ValueFormat::Binary) << oid;
    for (std::uint32_t oid : {26u, 114u, 1082u, 1114u, 1184u, 1700u, 2950u, 3802u, 1007u, 16400u})
        EXPECT_EQ(result_format(oid), ValueFormat::Text) << oid;
    EXPECT_EQ(builtin_type_name(23), "int4");
    EXPECT_EQ(builtin_type_name(1007), "_int4");
    EXPECT_EQ(builtin_type_name(1184), "timestamptz");
    // builtin_type_name has no answer for an oid outside the built-in table; those names come from
    // the caller's lookup instead.
    EXPECT_EQ(builtin_type_name(16400), std::nullopt);
}

namespace {

// Builds a collector with an int4 column and a text column, both binary, whose row i holds be(i,
// 4) and "r" followed by i. The two columns share the name "n" on purpose.
RowCollector collect(int rows) {
    RowCollector c;
    c.set_columns({{"n", 23, ValueFormat::Binary}, {"n", 25, ValueFormat::Binary}});
    for (int i = 0; i < rows; ++i) {
        std::string a = be(static_cast<std::uint64_t>(i), 4), b = "r" + std::to_string(i);
        std::optional<std::string_view> v[] = {a, b};
        c.add_row(v);
    }
    return c;
}

// Names any oid "?". The tests that pass it expect built-in names only, so a "?" in column_types
// would show the lookup was used for a built-in type.
std::string no_name(std::uint32_t) { return "?"; }

}  // namespace

// Elapsed time is the difference of the two clock readings, so 1500ms apart gives 1500. With 1001
// rows the first 1000 are kept (row 999 is still "999") and truncated is set; with exactly 1000 it
// is not.
TEST(RowsToResult, KeepsAtMost1000RowsAndSaysWhenItCut) {
    auto t0 = std::chrono::steady_clock::now();
    auto full = rows_to_result(collect(1000), t0, t0 + 1500ms, no_name);
    EXPECT_EQ(full.row_count(), 1000u);
    EXPECT_FALSE(full.truncated);
    EXPECT_EQ(full.elapsed_ms, 1500u);
    EXPECT_EQ(full.columns, (std::vector<std::string>{"n", "n"}));  // duplicates kept
    EXPECT_EQ(full.column_types, (std::vector<std::string>{"int4", "text"}));
    EXPECT_EQ(kvtest::row_of(full, 999), (std::vector<std::string>{"999", "r999"}));
    EXPECT_EQ(full.status, std::nullopt);

    auto cut = rows_to_result(collect(1001), t0, t0, no_name);
    EXPECT_EQ(cut.row_count(), 1000u);
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(kvtest::row_of(cut, 999), (std::vector<std::string>{"999", "r999"}));
}

// With no rows even the column names and types are left empty, and a start later than the end
// reads as 0 ms.
TEST(RowsToResult, NoRowsMeansNoColumnsAndTheZeroRowsStatus) {
    auto t0 = std::chrono::steady_clock::now();
    auto t = rows_to_result(collect(0), t0 + 5s, t0, no_name);  // start after the clock's reading
    EXPECT_EQ(t.status, "0 rows");
    EXPECT_TRUE(t.columns.empty());
    EXPECT_TRUE(t.column_types.empty());
    EXPECT_EQ(t.row_count(), 0u);
    EXPECT_FALSE(t.truncated);
    EXPECT_EQ(t.elapsed_ms, 0u);
}

// unnamed_types reports only oid 16400, since int8 (oid 20) has a built-in name. Only those oids
// are passed to the lambda, which is why the int8 column still shows "int8".
TEST(RowsToResult, NamesTypesThatAreNotBuiltIn) {
    RowCollector c;
    c.set_columns({{"mood", 16400, ValueFormat::Text}, {"id", 20, ValueFormat::Binary}});
    std::string id = be(7, 8);
    std::optional<std::string_view> v[] = {std::string_view("ok"), id};
    c.add_row(v);
    EXPECT_EQ(c.unnamed_types(), (std::vector<std::uint32_t>{16400}));
    auto t0 = std::chrono::steady_clock::now();
    auto t = rows_to_result(std::move(c), t0, t0, [](std::uint32_t oid) { return oid == 16400 ? "mood" : "?"; });
    EXPECT_EQ(t.column_types, (std::vector<std::string>{"mood", "int8"}));
    EXPECT_EQ(kvtest::row_of(t, 0), (std::vector<std::string>{"ok", "7"}));
}

// add_row, add_cell with end_row, and an empty add_row are mixed to show that both ways of
// building a row give the same boundaries.
TEST(ResultTable, CellsKeepTheirBoundariesAndEqualityFollowsThem) {
    // One text buffer holds every cell: where a cell or a row ends must come
    // back exactly, empty cells and empty rows included.
    ResultTable t;
    t.add_row({"ab", "", "c\u00e9"});
    t.add_row({});
    t.add_cell("x");
    t.add_cell("");
    t.end_row();
    t.add_row({""});
    EXPECT_EQ(kvtest::rows_of(t), (std::vector<std::vector<std::string>>{{"ab", "", "c\u00e9"}, {}, {"x", ""}, {""}}));
    EXPECT_EQ(t.cell_count(1), 0u);
    EXPECT_EQ(t.cell(2, 0), "x");

    auto table = [](std::vector<std::vector<std::string>> rows) {
        ResultTable r;
        kvtest::set_rows(r, rows);
        return r;
    };
    EXPECT_EQ(table({{"a", "b"}}), table({{"a", "b"}}));
    // "ab","" and "a","b" hold the same bytes in the buffer, so equality must compare cell
    // boundaries as well as bytes.
    EXPECT_NE(table({{"ab", ""}}), table({{"a", "b"}}));
    EXPECT_NE(table({{"a"}, {"b"}}), table({{"a", "b"}}));
    // A trailing empty row still counts as a row.
    EXPECT_NE(table({{"a"}, {}}), table({{"a"}}));
    ResultTable other = table({{"a"}});
    // The truncated flag takes part in equality.
    other.truncated = true;
    EXPECT_NE(other, table({{"a"}}));
}

// Widths are per column position and counted in UTF-8 characters: "c" plus two é is 3, and two CJK
// characters count 2.
TEST(ResultTable, KnowsTheWidestCellOfEachColumnInCharacters) {
    using Widths = std::vector<std::uint32_t>;
    auto widest = [](const ResultTable& t) { return Widths(t.widest().begin(), t.widest().end()); };
    ResultTable t;
    EXPECT_EQ(widest(t), Widths{});
    t.add_row({"ab", "", "c\u00e9\u00e9"});  // characters, not bytes
    EXPECT_EQ(widest(t), (Widths{2, 0, 3}));
    t.add_row({});
    t.add_cell("wxyz");
    t.end_row();
    // A row with more cells than any before it adds a position to widest; shorter rows leave the
    // missing positions as they were.
    t.add_row({"a", "\u4e2d\u6587", "", "far"});  // a longer row adds a position
    EXPECT_EQ(widest(t), (Widths{4, 2, 3, 3}));
}

namespace {

// A value's text as it was made one string per cell before the table kept
// every cell in one buffer: lossy UTF-8, blanks for tab, CR and LF, cut to
// 199 characters and an ellipsis.
std::string per_cell_text(const std::optional<std::string>& v) {
    // The expected text is built independently here: NULL for a missing value, lossy decoding only
    // when the bytes are not valid UTF-8, and more than 200 characters cut to 199 plus an
    // ellipsis.
    if (!v) return "NULL";
    std::string s = kv::utf8::valid(*v) ? *v : kv::utf8::lossy(*v);
    for (char& c : s)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    if (kv::utf8::count(s) > 200) s = std::string(kv::utf8::take(s, 199)) + "\u2026";
    return s;
}

}  // namespace

// Each case fills a collector, builds the expected texts and widths cell by cell with
// per_cell_text, and compares them with the table from rows_to_result and with a copy of that
// table.
TEST(ResultTable, TheOneBufferAgreesWithTextsMadeCellByCell) {
    using Value = std::optional<std::string>;
    struct Case {
        const char* what;
        std::size_t columns, rows;
        std::function<Value(std::size_t row, std::size_t col)> value;
    };
    const Case cases[] = {
        {"narrow, with empty and NULL cells", 3, 5,
         [](std::size_t r, std::size_t c) -> Value {
             // Cycling on (r + c) % 4 spreads NULL and empty cells over every column and row.
             if ((r + c) % 4 == 0) return std::nullopt;
             if ((r + c) % 4 == 1) return std::string();
             return "r" + std::to_string(r) + "c" + std::to_string(c);
         }},
        {"1,600 columns of 300 characters, cut", 1600, 3,
         [](std::size_t r, std::size_t c) -> Value { return std::string(300, char('a' + (r + c) % 26)); }},
        {"1,000 rows of 20 columns", 20, 1000,
         [](std::size_t r, std::size_t c) -> Value { return "value " + std::to_string(r) + "-" + std::to_string(c); }},
        {"two-byte characters cut at 200 characters, not bytes", 4, 3,
         [](std::size_t r, std::size_t c) -> Value {
             std::string s;
             // Lengths run 195 + 3c + r: for example c = 0, r = 0 gives 195 characters, kept
             // whole; c = 1, r = 2 gives exactly 200, kept; c = 2, r = 0 gives 201, cut to 199 and
             // the ellipsis.
             for (std::size_t i = 0; i < 195 + 3 * c + r; ++i) s += "\u00e9";
             return s;
         }},
        {"tab, CR, LF and invalid bytes", 3, 4,
         [](std::size_t r, std::size_t c) -> Value {
             // 250 line feeds become 250 blanks, which are then cut, so blank-mapping and cutting
             // meet in one cell.
             const std::string parts[] = {"a\tb", "line\r\nnext", "bad \xff\xfe end", std::string(250, '\n')};
             return parts[(r + c) % 4];
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        RowCollector c;
        std::vector<ColumnInfo> columns(k.columns, ColumnInfo{"c", 25, ValueFormat::Text});
        // Every other column as the server sends text in binary: the same bytes.
        for (std::size_t i = 1; i < columns.size(); i += 2) columns[i].format = ValueFormat::Binary;
        c.set_columns(columns);
        std::vector<std::vector<std::string>> want;
        // The widths expected are counted from the expected texts, after cutting, so an ellipsis
        // counts as one character.
        std::vector<std::uint32_t> widest(k.columns, 0);
        for (std::size_t r = 0; r < k.rows; ++r) {
            std::vector<Value> values;
            std::vector<std::optional<std::string_view>> views;
            for (std::size_t col = 0; col < k.columns; ++col) values.push_back(k.value(r, col));
            // The views point into values, which outlives the add_row call of this row.
            for (const auto& v : values) views.push_back(v ? std::optional<std::string_view>(*v) : std::nullopt);
            c.add_row(views);
            want.emplace_back();
            for (std::size_t col = 0; col < k.columns; ++col) {
                want.back().push_back(per_cell_text(values[col]));
                widest[col] = std::max(widest[col], std::uint32_t(kv::utf8::count(want.back().back())));
            }
        }
        const auto t0 = std::chrono::steady_clock::now();
        const ResultTable t = rows_to_result(std::move(c), t0, t0, no_name);
        ASSERT_EQ(kvtest::rows_of(t), want);
        EXPECT_EQ(std::vector<std::uint32_t>(t.widest().begin(), t.widest().end()), widest);
        // The copy is compared cell by cell and as a whole, to check it holds its own cells rather
        // than the original's boundaries.
        const ResultTable copy = t;  // a copy holds the same cells
        EXPECT_EQ(kvtest::rows_of(copy), want);
        EXPECT_EQ(copy, t);
    }
}

TEST(DataQueries, TextsAreExact) {
    // Raw strings: the text between the delimiters is the statement, byte for
    // byte (one backslash in the LIKE pattern, no line feed after the last line).
    EXPECT_EQ(SCHEMA_LIST_SQL, R"(SELECT n.nspname AS schema,
       count(c.oid) FILTER (WHERE c.relkind IN ('r','p')) AS tables
  FROM pg_namespace n
  LEFT JOIN pg_class c ON c.relnamespace = n.oid
 WHERE n.nspname NOT LIKE 'pg\_%' AND n.nspname <> 'information_schema'
 GROUP BY n.nspname
 ORDER BY n.nspname)");

    // The schema name is embedded as a literal, so its quote is doubled ('it''s') rather than
    // ending the string.
    EXPECT_EQ(table_list_sql("it's"), R"(SELECT c.relname AS table,
                CASE WHEN c.reltuples < 0 THEN '?'
                     ELSE c.reltuples::bigint::text END AS est_rows,
                pg_size_pretty(pg_total_relation_size(c.oid)) AS size
           FROM pg_class c
           JOIN pg_namespace n ON n.oid = c.relnamespace
          WHERE n.nspname = 'it''s' AND c.relkind IN ('r','p')
          ORDER BY pg_total_relation_size(c.oid) DESC)");

    // Schema and table are always double-quoted, keeping their case; an embedded double quote is
    // doubled, and braces pass through unchanged.
    EXPECT_EQ(table_rows_sql("public", "Users"), "SELECT * FROM \"public\".\"Users\" LIMIT 100 OFFSET 0");
    EXPECT_EQ(table_rows_sql("s{}", "My\"Table"), "SELECT * FROM \"s{}\".\"My\"\"Table\" LIMIT 100 OFFSET 0");
}

// Literals double single quotes; an empty string still yields a pair of quotes.
TEST(DataQueries, QuotingCannotBeBrokenOutOf) {
    EXPECT_EQ(quote_literal("plain"), "'plain'");
    EXPECT_EQ(quote_literal("o'hara"), "'o''hara'");
    EXPECT_EQ(quote_literal(""), "''");
    // With a backslash the escape form is used, so the literal means the same
    // whatever standard_conforming_strings says.
    EXPECT_EQ(quote_literal("a\\'b"), "E'a\\\\''b'");
    EXPECT_EQ(quote_ident("x"), "\"x\"");
    EXPECT_EQ(quote_ident("a\"b"), "\"a\"\"b\"");
    // A backslash in an identifier is kept as is; only the double quote needs doubling there.
    EXPECT_EQ(quote_ident("a\\b"), "\"a\\b\"");
}
