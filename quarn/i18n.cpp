#include "quarn/i18n.h"

#include "base/utf8.h"
#include "quarn-rt/log.h"

namespace quarn {

const LanguageRow LANGUAGES[LANGUAGE_COUNT] = {
    {"en", "English", "English", 1, 0, 1},
    {"es", "Spanish", "Español", 1, 0, 1},
    {"pt-BR", "Portuguese (Brazil)", "Português (Brasil)", 2, 0, 1},
    {"fr", "French", "Français", 2, 0, 1},
    {"de", "German", "Deutsch", 1, 0, 1},
    {"it", "Italian", "Italiano", 1, 0, 1},
    {"ru", "Russian", "Русский", 3, 0, 1},
    {"pl", "Polish", "Polski", 4, 0, 1},
    {"tr", "Turkish", "Türkçe", 1, 0, 1},
    {"uk", "Ukrainian", "Українська", 3, 0, 1},
    {"nl", "Dutch", "Nederlands", 1, 0, 1},
    {"cs", "Czech", "Čeština", 5, 0, 1},
    {"sv", "Swedish", "Svenska", 1, 0, 1},
    {"da", "Danish", "Dansk", 1, 0, 1},
    {"nb", "Norwegian", "Norsk bokmål", 1, 0, 1},
    {"fi", "Finnish", "Suomi", 1, 0, 1},
    {"ro", "Romanian", "Română", 6, 0, 1},
    {"hu", "Hungarian", "Magyar", 1, 0, 1},
    {"el", "Greek", "Ελληνικά", 1, 0, 1},
    {"id", "Indonesian", "Bahasa Indonesia", 0, 0, 1},
    {"vi", "Vietnamese", "Tiếng Việt", 0, 0, 1},
    {"ja", "Japanese", "日本語", 0, 0, 0},
    {"ko", "Korean", "한국어", 0, 0, 0},
    {"zh-CN", "Chinese (Simplified)", "简体中文", 0, 0, 0},
    {"zh-TW", "Chinese (Traditional)", "繁體中文", 0, 0, 0},
    {"th", "Thai", "ไทย", 0, 0, 0},
    {"hi", "Hindi", "हिन्दी", 2, 0, 0},
    {"ar", "Arabic", "العربية", 7, 1, 0},
    {"he", "Hebrew", "עברית", 8, 1, 0},
};

namespace {

constinit usize g_current_language = 0;

// What tr found for a key, per language: the built-in texts never change, and menus ask for the
// same few keys every tick, so each key's text is looked up once. Keys are the code's own
// constants, so the memo stays small; past its bound, lookups are simply not remembered.
struct TrMemo {
    usize language;
    String key;
    String text;
};
constexpr usize TR_MEMO_MAX = 256;
QUARN_NO_DESTROY constinit Vec<TrMemo> g_tr_memo = {};

// ---- translation text lines ----

Str strip_line(Str line) {
    // Byte order marks may lead any line (texts pasted together keep theirs).
    while (line.starts_with("\xEF\xBB\xBF")) line = line.sub(3);
    return line.trim();
}

Str strip_quotes(Str s) {
    while (!s.is_empty() && s[0] == '"') s = s.sub(1);
    while (!s.is_empty() && s[s.len - 1] == '"') s = s.sub(0, s.len - 1);
    return s;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code point of `digits` hexadecimal digits at v[at]; none when a digit is missing or the
// value is a surrogate or beyond U+10FFFF.
Option<u32> escape_code_point(Str v, usize at, usize digits) {
    if (at + digits > v.len) return None;
    u32 cp = 0;
    for (usize i = 0; i < digits; i++) {
        int d = hex_digit(v[at + i]);
        if (d < 0) return None;
        cp = cp * 16 + u32(d);
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return None;
    return cp;
}

// A basic string (escapes) or a literal string (none); text after the closing quote is ignored.
Option<String> parse_value(Str v) {
    if (v.is_empty()) return None;
    if (v[0] == '\'') {
        isize end = v.find('\'', 1);
        if (end < 0) return None;
        return String(v.sub(1, usize(end) - 1));
    }
    if (v[0] != '"') return None;
    String out;
    for (usize i = 1; i < v.len;) {
        char c = v[i];
        if (c == '"') return out;
        if (c != '\\') {
            out.push(c);
            i++;
            continue;
        }
        if (i + 1 >= v.len) return None;  // a backslash ends the line: the string is unclosed
        char e = v[i + 1];
        if (e == 'u' || e == 'U') {
            usize digits = e == 'u' ? 4 : 8;
            Option<u32> cp = escape_code_point(v, i + 2, digits);
            if (!cp) return None;
            out.push_char(*cp);
            i += 2 + digits;
            continue;
        }
        if (e == '"') out.push('"');
        else if (e == '\\') out.push('\\');
        else if (e == 'n') out.push('\n');
        else if (e == 't') out.push('\t');
        else out.push('\\').push(e);  // any other pair stays as written
        i += 2;
    }
    return None;
}

bool is_placeholder_char(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_'; }

Str language_code_for_texts(usize row) {
    const LanguageRow& r = LANGUAGES[row < LANGUAGE_COUNT ? row : LANGUAGE_COUNT - 1];
    return r.has_texts ? r.code : Str("en");
}

}  // namespace

Option<String> parse_translation(Str text, Str key) {
    Str section;
    usize pos = 0;
    while (pos <= text.len) {
        isize nl = text.find('\n', pos);
        usize end = nl < 0 ? text.len : usize(nl);
        Str line = strip_line(text.sub(pos, end - pos));
        pos = end + 1;
        if (line.is_empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            Str rest = line.sub(1);
            while (!rest.is_empty() && rest[rest.len - 1] == ']') rest = rest.sub(0, rest.len - 1);
            section = rest.trim();
            continue;
        }
        isize eq = line.find('=');
        if (eq < 0) continue;
        Str k = strip_quotes(line.sub(0, usize(eq)).trim());
        bool matches = section.is_empty()
                           ? k.eq(key)
                           : key.len == section.len + 1 + k.len && key.starts_with(section) &&
                                 key[section.len] == '.' && key.sub(section.len + 1).eq(k);
        if (matches) return parse_value(line.sub(usize(eq) + 1).trim());
    }
    return None;
}

Option<String> builtin_text(Str code, Str key) {
    for (const BuiltinText& t : builtin_texts())
        if (t.code.eq_ignore_ascii_case(code)) return parse_translation(t.text, key);
    return None;
}

namespace {

String tr_lookup(usize language, Str key) {
    if (Option<String> s = builtin_text(language_code_for_texts(language), key)) return move(*s);
    if (Option<String> s = builtin_text("en", key)) return move(*s);
    return String(key);
}

// The memo's entry for the key in the current language, made on first use; null once the memo
// is full. The entry stays valid until the next call.
const TrMemo* tr_memo(Str key) {
    usize language = current_language();
    for (const TrMemo& m : g_tr_memo)
        if (m.language == language && m.key.str().eq(key)) return &m;
    if (g_tr_memo.len() == TR_MEMO_MAX) return nullptr;
    g_tr_memo.push(TrMemo{language, String(key), tr_lookup(language, key)});
    return &g_tr_memo[g_tr_memo.len() - 1];
}

}  // namespace

String tr(Str key) {
    if (const TrMemo* m = tr_memo(key)) return m->text;
    return tr_lookup(current_language(), key);
}

String fill_placeholders(Str text, CSpan<TrArg> args) {
    if (text.find('{') < 0) return String(text);
    String out;
    usize size = text.len;
    for (const TrArg& a : args) size += a.value.len;
    out.reserve(size);
    usize i = 0;
    while (i < text.len) {
        isize open = text.find('{', i);
        if (open < 0) {
            out.append(text.sub(i));
            break;
        }
        out.append(text.sub(i, usize(open) - i));
        isize close = text.find('}', usize(open) + 1);
        bool placeholder = close >= 0;
        for (usize j = usize(open) + 1; placeholder && j < usize(close); j++)
            placeholder = is_placeholder_char(text[j]);
        if (!placeholder) {
            out.push('{');
            i = usize(open) + 1;
            continue;
        }
        Str name = text.sub(usize(open) + 1, usize(close) - usize(open) - 1);
        const TrArg* arg = nullptr;
        for (const TrArg& a : args)
            if (a.name.eq(name)) {
                arg = &a;
                break;
            }
        out.append(arg ? arg->value : text.sub(usize(open), usize(close) - usize(open) + 1));
        i = usize(close) + 1;
    }
    return out;
}

String tr_args(Str key, CSpan<TrArg> args) {
    if (const TrMemo* m = tr_memo(key)) return fill_placeholders(m->text, args);
    return fill_placeholders(tr(key), args);
}

Option<usize> language_find(Str code) {
    for (usize i = 0; i < LANGUAGE_COUNT; i++)
        if (LANGUAGES[i].code.eq_ignore_ascii_case(code)) return i;
    return None;
}

bool subtag_match(CSpan<Str> subtags, Str code) {
    for (Str s : subtags)
        if (s.eq_ignore_ascii_case(code)) return true;
    return false;
}

usize language_for_tag(Str value) {
    // A locale name keeps only its language part: no code page (".UTF-8"), no modifier ("@latin").
    Str v = value.trim();
    for (usize i = 0; i < v.len; i++)
        if (v[i] == '.' || v[i] == '@') {
            v = v.sub(0, i);
            break;
        }
    if (v.is_empty()) return 0;
    String tag(v.sub(0, 32));
    for (char& c : tag.raw())
        if (c == '_') c = '-';
    if (!utf8_valid(tag.str())) return 0;
    if (Option<usize> row = language_find(tag)) return *row;

    Str t = tag.str();
    isize dash = t.find('-');
    Str primary = dash < 0 ? t : t.sub(0, usize(dash));
    Str subtags[3];
    usize n = 0;
    for (usize at = dash < 0 ? t.len : usize(dash) + 1; dash >= 0 && n < 3;) {
        isize next = t.find('-', at);
        usize end = next < 0 ? t.len : usize(next);
        subtags[n++] = t.sub(at, end - at);
        if (next < 0) break;
        at = end + 1;
    }
    CSpan<Str> subs(subtags, n);
    Str code = primary;
    if (primary.eq_ignore_ascii_case("zh")) {
        bool traditional = subtag_match(subs, "Hant") ||
                           ((subtag_match(subs, "TW") || subtag_match(subs, "HK") || subtag_match(subs, "MO")) &&
                            !subtag_match(subs, "Hans"));
        code = traditional ? "zh-TW" : "zh-CN";
    } else if (primary.eq_ignore_ascii_case("pt")) {
        code = "pt-BR";
    } else if (primary.eq_ignore_ascii_case("iw")) {
        code = "he";
    } else if (primary.eq_ignore_ascii_case("in")) {
        code = "id";
    } else if (primary.eq_ignore_ascii_case("no") || primary.eq_ignore_ascii_case("nn")) {
        code = "nb";
    }
    return language_find(code).value_or(0);
}

void pick_language(CSpan<quarn_rt::ConfigEntry> merged) {
    Option<Str> value = quarn_rt::config_lookup(merged, "quarn.language");
    usize row = value ? language_for_tag(*value) : 0;
    set_current_language(row);
    const LanguageRow& r = LANGUAGES[row];
    if (r.code.eq("en")) return;
    quarn_rt::log_args("language: {} ({}), menus in {}", r.english_name, r.code,
                       r.has_texts ? r.english_name : LANGUAGES[0].english_name);
}

usize current_language() { return g_current_language < LANGUAGE_COUNT ? g_current_language : LANGUAGE_COUNT - 1; }

void set_current_language(usize row) { g_current_language = row; }

}  // namespace quarn
