// The reader of the companion tools' JSON documents: strict syntax, read in
// one pass straight into fixed record types, lenient about missing and extra
// keys, strict about types and repeated keys. Error texts carry a line and a
// column and never quote the input (it may hold secrets).
#pragma once

#include "util/error.h"
#include "util/outside_text.h"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kv::json {

// What a value looks like from its first character.
enum class Kind { End, Null, Bool, Number, String, Array, Object, Invalid };

// A pull reader over one text. Every failure throws detail::Failure, which
// read_document turns into an error value; nothing escapes it.
class Reader {
public:
    // Outside texts read into records are bounded by `text_bound`: no more of
    // each than outside_window(text_bound) bytes is decoded and kept.
    explicit Reader(std::string_view text, std::size_t text_bound = kNoBound) : s_(text), text_bound_(text_bound) {}

    // Kind of the next value after white space.
    Kind peek();
    std::size_t offset() const { return pos_; }

    std::string read_string();
    // A text for a record, whole.
    void read_text(std::string& out);
    // A text for a record, held as it came: its window and its length.
    void read_outside(OutsideText& out);
    // A key for a record, held as it came up to the texts' bound.
    void read_key(OutsideKey& out);
    bool read_bool();
    void read_null();
    std::int64_t read_int();
    double read_double();

    // '{' ... '}': next_key returns false at the closing brace. The key's
    // offset is kept for an error about it.
    void begin_object();
    bool next_key(std::string& key, std::size_t& key_offset);
    // '[' ... ']'
    void begin_array();
    bool next_element();

    // Verifies and drops one value of any shape, with a heap stack rather than
    // recursion, so a deep value costs no call stack.
    void skip_value();

    // Only white space may remain.
    void finish();

    [[noreturn]] void fail_at(std::size_t offset, std::string what) const;
    [[noreturn]] void type_error(std::string_view expected);

private:
    void skip_ws();
    void expect(char c, const char* what);
    std::string_view number_token(bool& integral);
    void skip_string();
    // Decodes the string at the cursor, appending at most `limit` bytes of
    // it to `out`; false when there was more.
    bool read_string_into(std::string& out, std::size_t limit);
    // Decodes at most `limit` bytes of the string at the cursor into window_;
    // the text's length, or one byte more than the window when it was cut
    // (past the window the length is not counted).
    std::size_t read_window(std::size_t limit);
    void skip_literal(std::string_view word);
    // At a member's place in a container closed by `close` (']' or '}'):
    // false past the closing bracket, true when a member follows, the comma
    // before it (not before the `first`) consumed. Lists and objects, read or
    // skipped, share it so their syntax errors agree.
    bool member_follows(char close, bool first);
    // An object member's key and its colon; the key is kept when asked for.
    void member_key(std::string* key);

    std::string_view s_;
    std::size_t pos_ = 0;
    bool first_ = false;  // inside a container, before its first member
    std::size_t text_bound_ = kNoBound;
    std::string window_;  // the decoded start of the outside text being read
};

namespace detail {

struct Failure {
    std::string message;
};

// "line L column C" of a byte offset (columns count characters, from 1).
std::string position_text(std::string_view text, std::size_t offset);

}  // namespace detail

// A record type describes itself with a specialisation of Record:
//   template <> struct Record<Limits> {
//       static constexpr std::string_view name = "Limits";
//       static constexpr auto fields = std::make_tuple(field("connections_used", &Limits::connections_used), ...);
//   };
// The fields' order is the order of the positional form.
template <class T>
struct Record;

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
};
template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) { return {key, member}; }

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(Record<T>::name)>> : std::true_type {};

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
void read_value(Reader& r, T& out);

