/*
 * Builds the tick's key snapshot from one of two sources and answers whether a key or combination
 * is down in it. With the game's window in front, Windows is asked code by code, and taps seen on
 * the way are added to the shared counters on the bus. Otherwise the game's own double buffer is
 * copied through guarded reads. A failure on that second path gives a snapshot with no key down,
 * so callers need no error case.
 */
#include "quarn-rt/key_state.h"

#include "base/atomic.h"
#include "base/mem.h"
#include "quarn-rt/bus.h"
#include "quarn-rt/game_build.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/win32.h"
#include "quarn-rt/game/input.h"

namespace quarn_rt {

using namespace quarn_rt::game;

namespace {

// The codes the asynchronous key state is asked about.
constexpr i32 FIRST_QUERIED_VK = 8;
constexpr i32 LAST_QUERIED_VK = 254;
constexpr u32 GAME_BUFFER_MAX_COPIES = 4;

bool vk_down(const KeySnapshot& snap, u8 vk) { return (snap.vk[vk] & KEY_DOWN_BIT) != 0; }

bool any_down(const KeySnapshot& snap, CSpan<u8> set) {
    for (u8 vk : set)
        if (vk_down(snap, vk)) return true;
    return false;
}

KeySnapshot empty_snapshot() {
    KeySnapshot s;
    mem_set(s.vk, 0, sizeof s.vk);
    return s;
}

// The low bit of the asynchronous key state (pressed since the previous query) is consumed by
// whichever caller in the process asks first; counting it in the bus's shared block lets every
// mod see the taps that happened between two of its ticks.
void count_taps(const u64 (&tapped)[4]) {
    // Leaves before the claim, so a tick without taps does not touch the bus block.
    if ((tapped[0] | tapped[1] | tapped[2] | tapped[3]) == 0) return;
    Option<u32*> taps = bus_tap_claim();
    if (!taps) return;
    for (u32 vk = 0; vk < 256; vk++)
        if (tapped[vk / 64] & (u64(1) << (vk % 64))) atomic_fetch_add(&(*taps)[vk], u32(1));
}

KeySnapshot async_snapshot(const Win32Table& t) {
    KeySnapshot s = empty_snapshot();
    u64 tapped[4] = {0, 0, 0, 0};
    for (i32 vk = FIRST_QUERIED_VK; vk <= LAST_QUERIED_VK; vk++) {
        i16 state = t.get_async_key_state(vk);
        // The down flag is the top bit of the 16-bit result, which makes the value negative.
        if (state < 0) s.vk[vk] = KEY_DOWN_BIT;
        if (state & 1) tapped[vk / 64] |= u64(1) << (vk % 64);
    }
    count_taps(tapped);
    return s;
}

// The game's 512-byte double buffer, copied whole.
bool copy_game_buffer(u64 at, u8 (&out)[512]) {
    // Four blocks of 128 bytes; one unreadable block fails the whole copy, so a half-filled buffer
    // is not used.
    for (u32 part = 0; part < 4; part++) {
        Option<Block128> b = read_block128(at + 128 * part);
        if (!b) return false;
        mem_copy(out + 128 * part, b->words, 128);
    }
    return true;
}

KeySnapshot game_snapshot() {
    KeySnapshot s = empty_snapshot();
    // Tested before any address is formed, because the offsets below fit one game build.
    if (!game_offsets_usable()) return s;
    u64 base = game_base();
    Option<u32> before = read_u32(base + GAME_KEY_BUFFER_INDEX);
    if (!before) return s;
    u8 buffer[512];
    u32 index = *before;
    // An index that moved during the copy means the halves may have been swapped meanwhile, so the
    // copy is repeated. After the fourth try the last copy is used with the last index read,
    // steady or not.
    for (u32 copies = 0; copies < GAME_BUFFER_MAX_COPIES; copies++) {
        if (!copy_game_buffer(base + GAME_KEY_BUFFER, buffer)) return s;
        Option<u32> after = read_u32(base + GAME_KEY_BUFFER_INDEX);
        if (!after) return s;
        bool steady = *after == index;
        index = *after;
        if (steady) break;
    }
    // The index's low bit picks the half: index 6 copies from offset 0, index 7 from offset 256.
    mem_copy(s.vk, buffer + 256 * (index & 1), 256);
    return s;
}

}  // namespace

bool key_down(const KeySnapshot& snap, Key key) {
    if (key >= KEY_COUNT) return false;
    u8 vk = key_vk(key);
    CSpan<u8> set = modifier_vks(vk);
    return set.is_empty() ? vk_down(snap, vk) : any_down(snap, set);
}

// F5 alone is not held while Shift is down. A lone Ctrl needs its own ctrl flag set, or the test
// on Ctrl would contradict the key itself.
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
    // The table is dereferenced without a test because a true focus answer implies that it was
    // found.
    if (game_window_focused()) return async_snapshot(*win32_table());
    return game_snapshot();
}

}  // namespace quarn_rt
