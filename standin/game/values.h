// THE STAND-IN GAME'S OWN VALUES: byte runs of the measured game build's code that no document
// gives. The stand-in plants these where the DLL compares game code before relying on it; the
// DLL keeps its own table of the same values, and a scenario fails when the two disagree.
#pragma once
#include <cstddef>
#include <cstdint>

namespace standin::values {

// Language switching compares six places of the game's settings and language code.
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

}  // namespace standin::values