template <class T>
void read_record(Reader& r, T& out) {
    constexpr auto& fields = Record<T>::fields;
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    static_assert(n <= 64);
    Kind k = r.peek();
    if (k != Kind::Object && k != Kind::Array) r.type_error(std::string("struct ") + std::string(Record<T>::name));
    out = T{};
    if (k == Kind::Object) {
        std::bitset<64> seen;
        std::string key;
        std::size_t key_offset = 0;
        r.begin_object();
        while (r.next_key(key, key_offset)) {
            bool known = false;
            std::size_t i = 0;
            std::apply([&](const auto&... f) {
                ((known || (f.key == key ? (known = true) : (++i, false))), ...);
            }, fields);
            if (!known) {
                r.skip_value();
                continue;
            }
            if (seen[i]) r.fail_at(key_offset, "duplicate field `" + key + "`");
            seen[i] = true;
            std::size_t j = 0;
            std::apply([&](const auto&... f) {
                ((j++ == i ? (read_value(r, out.*(f.member)), true) : false) || ...);
            }, fields);
        }
    } else {
        r.begin_array();
        std::size_t i = 0;
        while (r.next_element()) {
            if (i == n)
                r.fail_at(r.offset(), "too many elements for struct " + std::string(Record<T>::name) + " (it has " +
                                          std::to_string(n) + " fields)");
            std::size_t j = 0;
            std::apply([&](const auto&... f) {
                ((j++ == i ? (read_value(r, out.*(f.member)), true) : false) || ...);
            }, fields);
            ++i;
        }
    }
}

template <class T>
void read_value(Reader& r, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        r.read_text(out);
    } else if constexpr (std::is_same_v<T, OutsideText>) {
        r.read_outside(out);
    } else if constexpr (std::is_same_v<T, OutsideKey>) {
        r.read_key(out);
    } else if constexpr (std::is_same_v<T, bool>) {
        out = r.read_bool();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        out = r.read_int();
    } else if constexpr (std::is_same_v<T, double>) {
        out = r.read_double();
    } else if constexpr (is_optional<T>::value) {
        if (r.peek() == Kind::Null) {
            r.read_null();
            out.reset();
        } else {
            read_value(r, out.emplace());
        }
    } else if constexpr (is_vector<T>::value) {
        out.clear();
        Kind k = r.peek();
        if (k == Kind::Null) {
            r.read_null();
            return;
        }
        if (k != Kind::Array) r.type_error("an array");
        r.begin_array();
        while (r.next_element()) read_value(r, out.emplace_back());
    } else {
        static_assert(is_record<T>::value, "no JSON reading for this type");
        read_record(r, out);
    }
}

// Calls `f` on every `Leaf` a value read by these rules holds: the value
// itself when it is one, and those of its optionals, its lists and every field
// of its records, at any depth. Const values give const leaves.
template <class Leaf, class T, class F>
void for_each_of(T& value, F&& f) {
    using V = std::remove_const_t<T>;
    if constexpr (std::is_same_v<V, Leaf>) {
        f(value);
    } else if constexpr (is_optional<V>::value) {
        if (value) for_each_of<Leaf>(*value, f);
    } else if constexpr (is_vector<V>::value) {
        for (auto& element : value) for_each_of<Leaf>(element, f);
    } else if constexpr (is_record<V>::value) {
        std::apply([&](const auto&... field) { (for_each_of<Leaf>(value.*(field.member), f), ...); },
                   Record<V>::fields);
    } else {
        static_assert(std::is_same_v<V, std::string> || std::is_same_v<V, OutsideText> ||
                          std::is_same_v<V, OutsideKey> || std::is_same_v<V, bool> ||
                          std::is_same_v<V, std::int64_t> || std::is_same_v<V, double>,
                      "no JSON reading for this type");
    }
}

// Whether a value read by these rules can hold a `Leaf` anywhere: a record
// type that must never hold one says so at compile time.
template <class Leaf, class T>
constexpr bool can_hold() {
    if constexpr (std::is_same_v<T, Leaf>) {
        return true;
    } else if constexpr (is_optional<T>::value || is_vector<T>::value) {
        return can_hold<Leaf, typename T::value_type>();
    } else if constexpr (is_record<T>::value) {
        return std::apply(
            [](const auto&... field) {
                return (can_hold<Leaf, std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>>() || ...);
            },
            Record<T>::fields);
    } else {
        return false;
    }
}

// Every outside text (kept as it came, shown through the way out).
template <class T, class F>
void for_each_outside_text(const T& value, F&& f) { for_each_of<OutsideText>(value, f); }

// Reads the whole text as one T: white space, one value, white space, end;
// each outside text of the records bounded by `text_bound` (see Reader).
template <class T>
Result<T> read_document(std::string_view text, std::size_t text_bound = kNoBound) {
    Reader r(text, text_bound);
    try {
        T out{};
        read_value(r, out);
        r.finish();
        return out;
    } catch (const detail::Failure& f) {
        return fail(f.message);
    }
}

}  // namespace kv::json
