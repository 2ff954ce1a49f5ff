// THE STAND-IN GAME'S VALUES: byte runs of the measured game build's code that cannot be known here.
//
// Code compares game bytes with these before it relies on the game: the movie layer (the movie
// Advance routine's prologue, before its detour goes in front of it; without it calls into movies
// run directly under the UI root's lock), the GPU flush (the entry of the game's buffer-copy path
// in two forms, the routines that entry calls, the bytes of the resource routine when it is only
// an empty stub), the mod's name hashing and weapon report, and language switching (six places of
// the settings and language code). The real build's bytes cannot be known here; these are the
// values our stand-in game plants at the same places, and the one table every check compares
// against. On the real game these checks fail, and what they guard stays off. Patterns are
// written as hex bytes; "??" matches any byte (entry 256).
#pragma once
#include "base/span.h"
#include "base/types.h"

namespace quarn_rt::standin_game_values {

using namespace base;

inline constexpr u16 ANY_BYTE = 256;

template <usize N>
struct CodePattern {
    u16 entries[N];
    static constexpr usize len = N;
    constexpr CSpan<u16> span() const { return CSpan<u16>(entries, N); }
};

consteval bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
consteval u16 hex_value(char c) { return u16(c <= '9' ? c - '0' : c - 'A' + 10); }

void bad_pattern_text();

consteval usize pattern_length(const char* text) {
    usize n = 0;
    for (usize i = 0; text[i];) {
        if (text[i] == ' ') { i++; continue; }
        n++;
        i += 2;
    }
    return n;
}

template <usize N>
consteval CodePattern<N> parse_pattern(const char* text) {
    CodePattern<N> p{};
    usize n = 0;
    for (usize i = 0; text[i];) {
        if (text[i] == ' ') { i++; continue; }
        if (text[i] == '?' && text[i + 1] == '?') p.entries[n++] = ANY_BYTE;
        else if (hex_digit(text[i]) && hex_digit(text[i + 1])) p.entries[n++] = u16(hex_value(text[i]) * 16 + hex_value(text[i + 1]));
        else bad_pattern_text();  // not a constant expression: a typo fails the build
        i += 2;
    }
    return p;
}

#define QUARN_CODE_PATTERN(text) parse_pattern<pattern_length(text)>(text)

// The game's copy-path entry (game +0x9B1CC0 jumps to it), form A ("vertexCopy"): three table
// addresses taken at 86, 96 and 106, the callback called at 129.
inline constexpr char LAYER2_ENTRY_FORM_A_TEXT[] =
    "48 89 5C 24 08 48 89 74 24 10 57 48 83 EC 30 48 "
    "8B F9 48 8B F2 4D 8B D0 8B 05 ?? ?? ?? ?? 85 C0 "
    "0F 84 ?? ?? ?? ?? 48 8B 0D ?? ?? ?? ?? 48 85 C9 "
    "74 ?? 48 8B 47 18 48 89 44 24 20 48 8B 47 08 48 "
    "89 44 24 28 0F 1F 44 00 00 48 8D 4C 24 20 48 8D "
    "54 24 28 48 8D 05 ?? ?? ?? ?? 48 89 01 48 8D 05 "
    "?? ?? ?? ?? 48 89 02 48 8D 05 ?? ?? ?? ?? 49 89 "
    "00 48 8B CE 48 8B D7 4C 8B 44 24 48 4C 8B CB 90 "
    "90 E8 ?? ?? ?? ?? 48 8B 5C 24 40 48 83 C4 30 5F "
    "C3 CC";

// Form B ("splitCopy"): table addresses at 84, 94 and 104, the copy routine called at 137 and
// the callback at 149.
inline constexpr char LAYER2_ENTRY_FORM_B_TEXT[] =
    "40 53 55 56 57 48 83 EC 48 48 8B E9 48 8B F2 49 "
    "8B F8 48 8B 05 ?? ?? ?? ?? 48 85 C0 0F 84 ?? ?? "
    "?? ?? 8B 0D ?? ?? ?? ?? 83 F9 02 0F 82 ?? ?? ?? "
    "?? 48 8B 45 18 48 89 44 24 30 48 8B 45 08 48 89 "
    "44 24 38 0F 1F 80 00 00 00 00 48 8D 4C 24 20 66 "
    "90 48 8D 05 ?? ?? ?? ?? 48 89 01 48 8D 05 ?? ?? "
    "?? ?? 48 89 02 48 8D 05 ?? ?? ?? ?? 48 89 41 10 "
    "48 8D 4C 24 20 48 89 7C 24 40 48 89 74 24 38 48 "
    "8B D6 4C 8B C7 0F 1F 40 00 E8 ?? ?? ?? ?? 48 8B "
    "CE 48 8B D7 90 E8 ?? ?? ?? ?? 48 83 C4 48 5F 5E "
    "5D 5B C3 CC CC CC CC";

// The three known prologues of the form-A callback (89, 90 and 98 bytes).
inline constexpr char LAYER2_VERTEX_CALLBACK_1_TEXT[] =
    "48 89 5C 24 08 48 89 6C 24 10 48 89 74 24 18 48 "
    "89 7C 24 20 4C 8B D1 4C 8B DA 4D 85 C0 0F 84 00 "
    "00 00 00 B8 ?? ?? ?? ?? 85 C0 74 00 48 8B C1 49 "
    "0B C0 4C 8B 51 08 4C 8B 59 10 41 8B C0 25 FF 0F "
    "00 00 0F 1F 84 00 00 00 00 00 66 0F 1F 84 00 00 "
    "00 00 00 66 0F 1F 44 00 00";
inline constexpr char LAYER2_VERTEX_CALLBACK_2_TEXT[] =
    "48 89 5C 24 08 48 89 6C 24 10 48 89 74 24 18 48 "
    "89 7C 24 20 4C 8B D1 4C 8B DA 4D 85 C0 0F 84 00 "
    "00 00 00 B8 ?? ?? ?? ?? 85 C0 74 00 48 8B C1 49 "
    "0B C0 4C 8B 51 08 4C 8B 59 10 41 8B C0 25 FF 0F "
    "00 00 4C 8B 51 10 49 8B C1 66 0F 1F 84 00 00 00 "
    "00 00 0F 1F 84 00 00 00 00 00";
inline constexpr char LAYER2_VERTEX_CALLBACK_3_TEXT[] =
    "48 89 5C 24 08 48 89 6C 24 10 48 89 74 24 18 48 "
    "89 7C 24 20 4C 8B D1 4C 8B DA 4D 85 C0 0F 84 00 "
    "00 00 00 B8 ?? ?? ?? ?? 85 C0 74 00 48 8B C1 49 "
    "0B C0 4C 8B 51 08 4C 8B 59 10 41 8B C0 25 FF 0F "
    "00 00 4D 8B D0 4C 8B 59 10 48 85 C0 66 0F 1F 84 "
    "00 00 00 00 00 66 0F 1F 84 00 00 00 00 00 0F 1F "
    "40 00";

// Form B's copy routine (56 bytes) and callback (128 bytes).
inline constexpr char LAYER2_SPLIT_COPY_TEXT[] =
    "48 89 5C 24 08 48 89 74 24 10 4C 8B 11 4C 8B 59 "
    "08 48 8B 41 10 4D 85 D2 74 00 B8 ?? ?? ?? ?? 4C "
    "8B 51 08 66 0F 1F 84 00 00 00 00 00 66 0F 1F 84 "
    "00 00 00 00 00 0F 1F 00";
inline constexpr char LAYER2_SPLIT_CALLBACK_TEXT[] =
    "48 89 5C 24 08 48 89 6C 24 10 48 89 74 24 18 48 "
    "89 7C 24 20 4C 8B D1 4C 8B DA 48 85 C9 0F 84 00 "
    "00 00 00 48 85 D2 74 00 B8 ?? ?? ?? ?? 4C 8B C1 "
    "49 C1 E8 04 4C 8B CA 49 C1 E9 04 8B C2 25 FF FF "
    "00 00 4D 85 C0 66 0F 1F 84 00 00 00 00 00 66 0F "
    "1F 84 00 00 00 00 00 66 0F 1F 84 00 00 00 00 00 "
    "66 0F 1F 84 00 00 00 00 00 66 0F 1F 84 00 00 00 "
    "00 00 66 0F 1F 84 00 00 00 00 00 0F 1F 44 00 00";
inline constexpr auto LAYER2_ENTRY_FORM_A = QUARN_CODE_PATTERN(LAYER2_ENTRY_FORM_A_TEXT);
inline constexpr auto LAYER2_ENTRY_FORM_B = QUARN_CODE_PATTERN(LAYER2_ENTRY_FORM_B_TEXT);
inline constexpr auto LAYER2_VERTEX_CALLBACK_1 = QUARN_CODE_PATTERN(LAYER2_VERTEX_CALLBACK_1_TEXT);
inline constexpr auto LAYER2_VERTEX_CALLBACK_2 = QUARN_CODE_PATTERN(LAYER2_VERTEX_CALLBACK_2_TEXT);
inline constexpr auto LAYER2_VERTEX_CALLBACK_3 = QUARN_CODE_PATTERN(LAYER2_VERTEX_CALLBACK_3_TEXT);
inline constexpr auto LAYER2_SPLIT_COPY = QUARN_CODE_PATTERN(LAYER2_SPLIT_COPY_TEXT);
inline constexpr auto LAYER2_SPLIT_CALLBACK = QUARN_CODE_PATTERN(LAYER2_SPLIT_CALLBACK_TEXT);

static_assert(LAYER2_ENTRY_FORM_A.len == 146 && LAYER2_ENTRY_FORM_B.len == 167);
static_assert(LAYER2_VERTEX_CALLBACK_1.len == 89 && LAYER2_VERTEX_CALLBACK_2.len == 90 &&
              LAYER2_VERTEX_CALLBACK_3.len == 98);
static_assert(LAYER2_SPLIT_COPY.len == 56 && LAYER2_SPLIT_CALLBACK.len == 128);

// The resource routine at game +0x6DC20 when the build carries it only as an empty stub
// (xor eax, eax; ret; padding): route 3 is not used then.
inline constexpr u8 LAYER3_EMPTY_STUB[5] = {0x33, 0xC0, 0xC3, 0xCC, 0xCC};

// The first 16 bytes of the weapon manager getter at game +0x50E1520 (checked before the parts
// scan calls it): register saves into the caller's home space and a five-byte no-op.
inline constexpr u8 WEAPON_MANAGER_GETTER_CODE[16] = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x89, 0x74,
                                                      0x24, 0x10, 0x0F, 0x1F, 0x44, 0x00, 0x00, 0x90};

