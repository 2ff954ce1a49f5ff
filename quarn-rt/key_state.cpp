#include "quarn-rt/key_state.h"

#include "base/mem.h"
#include "quarn-rt/game_build.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/win32.h"
#include "quarn-rt/game/input.h"

namespace quarn_rt {

using namespace quarn_rt::game;

namespace {

// Generic, left and right virtual keys of each modifier.
constexpr u8 SHIFT_VKS[3] = {0x10, 0xA0, 0xA1};
constexpr u8 CTRL_VKS[3] = {0x11, 0xA2, 0xA3};
constexpr u8 ALT_VKS[3] = {0x12, 0xA4, 0xA5};

// The codes the asynchronous key state is asked about.
constexpr i32 FIRST_QUERIED_VK = 8;
constexpr i32 LAST_QUERIED_VK = 254;
constexpr u32 GAME_BUFFER_MAX_COPIES = 4;

bool vk_down(const KeySnapshot& snap, u8 vk) { return (snap.vk[vk] & KEY_DOWN_BIT) != 0; }

bool any_down(const KeySnapshot& snap, const u8 (&set)[3]) {
    for (u8 vk : set)
        if (vk_down(snap, vk)) return true;
    return false;
}

KeySnapshot empty_snapshot() {
    KeySnapshot s;
    mem_set(s.vk, 0, sizeof s.vk);
    return s;
}

KeySnapshot async_snapshot(const Win32Table& t) {
    KeySnapshot s = empty_snapshot();
    for (i32 vk = FIRST_QUERIED_VK; vk <= LAST_QUERIED_VK; vk++) {
        i16 state = t.get_async_key_state(vk);
        if (state < 0) s.vk[vk] = KEY_DOWN_BIT;
        // The low bit (pressed since the previous query) feeds the bus's shared tap counters,
        // which join with the bus attachment; without the block taps are not counted.
    }
    return s;
}

// The game's 512-byte double buffer, copied whole.
bool copy_game_buffer(u64 at, u8 (&out)[512]) {
    for (u32 part = 0; part < 4; part++) {
        Option<Block128> b = read_block128(at + 128 * part);
        if (!b) return false;
        mem_copy(out + 128 * part, b->words, 128);
    }
    return true;
}

KeySnapshot game_snapshot() {
    KeySnapshot s = empty_snapshot();
    if (!game_offsets_usable()) return s;
    u64 base = game_base();
    Option<u32> before = read_u32(base + GAME_KEY_BUFFER_INDEX);
    if (!before) return s;
    u8 buffer[512];
    u32 index = *before;
    for (u32 copies = 0; copies < GAME_BUFFER_MAX_COPIES; copies++) {
        if (!copy_game_buffer(base + GAME_KEY_BUFFER, buffer)) return s;
        Option<u32> after = read_u32(base + GAME_KEY_BUFFER_INDEX);
        if (!after) return s;
        bool steady = *after == index;
        index = *after;
        if (steady) break;
    }
    mem_copy(s.vk, buffer + 256 * (index & 1), 256);
    return s;
}

}  // namespace

bool key_down(const KeySnapshot& snap, Key key) {
    if (key == KEY_SHIFT) return any_down(snap, SHIFT_VKS);
    if (key == KEY_CTRL) return any_down(snap, CTRL_VKS);
    if (key == KEY_ALT) return any_down(snap, ALT_VKS);
    return key < KEY_COUNT && vk_down(snap, key_vk(key));
}

bool combo_held(KeyCombo c, const KeySnapshot& snap) {
    return key_down(snap, c.key) && key_down(snap, KEY_CTRL) == (c.ctrl != 0) &&
           key_down(snap, KEY_SHIFT) == (c.shift != 0) && key_down(snap, KEY_ALT) == (c.alt != 0);
}

bool game_window_focused() {
    const Win32Table* t = win32_table();
    if (!t) return false;
    void* window = t->get_foreground_window();
    if (!window) return false;
    u32 process = 0;
    t->get_window_thread_process_id(window, &process);
    return process != 0 && process == t->get_current_process_id();
}

KeySnapshot key_snapshot() {
    if (game_window_focused()) return async_snapshot(*win32_table());
    return game_snapshot();
}

}  // namespace quarn_rt
