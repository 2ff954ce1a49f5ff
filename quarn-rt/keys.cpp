/*
 * Holds the key table and converts between key indices, names, virtual-key codes and combination
 * text. Parsing splits the text at '+', looks each part up by name and sorts it into a modifier
 * flag or the main key; printing goes the other way through the same table. The modifier sets let
 * other code treat the generic, left and right codes of a modifier as one key.
 */
#include "quarn-rt/keys.h"

#include "base/utf8.h"

namespace quarn_rt {

// The row order is a contract: KEY_SHIFT, KEY_A, the alias rows and the menu key constants are
// positions in this table. Digits, letters and numeric pad keys must stay in unbroken runs, since
// callers add offsets to the first of each, as in KEY_NUMPAD_0 + 5 for Numpad5 at index 61.
const KeyInfo KEYS[KEY_COUNT] = {
    {"Backspace", 0x08}, {"Tab", 0x09}, {"Enter", 0x0D}, {"Shift", 0x10}, {"Ctrl", 0x11},
    {"Alt", 0x12}, {"Pause", 0x13}, {"CapsLock", 0x14}, {"Escape", 0x1B}, {"Space", 0x20},
    {"PageUp", 0x21}, {"PageDown", 0x22}, {"End", 0x23}, {"Home", 0x24}, {"Left", 0x25},
    {"Up", 0x26}, {"Right", 0x27}, {"Down", 0x28}, {"Insert", 0x2D}, {"Delete", 0x2E},
    {"0", 0x30}, {"1", 0x31}, {"2", 0x32}, {"3", 0x33}, {"4", 0x34},
    {"5", 0x35}, {"6", 0x36}, {"7", 0x37}, {"8", 0x38}, {"9", 0x39},
    {"A", 0x41}, {"B", 0x42}, {"C", 0x43}, {"D", 0x44}, {"E", 0x45}, {"F", 0x46}, {"G", 0x47},
    {"H", 0x48}, {"I", 0x49}, {"J", 0x4A}, {"K", 0x4B}, {"L", 0x4C}, {"M", 0x4D}, {"N", 0x4E},
    {"O", 0x4F}, {"P", 0x50}, {"Q", 0x51}, {"R", 0x52}, {"S", 0x53}, {"T", 0x54}, {"U", 0x55},
    {"V", 0x56}, {"W", 0x57}, {"X", 0x58}, {"Y", 0x59}, {"Z", 0x5A},
    {"Numpad0", 0x60}, {"Numpad1", 0x61}, {"Numpad2", 0x62}, {"Numpad3", 0x63}, {"Numpad4", 0x64},
    {"Numpad5", 0x65}, {"Numpad6", 0x66}, {"Numpad7", 0x67}, {"Numpad8", 0x68}, {"Numpad9", 0x69},
    {"NumpadMultiply", 0x6A}, {"NumpadAdd", 0x6B}, {"NumpadSubtract", 0x6D}, {"NumpadDecimal", 0x6E},
    {"NumpadDivide", 0x6F},
    {"F1", 0x70}, {"F2", 0x71}, {"F3", 0x72}, {"F4", 0x73}, {"F5", 0x74}, {"F6", 0x75},
    {"F7", 0x76}, {"F8", 0x77}, {"F9", 0x78}, {"F10", 0x79}, {"F11", 0x7A}, {"F12", 0x7B},
    {"Comma", 0xBC}, {"Minus", 0xBD}, {"Period", 0xBE},
};

namespace {

// `key` is an index into KEYS, not a virtual-key code.
struct KeyAlias {
    Str name;
    u8 key;
};
// The other accepted forms (lower-case letters need no row: names compare case-insensitively).
const KeyAlias KEY_ALIASES[] = {
    {"Return", 2}, {"Control", KEY_CTRL}, {"Esc", 8}, {"PgUp", 10}, {"PgDn", 11}, {"Ins", 18}, {"Del", 19},
    {"Num0", 56}, {"Num1", 57}, {"Num2", 58}, {"Num3", 59}, {"Num4", 60},
    {"Num5", 61}, {"Num6", 62}, {"Num7", 63}, {"Num8", 64}, {"Num9", 65},
    {"NumpadStar", 66}, {"NumpadPlus", 67}, {"NumpadMinus", 68}, {"NumpadDot", 69}, {"NumpadSlash", 70},
};

// Indexed by the numeric value of KeyComboError, so the order must match the enum.
const Str KEY_COMBO_ERROR_TEXTS[] = {
    "empty key binding",
    "unknown key name",
    "a binding is modifiers plus exactly one key, e.g. Ctrl+F5",
};

}  // namespace

Str key_name(u8 key) { return key < KEY_COUNT ? KEYS[key].name : Str("?"); }
u8 key_vk(u8 key) { return key < KEY_COUNT ? KEYS[key].vk : 0; }

// Table names are tried before aliases: "esc" matches no row of KEYS and is then found as an alias
// for index 8, Escape.
Option<u8> key_by_name(Str name) {
    for (u8 k = 0; k < KEY_COUNT; k++)
        if (KEYS[k].name.eq_ignore_ascii_case(name)) return k;
    for (const KeyAlias& a : KEY_ALIASES)
        if (a.name.eq_ignore_ascii_case(name)) return a.key;
    return None;
}

// Equality covers the flags as well as the key, so F5 and Ctrl+F5 are different entries.
bool combo_in_list(KeyCombo c, CSpan<KeyCombo> list) {
    for (const KeyCombo& x : list)
        if (x == c) return true;
    return false;
}

namespace {

constexpr u8 SHIFT_VKS[3] = {0x10, 0xA0, 0xA1};
constexpr u8 CTRL_VKS[3] = {0x11, 0xA2, 0xA3};
constexpr u8 ALT_VKS[3] = {0x12, 0xA4, 0xA5};

bool in_set(const u8 (&set)[3], u8 vk) { return vk == set[0] || vk == set[1] || vk == set[2]; }

}  // namespace

// The spans point at constants with static lifetime, so a caller may keep them. An empty span is
// how callers recognise a key that is not a modifier.
CSpan<u8> modifier_vks(u8 vk) {
    if (in_set(SHIFT_VKS, vk)) return CSpan<u8>(SHIFT_VKS, 3);
    if (in_set(CTRL_VKS, vk)) return CSpan<u8>(CTRL_VKS, 3);
    if (in_set(ALT_VKS, vk)) return CSpan<u8>(ALT_VKS, 3);
    return CSpan<u8>();
}

// One key and three flags fill at most the four places. The main key must come first, as
// combo_main_vk reads element 0. A lone Ctrl lists 0x11 twice, once as the key and once for its
// flag.
ComboVks combo_vks(KeyCombo c) {
    ComboVks v = {0, {0, 0, 0, 0}};
    v.vk[v.count++] = key_vk(c.key);
    if (c.ctrl) v.vk[v.count++] = 0x11;
    if (c.shift) v.vk[v.count++] = 0x10;
    if (c.alt) v.vk[v.count++] = 0x12;
    return v;
}

// A value outside the enum falls back to the unknown-key text instead of reading past the array.
Str key_combo_error_text(KeyComboError e) { return KEY_COMBO_ERROR_TEXTS[u8(e) < 3 ? u8(e) : 1]; }

Result<KeyCombo, KeyComboError> parse_key_combo(Str text) {
    Str t = trim_white_space(text);
    if (t.is_empty()) return err(KeyComboError::Empty);
    KeyCombo c = {0, 0, 0, 0};
    bool have_key = false;
    usize start = 0;
    for (;;) {
        isize plus = t.find('+', start);
        // For "Ctrl+F5" the first part is start 0, length 4; the second starts at 5 and runs to
        // the end of the text.
        usize end = plus < 0 ? t.len : usize(plus);
        Option<u8> k = key_by_name(trim_white_space(t.sub(start, end - start)));
        // An empty part matches no name, so "Ctrl+" and "Ctrl++F5" end here.
        if (!k) return err(KeyComboError::UnknownKey);
        // Modifiers may come in any order, even after the main key, and repeating one changes
        // nothing. A second ordinary key, as in "A+B", is refused.
        if (*k == KEY_SHIFT) c.shift = 1;
        else if (*k == KEY_CTRL) c.ctrl = 1;
        else if (*k == KEY_ALT) c.alt = 1;
        else if (have_key) return err(KeyComboError::NotOneKey);
        else { c.key = *k; have_key = true; }
        if (plus < 0) break;
        start = end + 1;
    }
    // "Ctrl+Shift" has two flags and no key, so it fails the count below.
    if (have_key) return c;
    // A lone modifier is that key with its own flag.
    if (c.ctrl + c.shift + c.alt != 1) return err(KeyComboError::NotOneKey);
    // The flag stays set beside the key because combo_held compares every modifier with its flag.
    c.key = c.ctrl ? KEY_CTRL : c.shift ? KEY_SHIFT : KEY_ALT;
    return c;
}

// Leaving out the key's own flag prints a lone Ctrl as "Ctrl" rather than "Ctrl+Ctrl", and parsing
// that text gives the same combination back.
String combo_text(KeyCombo c) {
    String s;
    if (c.ctrl && c.key != KEY_CTRL) s.append("Ctrl+");
    if (c.shift && c.key != KEY_SHIFT) s.append("Shift+");
    if (c.alt && c.key != KEY_ALT) s.append("Alt+");
    s.append(key_name(c.key));
    return s;
}

}  // namespace quarn_rt
