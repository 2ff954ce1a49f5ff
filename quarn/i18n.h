// Translations: the framework's own on-screen texts (menu hints, statuses, binding messages, the
// pad picker's title, the text prompt) looked up by dotted key in translation texts built into the
// library, one for each language that has them. No translation is read from disk, and the log
// never uses them.
#pragma once
#include "base/option.h"
#include "base/span.h"
#include "base/str.h"
#include "base/types.h"
#include "quarn-rt/config.h"

namespace quarn {

using namespace base;

struct LanguageRow {
    Str code;
    Str english_name;
    Str native_name;
    u8 plural_class;
    u8 right_to_left;   // 1 yes
    u8 has_texts;       // 1: a built-in translation text exists
};

inline constexpr usize LANGUAGE_COUNT = 29;
// The row index is the language's number; row 0 is English.
extern const LanguageRow LANGUAGES[LANGUAGE_COUNT];

struct BuiltinText {
    Str code;
    Str text;
};
// Every built-in text, one per language row that has texts (the generated source embeds
// assets/i18n/<code>.toml).
CSpan<BuiltinText> builtin_texts();

// The value of the first entry whose full key is `key`: none when no entry has it or that entry's
// value is invalid (the search never goes past the first entry with the key).
Option<String> parse_translation(Str text, Str key);
// `key` in the built-in text whose code equals `code` ignoring ASCII case.
Option<String> builtin_text(Str code, Str key);

// The text for `key` in the current language, else in English, else the key itself.
String tr(Str key);

struct TrArg {
    Str name;
    Str value;
};
// tr, then every {name} placeholder (ASCII letters, digits and '_' between the braces) replaced
// by the first argument of that name; placeholders without an argument stay as written.
String tr_args(Str key, CSpan<TrArg> args);
template <usize N>
String tr_args(Str key, const TrArg (&args)[N]) {
    return tr_args(key, CSpan<TrArg>(args, N));
}
// The placeholder filling alone, over any text.
String fill_placeholders(Str text, CSpan<TrArg> args);

// The first row whose code equals `code` ignoring ASCII case.
Option<usize> language_find(Str code);
// One of the subtags equals `code` ignoring ASCII case.
bool subtag_match(CSpan<Str> subtags, Str code);

// The row a `quarn.language` value names (a language tag or a locale name); English when it names
// none.
usize language_for_tag(Str value);
// Start-up's pick from the merged settings: sets the current language and logs it unless it is
// English.
void pick_language(CSpan<quarn_rt::ConfigEntry> merged);

// The current language's row index (0 until start-up picks one); set only by start-up.
usize current_language();
void set_current_language(usize row);

}  // namespace quarn
