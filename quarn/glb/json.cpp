#include "quarn/glb/json.h"

#include "base/float_parse.h"
#include "base/utf8.h"

namespace quarn {

using namespace base;

// ---------------------------------------------------------------------------------------------
// JsonValue

JsonValue JsonValue::boolean(bool b) {
    JsonValue v;
    v.kind_ = Kind::Bool;
    v.u_.b = b;
    return v;
}
JsonValue JsonValue::number(f64 n) {
    JsonValue v;
    v.kind_ = Kind::Number;
    v.u_.num = n;
    return v;
}
JsonValue JsonValue::string(String s) {
    JsonValue v;
    v.kind_ = Kind::String;
    new (&v.u_.str) String(move(s));
    return v;
}
JsonValue JsonValue::array(Vec<JsonValue> items) {
    JsonValue v;
    v.kind_ = Kind::Array;
    new (&v.u_.arr) Vec<JsonValue>(move(items));
    return v;
}
JsonValue JsonValue::object(Vec<JsonMember> members) {
    JsonValue v;
    v.kind_ = Kind::Object;
    new (&v.u_.obj) Vec<JsonMember>(move(members));
    return v;
}

JsonValue::JsonValue(JsonValue&& o) noexcept : kind_(o.kind_) {
    switch (kind_) {
        case Kind::Null: break;
        case Kind::Bool: u_.b = o.u_.b; break;
        case Kind::Number: u_.num = o.u_.num; break;
        case Kind::String: new (&u_.str) String(move(o.u_.str)); break;
        case Kind::Array: new (&u_.arr) Vec<JsonValue>(move(o.u_.arr)); break;
        case Kind::Object: new (&u_.obj) Vec<JsonMember>(move(o.u_.obj)); break;
    }
}

JsonValue& JsonValue::operator=(JsonValue&& o) noexcept {
    if (this != &o) {
        release();
        new (this) JsonValue(move(o));
    }
    return *this;
}

JsonValue::~JsonValue() { release(); }

void JsonValue::release() {
    switch (kind_) {
        case Kind::String: u_.str.~String(); break;
        case Kind::Array: u_.arr.~Vec<JsonValue>(); break;
        case Kind::Object: u_.obj.~Vec<JsonMember>(); break;
        default: break;
    }
    kind_ = Kind::Null;
}

CSpan<JsonValue> JsonValue::items() const { return kind_ == Kind::Array ? u_.arr.span() : CSpan<JsonValue>(); }
CSpan<JsonMember> JsonValue::members() const {
    return kind_ == Kind::Object ? u_.obj.span() : CSpan<JsonMember>();
}

// ---------------------------------------------------------------------------------------------
// Parser

namespace {

struct JsonCursor {
    const u8* p;
    usize len;
    usize pos = 0;
    u64 depth = 0;
    u64 values = 0;

