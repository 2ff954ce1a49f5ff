/*
 * Turns the bytes of a JSON chunk into a tree of small values and answers lookups on that tree.
 * parse_glb_json points a JsonBuilder at the bytes; value() picks a parser by the first byte, and
 * array() and object() call back into it for their contents. Containers hold indices until
 * resolve() makes them pointers, so the tree can be read only after parse() has returned true. A
 * failure travels up the recursion as false, with its code left in `error`. The lookups take a
 * null value as "not there", so they can be chained without checks in between.
 */
#include "quarn/glb/json.h"

#include "base/float_parse.h"
#include "base/utf8.h"

namespace quarn {

using namespace base;

// ---------------------------------------------------------------------------------------------
// JsonValue

CSpan<JsonValue> JsonValue::items() const {
    // The kind decides which union member is valid, so another kind must answer with an empty span
    // here and not reinterpret its payload as a pointer.
    return kind_ == Kind::Array ? CSpan<JsonValue>(u_.items, len_) : CSpan<JsonValue>();
}
CSpan<JsonMember> JsonValue::members() const {
    return kind_ == Kind::Object ? CSpan<JsonMember>(u_.members, len_) : CSpan<JsonMember>();
}

// ---------------------------------------------------------------------------------------------
// Parser
//
// One pass of recursive descent. The values of the arrays and objects still open wait on two
// stacks; when one closes, its values move to the end of the tree's element (or member) array
// side by side, and the container keeps their index. The arrays grow while parsing, so indices
// (and offsets into the escaped text) become pointers in one pass at the end.

enum : u8 { kSliceOfInput = 0, kInText = 1 };

// State of one parse. `p` only moves forward and stays at or before `end`; the parse functions
// leave it just past what they consumed when they succeed. After a failure the position, depth and
// stacks are not restored, so a builder serves for one parse only.
struct JsonBuilder {
    const u8* p;
    const u8* end;
    // Arrays and objects open at this moment. It bounds the recursion, and so the use of the call
    // stack.
    u64 depth = 0;
    // Values started so far, containers included. Member names are not counted, since object()
    // reads them through string() directly.
    u64 values = 0;
    GlbError error = GlbError::InvalidJson;
    Vec<JsonValue> item_stack;
    Vec<JsonMember> member_stack;
    JsonTree tree;

    // Records the code and returns false, so a caller can write `return fail()`. A caller that
    // gets false from value() must return false itself: calling fail() there would replace
    // JsonTooLarge with InvalidJson.
    bool fail(GlbError e = GlbError::InvalidJson) {
        error = e;
        return false;
    }

    // The defaulted constructor leaves a local JsonValue uninitialized, so parsed values start
    // here with every field set. Clearing `index` also gives empty containers and null a defined
    // payload.
    static JsonValue make(JsonValue::Kind kind) {
        JsonValue v;
        v.kind_ = kind;
        v.flags_ = kSliceOfInput;
        v.pad_ = 0;
        v.len_ = 0;
        v.u_.index = 0;
        return v;
    }

    void skip_ws() {
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) p++;
    }

    bool literal(const char* lit, usize n) {
        // The length is compared first so that mem_eq stays inside the input. What follows the
        // word is left to the caller: in "[truex]" the literal succeeds and array() then fails on
        // the 'x'.
        if (usize(end - p) < n || !mem_eq(p, lit, n)) return fail();
        p += n;
        return true;
    }

    static int hex_value(u8 ch) {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    }

    // At the opening quotation mark. A string without escapes stays a slice of the input; one
    // with escapes is decoded into the tree's text.
    bool string(JsonValue& out) {
        const u8* start = ++p;
        // Plain bytes up to the next quotation mark, backslash or control byte. Those are ASCII,
        // so the run never splits a multi-byte character; ASCII needs no UTF-8 check.
        bool ascii = true;
        while (p < end) {
            u8 ch = *p;
            if (ch == '"' || ch == '\\' || ch < 0x20) break;
            ascii &= ch < 0x80;
            p++;
        }
        // The loop stopped at the end, a control byte, a quotation mark or a backslash. The first
        // two are errors, because a raw line break or tab must be escaped inside a string.
        if (p >= end || *p < 0x20) return fail();
        if (!ascii && !utf8_valid(Bytes(start, usize(p - start)))) return fail();
        out = make(JsonValue::Kind::String);
        if (*p == '"') {
            out.u_.str = reinterpret_cast<const char*>(start);
            // The cast cannot lose bits, since parse() refuses chunks longer than 32 bits can
            // count.
            out.len_ = u32(p - start);
            p++;
            return true;
        }
        return escaped_string(out, start);
    }

