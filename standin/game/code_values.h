// THE STAND-IN GAME'S VALUES: byte runs of the measured build's code that cannot be known here, as
// this stand-in plants them. The DLL keeps its own copy in its table of the stand-in game's values
// and checks the game's code against it; on the real game these runs cannot match, and the
// features behind them switch off (the README lists them). This is the stand-in's one table of
// them: scenarios and the game plant from here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace standin::code_values {

// The stand-in game's code byte runs ("??" any byte). The DLL keeps the same values in its table
// of the stand-in game's values; these are planted at the places the entry leads to.
inline constexpr char FORM_A[] =  // 146 bytes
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
inline constexpr char FORM_B[] =  // 167 bytes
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
inline constexpr char VERTEX_CALLBACK_1[] =  // 89 bytes
    "48 89 5C 24 08 48 89 6C 24 10 48 89 74 24 18 48 "
    "89 7C 24 20 4C 8B D1 4C 8B DA 4D 85 C0 0F 84 00 "
    "00 00 00 B8 ?? ?? ?? ?? 85 C0 74 00 48 8B C1 49 "
    "0B C0 4C 8B 51 08 4C 8B 59 10 41 8B C0 25 FF 0F "
    "00 00 0F 1F 84 00 00 00 00 00 66 0F 1F 84 00 00 "
    "00 00 00 66 0F 1F 44 00 00";
inline constexpr char VERTEX_CALLBACK_2[] =  // 90 bytes
    "48 89 5C 24 08 48 89 6C 24 10 48 89 74 24 18 48 "
    "89 7C 24 20 4C 8B D1 4C 8B DA 4D 85 C0 0F 84 00 "
    "00 00 00 B8 ?? ?? ?? ?? 85 C0 74 00 48 8B C1 49 "
    "0B C0 4C 8B 51 08 4C 8B 59 10 41 8B C0 25 FF 0F "
    "00 00 4C 8B 51 10 49 8B C1 66 0F 1F 84 00 00 00 "
    "00 00 0F 1F 84 00 00 00 00 00";
inline constexpr char VERTEX_CALLBACK_3[] =  // 98 bytes
    "48 89 5C 24 08 48 89 6C 24 10 48 89 74 24 18 48 "
    "89 7C 24 20 4C 8B D1 4C 8B DA 4D 85 C0 0F 84 00 "
    "00 00 00 B8 ?? ?? ?? ?? 85 C0 74 00 48 8B C1 49 "
    "0B C0 4C 8B 51 08 4C 8B 59 10 41 8B C0 25 FF 0F "
    "00 00 4D 8B D0 4C 8B 59 10 48 85 C0 66 0F 1F 84 "
    "00 00 00 00 00 66 0F 1F 84 00 00 00 00 00 0F 1F "
    "40 00";
inline constexpr char SPLIT_COPY[] =  // 56 bytes
    "48 89 5C 24 08 48 89 74 24 10 4C 8B 11 4C 8B 59 "
    "08 48 8B 41 10 4D 85 D2 74 00 B8 ?? ?? ?? ?? 4C "
    "8B 51 08 66 0F 1F 84 00 00 00 00 00 66 0F 1F 84 "
    "00 00 00 00 00 0F 1F 00";
inline constexpr char SPLIT_CALLBACK[] =  // 128 bytes
    "48 89 5C 24 08 48 89 6C 24 10 48 89 74 24 18 48 "
    "89 7C 24 20 4C 8B D1 4C 8B DA 48 85 C9 0F 84 00 "
    "00 00 00 48 85 D2 74 00 B8 ?? ?? ?? ?? 4C 8B C1 "
    "49 C1 E8 04 4C 8B CA 49 C1 E9 04 8B C2 25 FF FF "
    "00 00 4D 85 C0 66 0F 1F 84 00 00 00 00 00 66 0F "
    "1F 84 00 00 00 00 00 66 0F 1F 84 00 00 00 00 00 "
    "66 0F 1F 84 00 00 00 00 00 66 0F 1F 84 00 00 00 "
    "00 00 66 0F 1F 84 00 00 00 00 00 0F 1F 44 00 00";
inline constexpr uint8_t EMPTY_RECREATE[5] = {0x33, 0xC0, 0xC3, 0xCC, 0xCC};  // xor eax, eax; ret

// The stand-in game's first 16 bytes of the weapon manager getter (the DLL's table of the
// stand-in game's values holds the same): two register saves into the home space and a no-op,
// falling through into the stub placed right after them.
inline constexpr uint8_t GETTER_CODE[16] = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x89, 0x74,
                                 0x24, 0x10, 0x0F, 0x1F, 0x44, 0x00, 0x00, 0x90};

// The stand-in game's first bytes of the two routines (the DLL's table of the stand-in game's
// values holds the same).
inline constexpr uint8_t STRING_HASH_CODE[8] = {0xFF, 0x25, 0x02, 0x00, 0x00, 0x00, 0xCC, 0xCC};
inline constexpr uint8_t NAME_KEY_CODE[18] = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x89, 0x74, 0x24,
                                   0x10, 0xFF, 0x25, 0x02, 0x00, 0x00, 0x00, 0xCC, 0xCC};

// The first 18 bytes of the movie Advance routine as this stand-in
// plants them. No document gives the measured build's bytes; the DLL's table of the stand-in
// game's values holds the same run.
//   mov [rsp+8], rbx; mov [rsp+0x10], rsi; push rdi; sub rsp, 0x20; mov rdi, rcx
inline const std::vector<uint8_t> ADVANCE_PROLOGUE = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x89, 0x74, 0x24,
                                               0x10, 0x57, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x8B, 0xF9};

// Language switching compares six places of the game's settings and language code (the DLL's
// table of the stand-in game's values holds the same runs, in this order).
struct CodeRun {
    uint64_t offset;
    size_t len;
    uint8_t bytes[16];
};
inline constexpr CodeRun LANGUAGE_CODE_RUNS[6] = {
    // The routine beside the language change in the settings object's method table.
    {0x5073A10, 8, {0x48, 0x89, 0x5C, 0x24, 0x08, 0x57, 0x48, 0x83}},
    // The language change itself: mov [rsp+0x10], rbx (the stand-in's routine jumps on after it).
    {0x22427F0, 5, {0x48, 0x89, 0x5C, 0x24, 0x10}},
    // Inside the settings code: the object's language hash compared with the default language's.
    {0x5B03783, 11, {0x8B, 0x81, 0x6C, 0x0C, 0x00, 0x00, 0x3D, 0xD8, 0x9E, 0x65, 0x08}},
    // The settings block's address and size taken for the copy.
    {0x2234D82, 11, {0x48, 0x8D, 0x91, 0x48, 0x08, 0x00, 0x00, 0x41, 0xB8, 0xF8, 0x06}},
    // The busy byte's test, and the edition flags' load from a language row.
    {0x2234CF3, 6, {0x80, 0xB9, 0x88, 0x24, 0x00, 0x00}},
    {0x2217641, 6, {0x0F, 0xB6, 0x81, 0xB8, 0x00, 0x00}},
};

}  // namespace standin::code_values
