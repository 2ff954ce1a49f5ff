// Hotkeys through the real DLL: the keyboard the DLL reads is the stand-in's.
//
// The DLL finds GetAsyncKeyState, GetForegroundWindow and GetWindowThreadProcessId by name in the
// loaded user32.dll (through the process's loader list and user32's export table; GetCurrentProcessId
// comes from kernelbase.dll). The stand-in loads user32.dll before the DLL starts and redirects
// those three functions, at the addresses their exports lead to, to its own: a keyboard it sets
// between frames and a foreground window that belongs to this process or to another one. While
// another window is in front the DLL reads the game's own key state instead, which the stand-in
// game keeps at its offsets of the measured build.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "game/game.h"
#include "game/script.h"
#include "game/ui.h"
#include "host/host.h"
#include "lib/log.h"
#include "lib/redirect.h"
#include "lib/scenario.h"

using namespace standin;

namespace {

// The game's key state: a 512-byte double buffer and the u32 index whose lowest bit selects the
// 256-byte half in use.
constexpr uint64_t GAME_KEY_BUFFER = 0x9AB17E8;
constexpr uint64_t GAME_KEY_BUFFER_INDEX = 0x9AB1AE8;

constexpr uint8_t VK_F6_ = 0x75, VK_F7_ = 0x76, VK_R_ = 0x52;

// The menu action's runs: each one opens brennik's menu or closes it.
size_t menu_runs() {
    return size_t(count_lines_with(log_text(), "menu opened; ")) + size_t(count_lines_with(log_text(), "] menu: closed"));
}
const char* const RESTORE_LINE =
    "brennik: Restored 0 weapon/part drawable(s) to original. (the game shows no notifications yet)";

// ---- the stand-in keyboard and window ----

std::atomic<uint8_t> g_down[256];
// Pressed since the previous query: the low bit of the answer, consumed by the query.
std::atomic<uint8_t> g_pressed_since[256];
std::atomic<bool> g_game_in_front{true};
std::atomic<uint64_t> g_key_queries{0};
constexpr uintptr_t GAME_WINDOW = 0x10010;
constexpr uintptr_t OTHER_WINDOW = 0x20020;

SHORT WINAPI standin_get_async_key_state(int vk) {
    g_key_queries++;
    if (vk < 0 || vk > 255) return 0;
    SHORT state = g_down[vk].load() ? SHORT(0x8000) : 0;
    if (g_pressed_since[vk].exchange(0)) state |= 1;
    return state;
}
HWND WINAPI standin_get_foreground_window() {
    return reinterpret_cast<HWND>(g_game_in_front ? GAME_WINDOW : OTHER_WINDOW);
}
DWORD WINAPI standin_get_window_thread_process_id(HWND window, DWORD* process) {
    DWORD pid = reinterpret_cast<uintptr_t>(window) == GAME_WINDOW ? GetCurrentProcessId() : GetCurrentProcessId() + 4;
    if (process) *process = pid;
    return 1;
}

// Loads user32.dll and takes over its keyboard and foreground-window functions; brings up the
// game's UI and its control-action function, so that brennik's menu can be shown.
void take_over_the_keyboard() {
    ui_setup();
    plant_control_action();
    for (auto& d : g_down) d = 0;
    for (auto& d : g_pressed_since) d = 0;
    redirect_exports(L"user32.dll", {
        {"GetAsyncKeyState", (const void*)&standin_get_async_key_state},
        {"GetForegroundWindow", (const void*)&standin_get_foreground_window},
        {"GetWindowThreadProcessId", (const void*)&standin_get_window_thread_process_id},
    });
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    using AsyncFn = SHORT(WINAPI*)(int);
    g_down[0x41] = 1;
    SHORT probe = ((AsyncFn)(void*)GetProcAddress(user32, "GetAsyncKeyState"))(0x41);
    g_down[0x41] = 0;
    g_pressed_since[0x41] = 0;
    g_key_queries = 0;
    check(probe < 0, "a call through the export reaches the stand-in keyboard");
}

void press(std::initializer_list<uint8_t> vks) {
    for (uint8_t vk : vks) g_down[vk] = 1, g_pressed_since[vk] = 1;
}
// Pressed and let go again between two queries: only the low bit tells.
void tap(std::initializer_list<uint8_t> vks) {
    for (uint8_t vk : vks) g_pressed_since[vk] = 1;
}
void release(std::initializer_list<uint8_t> vks) {
    for (uint8_t vk : vks) g_down[vk] = 0;
}
void release_all() {
    for (auto& d : g_down) d = 0;
}

// The game's own key state: `vks` down in the half the index selects.
void set_game_keys(uint32_t index, std::initializer_list<uint8_t> vks) {
    uint8_t* buffer = game_ptr(GAME_KEY_BUFFER);
    std::memset(buffer, 0, 512);
    for (uint8_t vk : vks) buffer[256 * (index & 1) + vk] = 0x80;
    *game_at<uint32_t>(GAME_KEY_BUFFER_INDEX) = index;
}

// The bus the DLL made at its first base, as any other mod in the process reads it.
constexpr uint64_t BUS_BASE = 0x515550000000ull;
constexpr uint64_t KEYMASK = 0x3E800, KEYMASK_RECORDS = 0x3E840, TAPS = 0x3FA00;
template <class T> T& bus_at(uint64_t off) { return *reinterpret_cast<T*>(BUS_BASE + off); }

uint32_t tap_count(uint8_t vk) { return bus_at<uint32_t>(TAPS + 8 + 4 * vk); }

// The virtual keys in key-mask record `slot`, as text ("0x11 0x52").
std::string claimed_keys(int slot) {
    std::string out;
    for (int vk = 0; vk < 256; vk++)
        if (bus_at<uint64_t>(KEYMASK_RECORDS + 64 * slot + 8 * (vk / 64)) & (uint64_t(1) << (vk % 64)))
            out += strf(out.empty() ? "0x%02X" : " 0x%02X", vk);
    return out;
}
uint64_t claim_stamp(int slot) { return bus_at<uint64_t>(KEYMASK_RECORDS + 64 * slot + 32); }

void write_quarn_toml(const std::string& text) {
    check(write_whole_file(game_folder() + L"quarn.toml", text), "the scenario wrote quarn.toml");
}

}  // namespace