    bool escaped_string(JsonValue& out, const u8* start) {
        Vec<u8>& text = tree.text_;
        // All decoded strings share this one buffer. It may move when it grows, so the value keeps
        // an offset into it, and kInText tells resolve() to add the base address later.
        const usize offset = text.len();
        // The plain run before the first backslash was already checked by string(), so it is
        // copied as it is.
        text.extend(CSpan<u8>(start, usize(p - start)));
        for (;;) {
            if (p >= end) return fail();
            u8 ch = *p;
            if (ch == '"') {
                p++;
                break;
            }
            if (ch < 0x20) return fail();
            if (ch == '\\') {
                // Both the backslash and the letter after it must be present before p[1] is read.
                if (end - p < 2) return fail();
                u8 e = p[1];
                p += 2;
                switch (e) {
                    case '"': text.push('"'); break;
                    case '/': text.push('/'); break;
                    case '\\': text.push('\\'); break;
                    case 'b': text.push('\b'); break;
                    case 'f': text.push('\f'); break;
                    case 'n': text.push('\n'); break;
                    case 'r': text.push('\r'); break;
                    case 't': text.push('\t'); break;
                    case 'u': {
                        if (end - p < 4) return fail();
                        u32 unit = 0;
                        for (int k = 0; k < 4; k++) {
                            int h = hex_value(p[k]);
                            if (h < 0) return fail();
                            unit = unit * 16 + u32(h);
                        }
                        p += 4;
                        // Surrogates are not joined into pairs: each becomes U+FFFD.
                        if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
                        char buf[4];
                        usize n = utf8_encode(unit, buf);
                        text.extend(CSpan<u8>(reinterpret_cast<const u8*>(buf), n));
                        break;
                    }
                    default: return fail();
                }
                continue;
            }
            const u8* run = p;
            while (p < end && *p != '"' && *p != '\\' && *p >= 0x20) p++;
            Bytes bytes(run, usize(p - run));
            // Runs end only at ASCII bytes or the end of input, so a valid character lies wholly
            // within one run and each run can be checked by itself.
            if (!utf8_valid(bytes)) return fail();
            text.extend(CSpan<u8>(bytes.ptr, bytes.len));
        }
        if (text.len() - offset > 0xFFFFFFFFu) return fail();
        out.flags_ = kInText;
        out.u_.index = offset;
        out.len_ = u32(text.len() - offset);
        return true;
    }

    // The cast to u8 wraps bytes below '0' to large values ('/' becomes 255), so a single
    // comparison tests both ends of the range.
    static bool is_digit(u8 ch) { return u8(ch - '0') < 10; }

    // Digits go straight into a 64-bit integer; up to 19 significant digits with a small
    // exponent take the fast exact path, anything else the exact conversion of the text.
    bool number(JsonValue& out) {
        const u8* start = p;
        bool negative = *p == '-';
        if (negative) p++;
        u64 w = 0;
        i32 significant = 0;  // digits in w, from the first non-zero one
        i32 scale = 0;        // power of ten of w's last digit
        const u8* digits_from = p;
        while (p < end && is_digit(*p)) {
            // Leading zeros are skipped while w is 0, so they don't use up any of the 19 digits.
            // Nineteen nines still fit in 64 bits, but a twentieth digit might not. Later integer
            // digits only raise the scale: 12345678901234567890 leaves w = 1234567890123456789,
            // scale 1 and significant 20.
            if (w || *p != '0') {
                if (significant < 19) w = w * 10 + u64(*p - '0');
                else scale++;
                significant++;
            }
            p++;
        }
        if (p == digits_from) return fail();
        bool exact = true;  // w holds every significant digit
        if (p < end && *p == '.') {
            p++;
            const u8* frac_from = p;
            while (p < end && is_digit(*p)) {
                // A fraction digit put into w lowers the scale by one, and so does a zero before
                // the first significant digit. "0.05" ends with w = 5 and scale -2, "1.50" with w
                // = 150 and scale -2. Digits past the nineteenth change neither w nor the scale,
                // only the count.
                if (w || *p != '0') {
                    if (significant < 19) {
                        w = w * 10 + u64(*p - '0');
                        scale--;
                    }
                    significant++;
                } else {
                    scale--;
                }
                p++;
            }
            if (p == frac_from) return fail();
        }
        if (significant > 19) exact = false;
        if (p < end && (*p == 'e' || *p == 'E')) {
            p++;
            bool neg_exp = false;
            if (p < end && (*p == '+' || *p == '-')) neg_exp = *p++ == '-';
            const u8* exp_from = p;
            i64 e = 0;
            while (p < end && is_digit(*p)) {
                // Further exponent digits are consumed but no longer added, so a very long
                // exponent cannot overflow e.
                if (e < 100000) e = e * 10 + (*p - '0');
                p++;
            }
            if (p == exp_from) return fail();
            scale = i32(clamp<i64>(i64(scale) + (neg_exp ? -e : e), -200000, 200000));
        }
        out = make(JsonValue::Kind::Number);
        if (exact) {
            // Zero is settled here to keep its sign: "-0" gives -0.0, whatever the exponent.
            if (w == 0) {
                out.u_.num = negative ? -0.0 : 0.0;
                return true;
            }
            if (Option<f64> v = decimal_to_f64_fast(w, scale)) {
                out.u_.num = negative ? -*v : *v;
                return true;
            }
        }
        // Reached when digits were left out of w or the fast path had no answer. The text runs
        // from `start`, so it includes the minus sign and the result is not negated again.
        Option<f64> v = parse_f64(Str(reinterpret_cast<const char*>(start), usize(p - start)), JSON_DECIMAL);
        if (!v) return fail();
        out.u_.num = *v;
        return true;
    }