    bool at_end() const { return pos >= len; }
    u8 peek() const { return p[pos]; }
    void skip_ws() {
        while (pos < len && (p[pos] == ' ' || p[pos] == '\t' || p[pos] == '\n' || p[pos] == '\r')) pos++;
    }
};

using JsonResult = Result<JsonValue, GlbError>;
Err<GlbError> invalid() { return err(GlbError::InvalidJson); }

Result<Unit, GlbError> expect_literal(JsonCursor& c, Str lit) {
    if (c.len - c.pos < lit.len || !mem_eq(c.p + c.pos, lit.ptr, lit.len)) return invalid();
    c.pos += lit.len;
    return Unit{};
}

int hex_value(u8 ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// At the opening quotation mark.
Result<String, GlbError> parse_json_string(JsonCursor& c) {
    if (c.at_end() || c.peek() != '"') return invalid();
    c.pos++;
    String out;
    for (;;) {
        if (c.at_end()) return invalid();
        u8 ch = c.peek();
        if (ch == '"') {
            c.pos++;
            return out;
        }
        if (ch < 0x20) return invalid();
        if (ch == '\\') {
            if (c.len - c.pos < 2) return invalid();
            u8 e = c.p[c.pos + 1];
            c.pos += 2;
            switch (e) {
                case '"': out.push('"'); break;
                case '/': out.push('/'); break;
                case '\\': out.push('\\'); break;
                case 'b': out.push('\b'); break;
                case 'f': out.push('\f'); break;
                case 'n': out.push('\n'); break;
                case 'r': out.push('\r'); break;
                case 't': out.push('\t'); break;
                case 'u': {
                    if (c.len - c.pos < 4) return invalid();
                    u32 unit = 0;
                    for (int k = 0; k < 4; k++) {
                        int h = hex_value(c.p[c.pos + k]);
                        if (h < 0) return invalid();
                        unit = unit * 16 + u32(h);
                    }
                    c.pos += 4;
                    // Surrogates are not joined into pairs: each becomes U+FFFD.
                    out.push_char(unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
                    break;
                }
                default: return invalid();
            }
            continue;
        }
        // A plain run up to the next quotation mark, backslash or control byte. Those are ASCII,
        // so the run never splits a multi-byte character.
        usize start = c.pos;
        while (c.pos < c.len && c.p[c.pos] != '"' && c.p[c.pos] != '\\' && c.p[c.pos] >= 0x20) c.pos++;
        Bytes run(c.p + start, c.pos - start);
        if (!utf8_valid(run)) return invalid();
        out.append(Str::from_bytes(run));
    }
}

bool is_digit(u8 ch) { return ch >= '0' && ch <= '9'; }

JsonResult parse_json_number(JsonCursor& c) {
    usize start = c.pos;
    if (c.peek() == '-') c.pos++;
    auto digits = [&]() {
        usize from = c.pos;
        while (c.pos < c.len && is_digit(c.p[c.pos])) c.pos++;
        return c.pos > from;
    };
    if (!digits()) return invalid();
    if (c.pos < c.len && c.p[c.pos] == '.') {
        c.pos++;
        if (!digits()) return invalid();
    }
    if (c.pos < c.len && (c.p[c.pos] == 'e' || c.p[c.pos] == 'E')) {
        c.pos++;
        if (c.pos < c.len && (c.p[c.pos] == '+' || c.p[c.pos] == '-')) c.pos++;
        if (!digits()) return invalid();
    }
    Option<f64> v = parse_f64(Str(reinterpret_cast<const char*>(c.p + start), c.pos - start), JSON_DECIMAL);
    if (!v) return invalid();
    return JsonValue::number(*v);
}

JsonResult parse_json_value(JsonCursor& c);

JsonResult parse_json_array(JsonCursor& c) {
    if (c.depth >= JSON_MAX_DEPTH) return invalid();
    c.depth++;
    c.pos++;  // '['
    Vec<JsonValue> items;
    c.skip_ws();
    if (!c.at_end() && c.peek() == ']') {
        c.pos++;
    } else {
        for (;;) {
            items.push(TRY(parse_json_value(c)));
            c.skip_ws();
            if (c.at_end()) return invalid();
            u8 ch = c.peek();
            c.pos++;
            if (ch == ',') continue;
            if (ch == ']') break;
            return invalid();
        }
    }
    c.depth--;
    return JsonValue::array(move(items));
}

JsonResult parse_json_object(JsonCursor& c) {
    if (c.depth >= JSON_MAX_DEPTH) return invalid();
    c.depth++;
    c.pos++;  // '{'
    Vec<JsonMember> members;
    c.skip_ws();
    if (!c.at_end() && c.peek() == '}') {
        c.pos++;
    } else {
        for (;;) {
            c.skip_ws();
            String key = TRY(parse_json_string(c));
            c.skip_ws();
            if (c.at_end() || c.peek() != ':') return invalid();
            c.pos++;
            JsonValue value = TRY(parse_json_value(c));
            members.push(JsonMember{move(key), move(value)});
            c.skip_ws();
            if (c.at_end()) return invalid();
            u8 ch = c.peek();
            c.pos++;
            if (ch == ',') continue;
            if (ch == '}') break;
            return invalid();
        }
    }
    c.depth--;
    return JsonValue::object(move(members));
}

JsonResult parse_json_value(JsonCursor& c) {
    c.skip_ws();
    if (c.at_end()) return invalid();
    if (++c.values > JSON_MAX_VALUES) return err(GlbError::JsonTooLarge);
    u8 ch = c.peek();
    switch (ch) {
        case '"': return JsonValue::string(TRY(parse_json_string(c)));
        case 't': TRY(expect_literal(c, "true")); return JsonValue::boolean(true);
        case 'f': TRY(expect_literal(c, "false")); return JsonValue::boolean(false);
        case 'n': TRY(expect_literal(c, "null")); return JsonValue();
        case '[': return parse_json_array(c);
        case '{': return parse_json_object(c);
        default:
            if (ch == '-' || is_digit(ch)) return parse_json_number(c);
            return invalid();
    }
}

}  // namespace

Result<JsonValue, GlbError> parse_glb_json(Bytes chunk) {
    JsonCursor c{chunk.ptr, chunk.len};
    JsonValue root = TRY(parse_json_value(c));
    c.skip_ws();
    for (usize i = c.pos; i < c.len; i++)
        if (c.p[i] != 0x00 && c.p[i] != 0x20) return invalid();
    return root;
}

// ---------------------------------------------------------------------------------------------
// Lookups

const JsonValue* json_get(const JsonValue* v, Str key) {
    if (!v) return nullptr;
    for (const JsonMember& m : v->members())
        if (m.key.str().eq(key)) return &m.value;
    return nullptr;
}

const JsonValue* json_at(const JsonValue* v, u64 index) {
    if (!v) return nullptr;
    CSpan<JsonValue> items = v->items();
    return index < items.len ? &items.ptr[index] : nullptr;
}

usize json_len(const JsonValue* v) { return v ? v->items().len : 0; }

// f64 to the nearest f32; out-of-range magnitudes round to infinity as the hardware would (the
// language leaves that conversion undefined).
f32 nearest_f32(f64 n) {
    const f64 limit = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103: halfway past FLT_MAX
    if (n >= limit) return __builtin_inff();
    if (n <= -limit) return -__builtin_inff();
    return f32(n);
}

static void json_vecn_or(const JsonValue* v, const f32* def, f32* out, usize n) {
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
    if (n >= 18446744073709551616.0) return ~u64(0);
    return u64(n);
}

}  // namespace quarn
