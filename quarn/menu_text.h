// The menus' texts on screen, looked up by dotted key, with {name} placeholders filled.
#pragma once
#include "base/span.h"
#include "base/str.h"

namespace quarn {

using namespace base;

struct TextArg {
    Str name;
    Str value;
};

String menu_text(Str key);
String menu_text_args(Str key, CSpan<TextArg> args);
inline String menu_text_args(Str key, TextArg a) { return menu_text_args(key, CSpan<TextArg>(&a, 1)); }
inline String menu_text_args(Str key, TextArg a, TextArg b) {
    TextArg list[2] = {a, b};
    return menu_text_args(key, CSpan<TextArg>(list, 2));
}

}  // namespace quarn