    bool value(JsonValue& out) {
        skip_ws();
        if (p >= end) return fail();
        // Counted before the value is parsed, so the limit stops the work early. Exactly
        // JSON_MAX_VALUES values pass; the next one fails with its own error code.
        if (++values > JSON_MAX_VALUES) return fail(GlbError::JsonTooLarge);
        switch (*p) {
            case '"': return string(out);
            case '{': return object(out);
            case '[': return array(out);
            case 't': out = make(JsonValue::Kind::Bool); out.u_.b = true; return literal("true", 4);
            case 'f': out = make(JsonValue::Kind::Bool); out.u_.b = false; return literal("false", 5);
            case 'n': out = make(JsonValue::Kind::Null); return literal("null", 4);
            default:
                if (*p == '-' || is_digit(*p)) return number(out);
                return fail();
        }
    }

    bool array(JsonValue& out) {
        // The check comes before the increment, so 64 open containers are accepted and the 65th
        // fails.
        if (depth >= JSON_MAX_DEPTH) return fail();
        depth++;
        p++;  // '['
        // Elements of the enclosing arrays lie below this mark and must stay untouched; those of
        // this array are pushed above it.
        const usize base = item_stack.len();
        skip_ws();
        if (p < end && *p == ']') {
            p++;
        } else {
            for (;;) {
                // Parsed into a local, because a nested array pushes to item_stack too and could
                // move its storage while the value is being written.
                JsonValue v;
                if (!value(v)) return false;
                item_stack.push(v);
                skip_ws();
                if (p >= end) return fail();
                u8 ch = *p++;
                // After a comma another value is required, so "[1,]" fails when value() meets the
                // bracket.
                if (ch == ',') continue;
                if (ch == ']') break;
                return fail();
            }
        }
        depth--;
        const usize n = item_stack.len() - base;
        out = make(JsonValue::Kind::Array);
        out.len_ = u32(n);
        // Inner arrays close first and so come first in items_. For [1,[2,3],4] the inner array
        // gets index 0 and length 2; the outer one then puts its three elements at index 2, the
        // middle one still referring to index 0.
        out.u_.index = tree.items_.len();
        tree.items_.extend(CSpan<JsonValue>(item_stack.data() + base, n));
        item_stack.truncate(base);
        return true;
    }

    bool object(JsonValue& out) {
        if (depth >= JSON_MAX_DEPTH) return fail();
        depth++;
        p++;  // '{'
        const usize base = member_stack.len();
        skip_ws();
        if (p < end && *p == '}') {
            p++;
        } else {
            for (;;) {
                skip_ws();
                JsonMember m;
                // A name must be a string, so a comma followed by a closing brace fails here.
                // Repeated names are all kept in file order, which lets json_get find the first.
                if (p >= end || *p != '"' || !string(m.name)) return fail();
                skip_ws();
                if (p >= end || *p != ':') return fail();
                p++;
                if (!value(m.value)) return false;
                member_stack.push(m);
                skip_ws();
                if (p >= end) return fail();
                u8 ch = *p++;
                if (ch == ',') continue;
                if (ch == '}') break;
                return fail();
            }
        }
        depth--;
        const usize n = member_stack.len() - base;
        out = make(JsonValue::Kind::Object);
        out.len_ = u32(n);
        out.u_.index = tree.members_.len();
        tree.members_.extend(CSpan<JsonMember>(member_stack.data() + base, n));
        member_stack.truncate(base);
        return true;
    }

