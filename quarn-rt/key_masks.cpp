/*
 * Keeps the keys claimed by this mod's hotkeys as a 256-bit set, four 64-bit words indexed by
 * virtual-key code, in the bus record of its slot. Fired combinations first OR their bits in, then
 * a release pass ANDs out the bits whose keys are up. Both use atomic operations on the shared
 * words and renew the record's time stamp.
 */
#include "quarn-rt/key_masks.h"

#include "base/atomic.h"

namespace quarn_rt {

namespace {

void set_bit(u64 (&set)[4], u8 vk) { set[vk / 64] |= u64(1) << (vk % 64); }

bool vk_down(const KeySnapshot& snap, u8 vk) { return (snap.vk[vk] & KEY_DOWN_BIT) != 0; }

// A claimed modifier is held while any code of its set is down; any other key while it is.
bool still_down(const KeySnapshot& snap, u8 vk) {
    CSpan<u8> set = modifier_vks(vk);
    if (set.is_empty()) return vk_down(snap, vk);
    for (u8 m : set)
        if (vk_down(snap, m)) return true;
    return false;
}

// The block's magic is claimed from 0; a block holding anything else is not ours to write.
bool claim_block(BusRegion* r) {
    // A failed exchange leaves the value it found in `expected`, so a block that already holds the
    // magic is accepted too.
    u64 expected = 0;
    return atomic_cas(&r->keymask_magic, expected, KEYMASK_MAGIC) || expected == KEYMASK_MAGIC;
}

void claim_combo(HotkeyKeyMaskRecord& rec, KeyCombo c, u64 now_ms) {
    u64 set[4] = {0, 0, 0, 0};
    ComboVks vks = combo_vks(c);
    for (u8 i = 0; i < vks.count; i++) {
        // Ctrl+F5 sets bit 52 of word 1 for 0x74, and for Ctrl bit 17 of word 0 and bits 34 and 35
        // of word 2.
        CSpan<u8> mods = modifier_vks(vks.vk[i]);
        if (mods.is_empty()) set_bit(set, vks.vk[i]);
        for (u8 m : mods) set_bit(set, m);
    }
    for (u32 w = 0; w < 4; w++)
        if (set[w]) atomic_fetch_or(&rec.keys[w], set[w]);
    __atomic_store_n(&rec.stamp_ms, now_ms, __ATOMIC_RELAXED);
}

void release_up_keys(HotkeyKeyMaskRecord& rec, const KeySnapshot& snap, u64 now_ms) {
    bool left = false;
    for (u32 w = 0; w < 4; w++) {
        u64 word = atomic_load(&rec.keys[w]);
        u64 clear = 0;
        for (u32 bit = 0; bit < 64; bit++) {
            if (!(word & (u64(1) << bit))) continue;
            if (!still_down(snap, u8(w * 64 + bit))) clear |= u64(1) << bit;
        }
        // The fetch returns the word from before the AND, so the mask is applied again to learn
        // what is left.
        if (clear) word = atomic_fetch_and(&rec.keys[w], ~clear) & ~clear;
        if (word) left = true;
    }
    // An emptied record keeps its old stamp.
    if (left) __atomic_store_n(&rec.stamp_ms, now_ms, __ATOMIC_RELAXED);
}

}  // namespace

void hotkey_keys_claim(const BusAttachment& a, CSpan<CSpan<KeyCombo>> fired, const KeySnapshot& snap, u64 now_ms) {
    if (!a.attached || !a.region || a.slot >= BUS_MOD_SLOTS) return;
    BusRegion* r = a.region;
    HotkeyKeyMaskRecord& rec = r->keymask[a.slot];
    for (CSpan<KeyCombo> combos : fired) {
        for (const KeyCombo& c : combos) {
            if (!combo_held(c, snap)) continue;
            if (claim_block(r)) claim_combo(rec, c, now_ms);
            break;
        }
    }
    // Runs on ticks without a fired hotkey too, and merely reads the magic, so an unclaimed block
    // stays unclaimed.
    if (atomic_load(&r->keymask_magic) == KEYMASK_MAGIC) release_up_keys(rec, snap, now_ms);
}

}  // namespace quarn_rt
