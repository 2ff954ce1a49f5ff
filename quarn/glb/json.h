// The JSON chunk of a .glb file: a parser into a tree, and the handful of lookups the reader walks
// it with. Every fault is GlbError::InvalidJson, without position.
//
// Grammar: RFC 8259 values, except that leading zeros are accepted ("007" is 7); at most 64
// arrays and objects nested; strings must be valid UTF-8, escaped surrogates are not joined (each
// becomes U+FFFD); after the root value only white space, then only spaces and NUL bytes (the
// chunk's filler) may follow. Numbers are correctly rounded to f64; too large gives infinity.
//
// The tree is plain 16-byte values in a few arrays that the root (a JsonTree) owns: the elements
// of every array side by side in one, the members of every object in another, and the text of
// strings that hold escapes in a third. Keys and strings without escapes are slices of the
// parsed bytes, so the tree is valid only as long as those bytes are.
#pragma once
#include "base/option.h"
#include "base/result.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn/glb/glb_error.h"

namespace quarn {

using base::f32;
using base::f64;
using base::u64;
using base::usize;

struct JsonMember;

// One value of a tree; copies are views into the tree that holds it.
class JsonValue {
public:
    enum class Kind : base::u8 { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

    JsonValue() = default;  // a zeroed value is Null

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_number() const { return kind_ == Kind::Number; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }

    // The payload of the kind; each answers a neutral value (false, 0, "", empty) for other kinds.
    bool as_bool() const { return kind_ == Kind::Bool && u_.b; }
    f64 as_number() const { return kind_ == Kind::Number ? u_.num : 0.0; }
    base::Str as_string() const { return kind_ == Kind::String ? base::Str(u_.str, len_) : base::Str(); }
    base::CSpan<JsonValue> items() const;       // of an Array
    base::CSpan<JsonMember> members() const;    // of an Object

private:
    friend struct JsonBuilder;
    Kind kind_;
    base::u8 flags_;  // while parsing: where the payload's index points
    base::u16 pad_;
    base::u32 len_;   // bytes of a String, elements of an Array, members of an Object
    union {
        bool b;
        f64 num;
        const char* str;
        const JsonValue* items;
        const JsonMember* members;
        u64 index;  // while parsing
    } u_;
};

struct JsonMember {
    JsonValue name;  // a String
    JsonValue value;
    base::Str key() const { return name.as_string(); }
};

// The root of a parsed document, owning the arrays that hold the tree.
class JsonTree : public JsonValue {
public:
    JsonTree() : JsonValue() {}
    JsonTree(JsonTree&&) noexcept = default;
    JsonTree& operator=(JsonTree&&) noexcept = default;
    JsonTree(const JsonTree&) = delete;
    JsonTree& operator=(const JsonTree&) = delete;

private:
    friend struct JsonBuilder;
    base::Vec<JsonValue> items_;
    base::Vec<JsonMember> members_;
    base::Vec<base::u8> text_;
};

// The nesting limit of arrays and objects together.
inline constexpr u64 JSON_MAX_DEPTH = 64;
// At most this many values in one document. A chunk of tiny values ("[0,0,0,...") would otherwise
// grow a tree some fifty times its own size and exhaust memory on the game's thread; real model
// files stay far below it.
inline constexpr u64 JSON_MAX_VALUES = u64(1) << 22;

// Parses a whole JSON chunk (see the header comment for what may follow the value).
base::Result<JsonTree, GlbError> parse_glb_json(base::Bytes chunk);

// The value of the first member named `key` (compared byte for byte); none for other kinds.
const JsonValue* json_get(const JsonValue* v, base::Str key);
inline const JsonValue* json_get(const JsonValue& v, base::Str key) { return json_get(&v, key); }

// The element at `index` of an Array; null when out of range or not an Array.
const JsonValue* json_at(const JsonValue* v, u64 index);

// Length of an Array; 0 for anything else (also for null).
usize json_len(const JsonValue* v);

// With an Array of at least N elements, each of the first N that is a Number replaces the
// default at its position (rounded to the nearest f32); anything else gives the default.
void json_vec3_or(const JsonValue* v, const f32 def[3], f32 out[3]);
void json_vec4_or(const JsonValue* v, const f32 def[4], f32 out[4]);

// f64 to the nearest f32, magnitudes past the f32 range giving infinity.
f32 nearest_f32(f64 n);

// A Number n >= 0 truncated toward zero, saturated at 2^64 - 1; none for negative numbers, NaN,
// other kinds and null.
base::Option<u64> json_index(const JsonValue* v);

}  // namespace quarn
