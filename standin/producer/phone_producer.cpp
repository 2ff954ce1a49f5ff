// phone_producer: a small producer of the phone surface, run beside the stand-in game as a phone
// app's renderer would be. It attaches to the shared region in the game folder, publishes frames
// of the known test pictures through the exchange word, and reports every input event it reads,
// every change of the visible flag and what it sends, one line each to its report file.
//
//     phone_producer.exe <region file> <report file>
//
// It keeps republishing its current frame every 40 ms, as a live renderer does. Its answers to
// the input it reads:
//   Enter (code 4)  sends three messages: "hello", two bytes that are not UTF-8, "show:stock"
//   Q (code 8)      switches to the second picture, 1024 x 1024
//   E (code 7)      stops publishing and exits
// It exits by itself after 60 s.
//
// Written from the region's layout alone; it shares nothing with the game side's code.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/phone_pattern.h"

namespace {

constexpr uint64_t REGION_SIZE = 0xC89000;
constexpr uint64_t FRAME_AREA = 0x89000;
constexpr uint64_t FRAME_SIZE = 0x400000;
constexpr uint64_t ROW = 1024 * 4;

uint8_t* g_view = nullptr;
FILE* g_report = nullptr;

template <class T>
volatile T* at(uint64_t off) { return reinterpret_cast<volatile T*>(g_view + off); }

void report(const std::string& line) {
    std::fprintf(g_report, "%s\n", line.c_str());
    std::fflush(g_report);
}

uint64_t g_sequence = 0;

void publish(int picture) {
    uint32_t slot = *at<uint32_t>(0x84) & 3;
    if (slot > 2) slot = 2;
    uint32_t w = picture == 1 ? 512 : 1024, h = 1024;
    uint8_t* pixels = g_view + FRAME_AREA + slot * FRAME_SIZE;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint8_t* p = pixels + y * ROW + x * 4;
            if (picture == 1) standin::phone_pattern::first_frame(x, y, p);
            else standin::phone_pattern::second_frame(x, y, p);
        }
    g_sequence++;
    uint64_t slot_desc = 0x20 + slot * 32;
    *at<uint32_t>(slot_desc) = w;
    *at<uint32_t>(slot_desc + 4) = h;
    *at<uint64_t>(slot_desc + 0x18) = g_sequence;
    *at<uint64_t>(0xB8) = g_sequence;
    LONG old = InterlockedExchange(reinterpret_cast<volatile LONG*>(g_view + 0x80), LONG(slot | 4));
    *at<uint32_t>(0x84) = uint32_t(old) & 3;
}

void send(const std::string& message) {
    uint32_t cap = *at<uint32_t>(0xF8);
    uint64_t data = *at<uint64_t>(0xF0);
    if (cap != 0x40000 || data != 0x49000) return;
    uint32_t w = *at<uint32_t>(0xFC);
    auto byte = [&](uint32_t i) -> volatile uint8_t& { return *at<uint8_t>(data + i % cap); };
    uint32_t len = uint32_t(message.size());
    for (int k = 0; k < 4; k++) byte(w + k) = uint8_t(len >> (8 * k));
    for (uint32_t k = 0; k < len; k++) byte(w + 4 + k) = uint8_t(message[k]);
    MemoryBarrier();
    *at<uint32_t>(0xFC) = w + 4 + (len + 3) / 4 * 4;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    g_report = _wfopen(argv[2], L"w");
    if (!g_report) return 2;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 1000 && file == INVALID_HANDLE_VALUE; i++) {
        file = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) Sleep(10);
    }
    if (file == INVALID_HANDLE_VALUE) return report("no region file"), 1;
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, DWORD(REGION_SIZE), nullptr);
    if (!mapping) return report("no mapping"), 1;
    g_view = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, REGION_SIZE));
    if (!g_view) return report("no view"), 1;
    for (int i = 0; i < 1000 && (std::memcmp(g_view, "QSRF", 4) != 0 || *at<uint32_t>(4) != 1); i++) Sleep(10);
    if (std::memcmp(g_view, "QSRF", 4) != 0) return report("no region header"), 1;

    *at<uint64_t>(0x98) = GetCurrentProcessId();
    report("attached");
    int picture = 1;
    publish(picture);
    report("frame 1");
    uint32_t visible = 0xFFFFFFFF;
    DWORD start = GetTickCount(), last_publish = start;
    while (GetTickCount() - start < 60000) {
        uint32_t v = *at<uint32_t>(0xB0);
        if (v != visible) {
            visible = v;
            report("visible " + std::to_string(v));
        }
        uint32_t cap = *at<uint32_t>(0xC8);
        uint64_t data = *at<uint64_t>(0xC0);
        uint32_t r = *at<uint32_t>(0xD0), w = *at<uint32_t>(0xCC);
        bool quit = false;
        while (cap == 1024 && data == 0x1000 && r != w) {
            uint8_t e[32];
            for (int k = 0; k < 32; k++) e[k] = *at<uint8_t>(data + (r % cap) * 32 + k);
            r++;
            uint32_t kind, code;
            uint64_t time;
            std::memcpy(&kind, e, 4);
            std::memcpy(&code, e + 8, 4);
            std::memcpy(&time, e + 24, 8);
            report("input kind=" + std::to_string(kind) + " code=" + std::to_string(code) +
                   " time=" + std::to_string(time));
            if (code == 4) {
                send("hello");
                send(std::string("\xC3\x28", 2));
                send("show:stock");
                report("sent hello, bad bytes, show:stock");
            } else if (code == 8) {
                picture = 2;
                publish(picture);
                report("frame 2");
            } else if (code == 7) {
                quit = true;
            }
        }
        *at<uint32_t>(0xD0) = r;
        if (quit) break;
        if (GetTickCount() - last_publish >= 40) {
            last_publish = GetTickCount();
            publish(picture);
        }
        Sleep(2);
    }
    report("bye");
    UnmapViewOfFile(g_view);
    CloseHandle(mapping);
    CloseHandle(file);
    return 0;
}
