/*
 * Tests how a mod publishes the keys its fired hotkeys have taken, as a 256-bit set in its own
 * slot of a shared bus region. Keys enter the set when a hotkey fires, leave it when a later call
 * finds them up, and the stamp is renewed while the set is not empty.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "key_snapshot.h"
#include "quarn-rt/bus.h"
#include "quarn-rt/key_masks.h"
#include "quarn-rt/keys.h"

using namespace quarn_rt;

namespace {

struct Masks {
    std::unique_ptr<BusRegion> mem{new BusRegion()};
    BusAttachment a;
    // Attaches by hand to slot 2 of a private region, so no real shared memory is involved.
    Masks() {
        std::memset(mem.get(), 0, sizeof(BusRegion));
        bus_region_init(mem.get());
        a.attached = true;
        a.slot = 2;
        a.region = mem.get();
    }
    const HotkeyKeyMaskRecord& rec() const { return mem->keymask[2]; }
    // The virtual keys in the record, in code order.
    std::vector<int> keys() const {
        std::vector<int> out;
        // Four 64-bit words hold the set: key 0x41 is 65, so word 1, bit 1.
        for (int v = 0; v < 256; v++)
            if (rec().keys[v / 64] & (uint64_t(1) << (v % 64))) out.push_back(v);
        return out;
    }
};

KeyCombo combo(const char* text) { return parse_key_combo(base::Str(text)).value(); }

// The spans point into fired, which is held by value and so outlives the call.
void claim(Masks& m, std::vector<std::vector<KeyCombo>> fired, const std::vector<uint8_t>& down, uint64_t now) {
    std::vector<base::CSpan<KeyCombo>> spans;
    for (auto& f : fired) spans.emplace_back(f.data(), f.size());
    hotkey_keys_claim(m.a, base::CSpan<base::CSpan<KeyCombo>>(spans.data(), spans.size()), snapshot_of(down), now);
}

}  // namespace

TEST(KeyMasks, FiredKeysAreClaimedUntilLetGo) {
    Masks m;
    // The first held combination of a fired hotkey is claimed, its modifier as all three codes.
    claim(m, {{combo("Ctrl+F5"), combo("Shift+A"), combo("B")}}, {0xA0, 0x41, 0x42}, 1000);
    EXPECT_EQ(m.mem->keymask_magic, KEYMASK_MAGIC);
    EXPECT_EQ(m.keys(), (std::vector<int>{0x10, 0x41, 0xA0, 0xA1}));
    EXPECT_EQ(m.rec().stamp_ms, 1000u);
    EXPECT_EQ(m.mem->keymask[1].keys[1], 0u) << "only this slot's record";

    claim(m, {}, {0xA1, 0x42}, 1016);  // A let go; Shift held through its other code
    EXPECT_EQ(m.keys(), (std::vector<int>{0x10, 0xA0, 0xA1}));
    EXPECT_EQ(m.rec().stamp_ms, 1016u);
    claim(m, {}, {0x42}, 1032);
    EXPECT_TRUE(m.keys().empty());
    EXPECT_EQ(m.rec().stamp_ms, 1016u) << "an empty set keeps the last stamp";

    claim(m, {{combo("Ctrl+F5")}}, {}, 1048);  // fired but no longer held: nothing to claim
    EXPECT_TRUE(m.keys().empty());
}

TEST(KeyMasks, ForeignBlocksAndMissingAttachmentsAreLeftAlone) {
    struct Case {
        const char* what;
        uint64_t magic;
        bool attached;
        uint64_t slot;
    } cases[] = {
        {"another magic", 7, true, 2},
        {"not attached", 0, false, 2},
        {"slot past the block", 0, true, 64},
    };
    // F5 is 0x74, or 116, so a wrong claim would set bit 52 of word 1, the word checked in each
    // record.
    for (const Case& c : cases) {
        Masks m;
        m.mem->keymask_magic = c.magic;
        m.a.attached = c.attached;
        m.a.slot = c.slot;
        claim(m, {{combo("F5")}}, {0x74}, 1000);
        EXPECT_EQ(m.mem->keymask_magic, c.magic) << c.what;
        for (const HotkeyKeyMaskRecord& r : m.mem->keymask) EXPECT_EQ(r.keys[1], 0u) << c.what;
    }
}
