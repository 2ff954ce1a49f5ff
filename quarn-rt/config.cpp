/*
 * Reads a settings text line by line into entries and errors, and answers questions about the
 * entries. parse_config carries the current section from line to line and puts it in front of the
 * keys below it; a value loses one layer of quotes in parse_value and any further layers in
 * unquote_rounds. A bad line is recorded and parsing goes on. Repeated keys stay in the list, so
 * both lookups have to make the last one win. Values remain text until a caller applies one of the
 * typed readings.
 */
#include "quarn-rt/config.h"

#include "base/fmt.h"
#include "base/float_parse.h"
#include "base/utf8.h"

namespace quarn_rt {

namespace {

// Extra unquoting rounds for values that were quoted or escaped more than once.
constexpr int MAX_VALUE_ROUNDS = 16;

// The UTF-8 byte order mark. parse_config takes it off the start of any line, not just the first,
// because it would otherwise count as part of the key and fail validate_key.
constexpr Str BOM = "\xEF\xBB\xBF";

constexpr Str ERR_ARRAY_OF_TABLES = "arrays of tables (`[[...]]`) are not supported";
constexpr Str ERR_HEADER_NO_CLOSE = "section header without `]`";
constexpr Str ERR_HEADER_TRAILING = "unexpected text after the section header";
constexpr Str ERR_BAD_SECTION = "bad section name";
constexpr Str ERR_NO_EQUALS = "expected `key = value`";
constexpr Str ERR_BAD_KEY = "bad key (use letters, digits, `_`, `-` and `.`)";
constexpr Str ERR_UNKNOWN_ESCAPE = "unknown escape (use \\\" \\\\ \\n \\t)";
constexpr Str ERR_AFTER_QUOTE = "unexpected text after the closing quote";
constexpr Str ERR_NO_CLOSING_DOUBLE = "string without a closing `\"`";
constexpr Str ERR_NO_CLOSING_SINGLE = "string without a closing `'`";
constexpr Str ERR_MISSING_VALUE = "missing value";
constexpr Str ERR_ARRAY_OR_TABLE = "arrays and inline tables are not supported";

// Empty, or a comment.
bool rest_is_blank(Str rest) {
    Str r = trim_white_space(rest);
    return r.is_empty() || r[0] == '#';
}

// The lines are views into `text`, which must outlive them. Blank lines are kept so that index + 1
// stays the line number: "a\r\n\nb" gives "a", "" and "b". Only a last line with nothing in it is
// dropped.
void split_lines(Str text, Vec<Str>& out) {
    usize start = 0;
    for (;;) {
        isize lf = text.find('\n', start);
        usize end = lf < 0 ? text.len : usize(lf);
        Str line = text.sub(start, end - start);
        if (lf >= 0 && line.len > 0 && line.ptr[line.len - 1] == '\r') line.len--;
        if (lf < 0) {
            if (!line.is_empty()) out.push(line);
            return;
        }
        out.push(line);
        start = end + 1;
    }
}

// Expects v[0] to be the opening quote and starts behind it. The first quote without a backslash
// closes the string, and only blanks or a comment may follow, so "a\"b" # x gives a"b.
Result<String, Str> parse_basic(Str v) {
    String out;
    usize i = 1;
    while (i < v.len) {
        char c = v.ptr[i];
        if (c == '\\') {
            if (i + 1 >= v.len) return err(ERR_UNKNOWN_ESCAPE);
            char e = v.ptr[i + 1];
            switch (e) {
                case '"': out.push('"'); break;
                case '\\': out.push('\\'); break;
                case 'n': out.push('\n'); break;
                case 't': out.push('\t'); break;
                default: return err(ERR_UNKNOWN_ESCAPE);
            }
            i += 2;
            continue;
        }
        if (c == '"') {
            if (!rest_is_blank(v.sub(i + 1))) return err(ERR_AFTER_QUOTE);
            return out;
        }
        out.push(c);
        i++;
    }
    return err(ERR_NO_CLOSING_DOUBLE);
}

// No escapes are read, so the next single quote ends the text and a literal cannot contain one.
Result<String, Str> parse_literal(Str v) {
    isize close = v.find('\'', 1);
    if (close < 0) return err(ERR_NO_CLOSING_SINGLE);
    if (!rest_is_blank(v.sub(usize(close) + 1))) return err(ERR_AFTER_QUOTE);
    return String(v.sub(1, usize(close) - 1));
}

// A value that was quoted or escaped more than once ends as its innermost text. The text of a
// literal string keeps its backslashes: double quotes inside it are taken off without reading
// escapes, so '"C:\temp\new"' is C:\temp\new.
String unquote_rounds(String value, bool literal) {
    for (int round = 0; round < MAX_VALUE_ROUNDS; round++) {
        if (value.is_empty()) break;
        // A view into `value`, so the candidate must be complete before `value` is replaced at the
        // end of the round.
        Str v = value.str();
        Option<Result<String, Str>> candidate;
        if (literal && v[0] == '"') {
            isize close = v.find('"', 1);
            if (close < 0 || !rest_is_blank(v.sub(usize(close) + 1))) break;
            candidate.emplace(String(v.sub(1, usize(close) - 1)));
        } else if (v[0] == '"' || v[0] == '\'') {
            literal = v[0] == '\'';
            candidate.emplace(parse_value(v));
        } else if (!literal && v[0] == '\\' && v.contains("\\\"")) {
            // Escaped quotes whose outer pair is already gone. Putting a pair back lets
            // parse_value read the escapes: \"F5\" becomes "F5" in this round and F5 in the next.
            String wrapped;
            wrapped.reserve(v.len + 2);
            wrapped.push('"').append(v).push('"');
            candidate.emplace(parse_value(wrapped));
        } else {
            break;
        }
        // A round that fails or changes nothing ends the loop and keeps the text as it stood
        // before, so a value that merely looks quoted is no error.
        if (candidate->is_err() || candidate->value() == v) break;
        value = candidate->release_value();
    }
    return value;
}

bool has_dot(Str s) { return s.find('.') >= 0; }

}  // namespace

String config_error_text(const ConfigError& e) { return format("line {}: {}", e.line, e.message); }

bool validate_key(Str key) {
    if (key.is_empty() || key[0] == '.' || key[key.len - 1] == '.') return false;
    for (usize i = 0; i < key.len; i++) {
        char c = key.ptr[i];
        bool ok = is_ascii_alpha(c) || is_ascii_digit(c) || c == '_' || c == '-' || c == '.';
        if (!ok) return false;
        if (c == '.' && i > 0 && key.ptr[i - 1] == '.') return false;
    }
    return true;
}

Result<String, Str> parse_value(Str v) {
    if (!v.is_empty() && v[0] == '"') return parse_basic(v);
    if (!v.is_empty() && v[0] == '\'') return parse_literal(v);
    // In a bare value the first '#' starts a comment even without a space before it: red#1 gives
    // red. A value that holds '#' has to be quoted.
    isize hash = v.find('#');
    Str bare = trim_white_space(hash < 0 ? v : v.sub(0, usize(hash)));
    if (bare.is_empty()) return err(ERR_MISSING_VALUE);
    if (bare[0] == '[' || bare[0] == '{') return err(ERR_ARRAY_OR_TABLE);
    return String(bare);
}

ParsedConfig parse_config(Str text) {
    ParsedConfig out;
    Vec<Str> lines;
    split_lines(text, lines);
    // None until the first good header. A header that fails leaves this as it was, so the keys
    // below it go to the section before.
    Option<String> section;
    auto fail = [&](Str message, u64 line) { out.errors.push(ConfigError{String(message), line}); };

    for (usize n = 0; n < lines.len(); n++) {
        u64 line_no = n + 1;
        Str line = trim_white_space(lines[n]);
        while (line.starts_with(BOM)) line = line.sub(BOM.len);
        if (line.is_empty() || line[0] == '#') continue;

        if (line[0] == '[') {
            if (line.len > 1 && line[1] == '[') { fail(ERR_ARRAY_OF_TABLES, line_no); continue; }
            isize close = line.find(']', 1);
            if (close < 0) { fail(ERR_HEADER_NO_CLOSE, line_no); continue; }
            if (!rest_is_blank(line.sub(usize(close) + 1))) { fail(ERR_HEADER_TRAILING, line_no); continue; }
            Str name = trim_white_space(line.sub(1, usize(close) - 1));
            if (!validate_key(name)) { fail(ERR_BAD_SECTION, line_no); continue; }
            section = to_ascii_lower(name);
            continue;
        }

        // Splits at the first '=', so the value may hold more of them: k = a=b gives a=b.
        isize eq = line.find('=');
        if (eq < 0) { fail(ERR_NO_EQUALS, line_no); continue; }
        Str key = trim_white_space(line.sub(0, usize(eq)));
        if (!validate_key(key)) { fail(ERR_BAD_KEY, line_no); continue; }
        Result<String, Str> value = parse_value(trim_white_space(line.sub(usize(eq) + 1)));
        if (value.is_err()) { fail(value.error(), line_no); continue; }

        String full;
        // Under [pad], Chord becomes pad.chord. Before any header, pad.chord stays as it is and
        // speed becomes quarn.speed, so a stored key always has a section.
        if (section) {
            full.append(*section).push('.');
        } else if (!has_dot(key)) {
            full.append("quarn.");
        }
        full.append(to_ascii_lower(key));
        // parse_value has removed the quotes, so the raw text is looked at again to learn whether
        // the value was a literal, which decides how unquote_rounds treats backslashes.
        Str raw = trim_white_space(line.sub(usize(eq) + 1));
        bool literal = !raw.is_empty() && raw[0] == '\'';
        out.entries.push(ConfigEntry{move(full), unquote_rounds(value.release_value(), literal)});
    }
    return out;
}

// The result points into `entries` and is good only while they stay unchanged.
Option<Str> config_lookup(CSpan<ConfigEntry> entries, Str key) {
    for (usize i = entries.len; i > 0; i--)
        if (entries[i - 1].key.str().eq_ignore_ascii_case(key)) return entries[i - 1].value.str();
    return None;
}

Vec<SectionEntry> config_section(CSpan<ConfigEntry> entries, Str section) {
    Vec<SectionEntry> out;
    for (const ConfigEntry& e : entries) {
        Str k = e.key;
        // The length test comes first because it keeps the index in range; it also drops keys with
        // nothing after the dot. For section pad, padx.y fails on its fourth byte, and pad.a.b
        // gives the subkey a.b.
        if (k.len <= section.len + 1 || k[section.len] != '.') continue;
        if (!k.sub(0, section.len).eq_ignore_ascii_case(section)) continue;
        Str sub = k.sub(section.len + 1);
        bool seen = false;
        for (SectionEntry& s : out) {
            if (s.subkey == sub) {
                s.value = e.value;
                seen = true;
                break;
            }
        }
        if (!seen) out.push(SectionEntry{String(sub), e.value});
    }
    return out;
}

Option<bool> parse_bool_setting(Str text) {
    String t = to_ascii_lower(trim_white_space(text));
    static const char* const YES[] = {"1", "on", "yes", "true"};
    static const char* const NO[] = {"0", "no", "off", "false"};
    for (const char* w : YES)
        if (t == w) return true;
    for (const char* w : NO)
        if (t == w) return false;
    return None;
}

Option<u64> parse_u64(Str text) {
    Str t = trim_white_space(text);
    String digits;
    digits.reserve(t.len);
    for (char c : t)
        if (c != '_') digits.push(c);
    Str d = digits.str();
    u32 radix = 10;
    if (d.starts_with("0x") || d.starts_with("0X")) {
        radix = 16;
        d = d.sub(2);
    }
    if (d.starts_with("+")) d = d.sub(1);
    // Text such as 0x, + or _ has no digits left by now and is invalid, not zero.
    if (d.is_empty()) return None;
    u64 v = 0;
    for (char c : d) {
        u32 digit;
        if (is_ascii_digit(c)) digit = u32(c - '0');
        else if (radix == 16 && c >= 'a' && c <= 'f') digit = u32(c - 'a' + 10);
        else if (radix == 16 && c >= 'A' && c <= 'F') digit = u32(c - 'A' + 10);
        else return None;
        // Stops at the first step that no longer fits: 18446744073709551615 is accepted and one
        // more gives none instead of wrapping to 0.
        if (__builtin_mul_overflow(v, u64(radix), &v) || __builtin_add_overflow(v, u64(digit), &v)) return None;
    }
    return v;
}

Option<f32> parse_f32_in_range(Str text, f32 min, f32 max) {
    Option<f32> v = parse_f32(trim_white_space(text));
    if (!v) return None;
    f32 x = *v;
    // A finite number minus itself is 0, but infinity minus itself is NaN, which differs from 0.
    // Without this test an infinite `max` would let infinity through.
    if (x != x || x - x != 0.0f) return None;  // NaN or infinite
    if (!(min <= x && x <= max)) return None;
    return x;
}

}  // namespace quarn_rt