SCENARIO(hotkeys_default_combination_once_per_press) {
    take_over_the_keyboard();
    boot();
    run_frames(2);
    check(count_log_message("action `menu` on F7") == 1, "the menu action is bound to its default F7");
    check(g_key_queries >= 247, "the tick asked the key state while the game is in front (%llu queries)",
          (unsigned long long)g_key_queries.load());

    press({VK_F7_});
    run_frames(10);
    check(menu_runs() == 1, "F7 held for 10 frames runs the menu action once");
    release_all();
    run_frames(5);
    press({VK_F7_});
    run_frames(3);
    check(menu_runs() == 2, "pressed again 80 ms after the release: it runs again");

    // Released for one frame (16 ms) only: the second press falls in the re-press guard.
    release_all();
    run_frames(1);
    press({VK_F7_});
    run_frames(3);
    check(menu_runs() == 2, "a press 16 ms after the release is swallowed");
    release_all();
    run_frames(5);

    press({0x10, VK_F7_});  // Shift+F7
    run_frames(3);
    release_all();
    press({0xA2, VK_F7_});  // left Ctrl+F7
    run_frames(3);
    check(menu_runs() == 2, "F7 with Shift or Ctrl held is another combination: nothing runs");
    release_all();
    run_frames(5);
    press({VK_F7_});
    run_frames(2);
    check(menu_runs() == 3, "F7 alone runs it again");
    release_all();
    run_frames(1);
    print_block("log", log_text());
}

SCENARIO(hotkeys_keys_rebinding) {
    take_over_the_keyboard();
    write_quarn_toml("[keys]\nmenu = F6\nrestore_all_weapons = Ctrl+R, Shift+F7\n");
    boot();
    run_frames(2);
    check(count_log_message("action `menu` on F6") == 1 && count_log_message("action `restore_all_weapons` on Ctrl+R, Shift+F7") == 1,
          "[keys] rebinds the menu to F6 and restore_all_weapons to Ctrl+R or Shift+F7");

    press({VK_F7_});
    run_frames(3);
    release_all();
    run_frames(5);
    check(menu_runs() == 0, "the old default F7 no longer runs the menu action");
    press({VK_F6_});
    run_frames(3);
    release_all();
    run_frames(5);
    check(menu_runs() == 1, "F6 runs it");
    press({VK_F6_});
    run_frames(3);
    release_all();
    run_frames(25);  // past the menu's hold-off of the game's keys
    check(menu_runs() == 2, "F6 again runs it: the menu closes, so the other actions' keys reach them");

    press({0x11, VK_R_});
    run_frames(3);
    release_all();
    run_frames(5);
    check(count_log_message(RESTORE_LINE) == 1, "Ctrl+R runs restore_all_weapons once");
    press({0xA1, VK_F7_});  // right Shift+F7
    run_frames(3);
    release_all();
    run_frames(5);
    check(count_log_message(RESTORE_LINE) == 2, "its second combination Shift+F7 runs it too");
    press({VK_R_});
    run_frames(3);
    release_all();
    run_frames(2);
    check(count_log_message(RESTORE_LINE) == 2, "R without Ctrl does not");
    print_block("log", log_text());
}