// The first bytes of the game's string hash routine at game +0x20A1950 (8) and of its name-key
// routine at game +0x4F66800 (18), compared before every call made for a name target's key set.
// The stand-in's routines begin with an indirect jump through an address slot that follows the
// compared bytes; the name-key routine first stores two registers in its home space.
inline constexpr u8 STRING_HASH_CODE[8] = {0xFF, 0x25, 0x02, 0x00, 0x00, 0x00, 0xCC, 0xCC};
inline constexpr u8 NAME_KEY_CODE[18] = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x89, 0x74, 0x24,
                                         0x10, 0xFF, 0x25, 0x02, 0x00, 0x00, 0x00, 0xCC, 0xCC};

// Language switching: the six places of game code it compares (quarn-rt/game/language.h), in
// that table's order: the routine beside the language-change routine (8), the language-change
// routine's first bytes (5), and four runs inside the game's settings and language code (11, 11,
// 6 and 6).
inline constexpr u8 LANGUAGE_SETTINGS_NEXT_CODE[8] = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x57, 0x48, 0x83};
inline constexpr u8 LANGUAGE_CHANGE_CODE[5] = {0x48, 0x89, 0x5C, 0x24, 0x10};
inline constexpr u8 LANGUAGE_CODE_RUN_3[11] = {0x8B, 0x81, 0x6C, 0x0C, 0x00, 0x00, 0x3D, 0xD8, 0x9E, 0x65, 0x08};
inline constexpr u8 LANGUAGE_CODE_RUN_4[11] = {0x48, 0x8D, 0x91, 0x48, 0x08, 0x00, 0x00, 0x41, 0xB8, 0xF8, 0x06};
inline constexpr u8 LANGUAGE_CODE_RUN_5[6] = {0x80, 0xB9, 0x88, 0x24, 0x00, 0x00};
inline constexpr u8 LANGUAGE_CODE_RUN_6[6] = {0x0F, 0xB6, 0x81, 0xB8, 0x00, 0x00};
inline constexpr const u8* LANGUAGE_CODE[6] = {LANGUAGE_SETTINGS_NEXT_CODE, LANGUAGE_CHANGE_CODE,
                                               LANGUAGE_CODE_RUN_3,        LANGUAGE_CODE_RUN_4,
                                               LANGUAGE_CODE_RUN_5,        LANGUAGE_CODE_RUN_6};

// The first 18 bytes of the Advance routine: the first five (one instruction) are the ones the
// detour's jump displaces, and bytes 5 to 7 stay as they are under the 8-byte patch.
//   48 89 5C 24 08   mov [rsp+8], rbx
//   48 89 74 24 10   mov [rsp+0x10], rsi
//   57               push rdi
//   48 83 EC 20      sub rsp, 0x20
//   48 8B F9         mov rdi, rcx
inline constexpr usize ADVANCE_PROLOGUE_LEN = 18;
inline constexpr u8 ADVANCE_PROLOGUE[ADVANCE_PROLOGUE_LEN] = {
    0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x89, 0x74, 0x24, 0x10, 0x57, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x8B, 0xF9,
};

#undef QUARN_CODE_PATTERN

}  // namespace quarn_rt::standin_game_values