    // Indices and text offsets to pointers, now that the arrays no longer move.
    void resolve(JsonValue& v) {
        // Must run exactly once for each stored value, since `index` and the pointers share the
        // same bytes: a second pass over a container would take its pointer for an index.
        switch (v.kind_) {
            case JsonValue::Kind::Array: v.u_.items = tree.items_.data() + v.u_.index; break;
            case JsonValue::Kind::Object: v.u_.members = tree.members_.data() + v.u_.index; break;
            case JsonValue::Kind::String:
                if (v.flags_ == kInText) {
                    v.u_.str = reinterpret_cast<const char*>(tree.text_.data()) + v.u_.index;
                    v.flags_ = kSliceOfInput;
                }
                break;
            default: break;
        }
    }

    bool parse(Bytes chunk) {
        // Lengths and indices are 32-bit; a GLB chunk's length is too.
        if (chunk.len > 0xFFFFFFFFu) return fail();
        // Room for a value in every 32 bytes and a member in every 64, about what models hold
        // (the arrays grow past that by doubling).
        tree.items_.reserve(chunk.len / 32 + 4);
        tree.members_.reserve(chunk.len / 64 + 4);
        item_stack.reserve(64);
        member_stack.reserve(64);
        JsonValue root;
        if (!value(root)) return false;
        skip_ws();
        // skip_ws() has already passed line breaks and tabs, so from here only filler is left. A
        // line break before the NUL bytes is accepted, one after them is not.
        for (; p < end; p++)
            if (*p != 0x00 && *p != 0x20) return fail();
        for (JsonValue& v : tree.items_) resolve(v);
        for (JsonMember& m : tree.members_) {
            resolve(m.name);
            resolve(m.value);
        }
        // The root is in neither array, as no container holds it, so it is resolved separately
        // before being copied into the base part of the tree.
        resolve(root);
        static_cast<JsonValue&>(tree) = root;
        return true;
    }
};

Result<JsonTree, GlbError> parse_glb_json(Bytes chunk) {
    JsonBuilder b{chunk.ptr, chunk.ptr + chunk.len};
    if (!b.parse(chunk)) return err(b.error);
    // The values now point into the tree's own arrays, so this relies on moving a Vec handing over
    // its storage with the elements left in place.
    return move(b.tree);
}

// ---------------------------------------------------------------------------------------------
// Lookups

const JsonValue* json_get(const JsonValue* v, Str key) {
    // A null `v` gives null, so nested lookups such as json_get(json_get(m, "extensions"), key)
    // need no check in between. The search is linear in the number of members.
    if (!v) return nullptr;
    for (const JsonMember& m : v->members())
        if (m.key().eq(key)) return &m.value;
    return nullptr;
}

const JsonValue* json_at(const JsonValue* v, u64 index) {
    if (!v) return nullptr;
    CSpan<JsonValue> items = v->items();
    // The comparison is made in 64 bits before indexing, so a huge index, including the saturated
    // one from json_index, gives null.
    return index < items.len ? &items.ptr[index] : nullptr;
}

usize json_len(const JsonValue* v) { return v ? v->items().len : 0; }

// f64 to the nearest f32; out-of-range magnitudes round to infinity as the hardware would (the
// language leaves that conversion undefined).
f32 nearest_f32(f64 n) {
    const f64 limit = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103: halfway past FLT_MAX
    // The halfway point itself counts as infinity, because ties round to even and the even
    // neighbour is 2^128. NaN fails both comparisons and passes through the cast.
    if (n >= limit) return __builtin_inff();
    if (n <= -limit) return -__builtin_inff();
    return f32(n);
}

static void json_vecn_or(const JsonValue* v, const f32* def, f32* out, usize n) {
    // Defaults go in first, so every later exit leaves `out` complete. With defaults 1, 1, 1 the
    // array [0.5,"x",2] gives 0.5, 1, 2, while [0.5,2] is too short and gives 1, 1, 1.
    for (usize i = 0; i < n; i++) out[i] = def[i];
    if (!v || json_len(v) < n) return;
    CSpan<JsonValue> items = v->items();
    for (usize i = 0; i < n; i++)
        if (items.ptr[i].is_number()) out[i] = nearest_f32(items.ptr[i].as_number());
}

void json_vec3_or(const JsonValue* v, const f32 def[3], f32 out[3]) { json_vecn_or(v, def, out, 3); }
void json_vec4_or(const JsonValue* v, const f32 def[4], f32 out[4]) { json_vecn_or(v, def, out, 4); }

Option<u64> json_index(const JsonValue* v) {
    if (!v || !v->is_number()) return None;
    f64 n = v->as_number();
    if (!(n >= 0.0)) return None;               // negative or NaN
    // Converting 2^64 or more to u64 is undefined in C++, so such numbers, infinity among them,
    // saturate. Below that the fraction is dropped: 2.9 gives 2.
    if (n >= 18446744073709551616.0) return ~u64(0);
    return u64(n);
}

}  // namespace quarn