SCENARIO(hotkeys_other_window_in_front) {
    take_over_the_keyboard();
    boot();
    run_frames(2);
    g_game_in_front = false;
    set_game_keys(0, {});
    g_key_queries = 0;
    press({VK_F7_});
    run_frames(5);
    check(menu_runs() == 0, "F7 typed into another window runs nothing");
    check(g_key_queries == 0, "no key state is asked while another window is in front (%llu)",
          (unsigned long long)g_key_queries.load());
    release_all();

    // The game's own key state serves meanwhile: F7 down in the half the index selects.
    set_game_keys(3, {VK_F7_});
    run_frames(3);
    check(menu_runs() == 1, "F7 down in the game's own key state (second half) runs the menu action once");
    set_game_keys(4, {});
    run_frames(5);
    set_game_keys(4, {VK_F7_});
    run_frames(3);
    check(menu_runs() == 2, "and again from the first half after a release");
    set_game_keys(5, {});
    *(game_ptr(GAME_KEY_BUFFER) + VK_F7_) = 0x80;  // down in the half not in use
    run_frames(5);
    check(menu_runs() == 2, "a key down only in the half not in use is up");

    // The game's window in front again: the asynchronous state counts, the game's buffer does not.
    set_game_keys(0, {VK_F7_});
    g_game_in_front = true;
    run_frames(5);
    check(menu_runs() == 2, "back in front, the game's buffer is not read");
    press({VK_F7_});
    run_frames(3);
    check(menu_runs() == 3, "and the keyboard's F7 runs the action");
    release_all();
    run_frames(1);
    print_block("log", log_text());
}

SCENARIO(keys_quick_taps_counted_once_each) {
    take_over_the_keyboard();
    boot();
    run_frames(2);
    check(bus_at<uint64_t>(TAPS) == 0, "no tap yet: the tap block is not claimed");

    // A and B each pressed and let go between two ticks: neither is down when the tick looks.
    tap({0x41, 0x42});
    run_frames(1);
    check(std::memcmp(reinterpret_cast<void*>(BUS_BASE + TAPS), "QUARTAP1", 8) == 0, "the first tap claims the block");
    check(tap_count(0x41) == 1 && tap_count(0x42) == 1, "each tap counts once (A %u, B %u)", tap_count(0x41),
          tap_count(0x42));
    run_frames(3);
    check(tap_count(0x41) == 1 && tap_count(0x42) == 1, "and only once: the next ticks add nothing");
    tap({0x41});
    run_frames(1);
    tap({0x41});
    run_frames(1);
    check(tap_count(0x41) == 3 && tap_count(0x42) == 1, "two more taps of A in two gaps: 3 (got %u)", tap_count(0x41));

    // A key held over several ticks is one press, not one per tick.
    press({0x43});
    run_frames(4);
    release_all();
    run_frames(1);
    check(tap_count(0x43) == 1, "C held for four ticks counts once (got %u)", tap_count(0x43));
    uint32_t others = 0;
    for (int vk = 0; vk < 256; vk++)
        if (vk != 0x41 && vk != 0x42 && vk != 0x43) others += tap_count(uint8_t(vk));
    check(others == 0, "no other key counted (%u)", others);

    // Another window in front: the DLL reads the game's buffer, and the taps are not its to count.
    g_game_in_front = false;
    set_game_keys(0, {});
    tap({0x44});
    run_frames(2);
    check(tap_count(0x44) == 0, "no tap counted while another window is in front");
    g_game_in_front = true;
    g_pressed_since[0x44] = 0;
}

SCENARIO(keys_claimed_hotkey_keys_seen_on_the_bus) {
    take_over_the_keyboard();
    write_quarn_toml("[keys]\nrestore_all_weapons = Ctrl+R\n");
    boot();
    run_frames(2);
    check(claimed_keys(0).empty(), "nothing claimed before a hotkey fires");

    press({0xA2, VK_R_});  // left Ctrl + R
    run_frames(1);
    check(count_log_message(RESTORE_LINE) == 1, "Ctrl+R runs restore_all_weapons");
    check(std::memcmp(reinterpret_cast<void*>(BUS_BASE + KEYMASK), "QUARCHM1", 8) == 0, "the key-mask block is claimed");
    check_text(claimed_keys(0), "0x11 0x52 0xA2 0xA3", "R and every Ctrl code are claimed in slot 0's record");
    uint64_t fired_at = clock::now_ms();
    check(claim_stamp(0) == fired_at, "stamped with the tick's time");
    check(claimed_keys(1).empty(), "no other slot's record is written");

    run_frames(2);  // still held: the claim stays and its stamp follows the ticks
    check_text(claimed_keys(0), "0x11 0x52 0xA2 0xA3", "held, the keys stay claimed");
    check(claim_stamp(0) == clock::now_ms(), "the stamp follows while keys are in the record");
    release({VK_R_});
    run_frames(1);
    check_text(claimed_keys(0), "0x11 0xA2 0xA3", "R let go leaves the record; Ctrl still held stays");
    release_all();
    run_frames(1);
    uint64_t emptied_at = clock::now_ms();
    check(claimed_keys(0).empty(), "everything let go: the record is empty");
    run_frames(2);
    check(claim_stamp(0) < emptied_at, "an empty record keeps its last stamp");

    press({VK_F7_});
    run_frames(1);
    check_text(claimed_keys(0), "0x76", "F7 of the menu action is claimed the same way");
    release_all();
    run_frames(1);
    check(claimed_keys(0).empty(), "and let go");
    print_block("log", log_text());
}
