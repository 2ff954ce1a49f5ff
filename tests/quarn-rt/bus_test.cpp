/*
 * Exercises the shared block through which separately loaded mods find each other, publish
 * exports, pass events and call one another, then the byte encoding of values and the exported
 * entry function. The fixture gives each bus test a fresh region in ordinary memory, and time is
 * passed in as plain millisecond numbers, so edges can be hit exactly. Tests reach the region
 * either directly by pointer or through a process-wide cached pointer, which they must set back to
 * null before the region is freed. The entry test works on global state instead, and restores the
 * start tag, queue, running state and command table by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_windows.h"
#include "quarn-rt/bus.h"
#include "dll/bus_entry.h"
#include "dll/exports.h"
#include "quarn/bus_values.h"
#include "quarn/runtime.h"
#include "quarn-rt/host.h"
#include "quarn/actions.h"
#include "quarn/state.h"
#include "support/test_host.h"

using namespace quarn_rt;
using quarn::BUS_CODE_QUEUE_ACTION;
using quarn::BUS_CODE_UNLOAD;
using quarn::BUS_OK;
using quarn::BUS_NO_NAME;
using quarn::BUS_BUSY;
using quarn::BUS_FAILED;
using quarn::BUS_NOT_RUNNING;
using quarn::BUS_NO_ROOM;
using quarn::BUS_BAD_ARGS;
using quarn::bus_encode;
using quarn::bus_decode;
using quarn::value_as_i64;
using quarn::running_state;
using quarn::Value;

namespace {

// Matches a fragment against all captured lines, so the region address, which changes from run to
// run, need not be known. It cannot tell which call wrote the line.
bool logged(const std::string& part) {
    for (const std::string& l : test_host::debug_lines())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// A region in test memory with a created header, standing in for the shared block.
struct TestRegion {
    // The memory is zeroed before the header is created, so slots start with generation 0 and no
    // name, and export entries start with owner 0, which means free.
    std::unique_ptr<BusRegion> mem{new BusRegion()};
    TestRegion() {
        std::memset(mem.get(), 0, sizeof(BusRegion));
        bus_region_init(mem.get());
    }
    BusRegion* r() { return mem.get(); }
};

ExportEntry item(const char* name, u8 kind, const char* text) {
    ExportEntry e;
    e.name = base::String(name);
    e.kind = kind;
    e.text = base::String(text);
    return e;
}

base::Vec<ExportEntry> items(std::initializer_list<ExportEntry> l) {
    base::Vec<ExportEntry> v;
    for (const ExportEntry& e : l) v.push(e);
    return v;
}

// Copies by length, because a base::Str taken from a completely filled field has no NUL behind it.
std::string s(base::Str x) { return std::string(x.ptr, x.len); }

class BusTest : public ::testing::Test {
protected:
    void SetUp() override { test_host::install(); }
    TestRegion region;
};

}  // namespace

TEST_F(BusTest, TwoModsJoinOneRegionWithSlotsExportsAndLiveness) {
    BusRegion* r = region.r();
    // A starting value other than 0 shows that join copies the current event position into
    // last_seq: a new mod begins at 42 and does not read older events.
    r->next_event_seq = 42;
    BusAttachment a = bus_join(r, "quarn-brennik", "0.1.1", 0x1111, items({item("speech_host", 5, "1")}), 1000);
    ASSERT_TRUE(a.attached);
    EXPECT_EQ(a.slot, 0u);
    EXPECT_EQ(a.last_seq, 42u);
    EXPECT_EQ(r->slots[0].generation, 1u);
    EXPECT_EQ(r->slots[0].entry, 0x1111u);
    EXPECT_EQ(r->slots[0].heartbeat, 1000u);
    EXPECT_EQ(s(fixed_field_str(r->slots[0].version, 16)), "0.1.1");
    EXPECT_TRUE(logged("bus: at 0x"));
    EXPECT_TRUE(logged(", mod slot 0 (generation 1), 1 export(s); 0 other mod(s) running"));

    BusAttachment b = bus_join(r, "other", "2.0", 0x2222,
                               items({item("menu", 3, "Other"), item("pad_host", 4, "9")}), 1500);
    ASSERT_TRUE(b.attached);
    EXPECT_EQ(b.slot, 1u);
    EXPECT_TRUE(logged(", mod slot 1 (generation 1), 2 export(s); 1 other mod(s) running"));

    // Heartbeats and the 4,999 / 5,000 ms edge.
    bus_heartbeat(a, 2000);
    bus_heartbeat(b, 3000);
    EXPECT_EQ(r->slots[0].heartbeat, 2000u);
    // A mod is alive while its beat is less than 5,000 ms old. The first beat at 2000, so 6999 is
    // an age of 4,999 and 7000 is an age of 5,000; the second beat at 3000 and flips at 8000. The
    // last case puts the clock before both beats, which still counts as alive.
    struct { u64 now; bool a_alive, b_alive; } cases[] = {
        {6999, true, true}, {7000, false, true}, {7999, false, true}, {8000, false, false}, {1000, true, true}};
    for (auto& c : cases) {
        base::Vec<BusModInfo> mods = bus_list_mods(r, c.now);
        ASSERT_EQ(mods.len(), 2u);
        EXPECT_EQ(s(mods[0].name.str()), "quarn-brennik");
        EXPECT_EQ(mods[0].alive, c.a_alive) << c.now;
        EXPECT_EQ(mods[1].alive, c.b_alive) << c.now;
        EXPECT_EQ(s(mods[1].version.str()), "2.0");
    }

    // At 7000 the first mod is exactly 5,000 ms old, so its export stays listed but is flagged as
    // having a dead owner. Expiry alone removes nothing; only detaching or republishing frees
    // entries.
    base::Vec<BusExportInfo> ex = bus_list_exports(r, 7000);
    ASSERT_EQ(ex.len(), 3u);
    EXPECT_EQ(s(ex[0].owner.str()), "quarn-brennik");
    EXPECT_EQ(s(ex[0].name.str()), "speech_host");
    EXPECT_FALSE(ex[0].owner_alive);
    EXPECT_EQ(ex[1].kind, 3);
    EXPECT_EQ(s(ex[2].text.str()), "9");
    EXPECT_TRUE(ex[2].owner_alive);

    // Unload withdraws the exports and the key-mask words, keeps the slot and the stamp.
    r->keymask_magic = KEYMASK_MAGIC;
    r->keymask[0].keys[1] = 0xF0;
    r->keymask[0].stamp_ms = 77;
    bus_detach(a);
    EXPECT_EQ(r->keymask[0].keys[1], 0u);
    EXPECT_EQ(r->keymask[0].stamp_ms, 77u);
    ex = bus_list_exports(r, 3000);
    ASSERT_EQ(ex.len(), 2u);
    EXPECT_EQ(s(ex[0].owner.str()), "other");
    // The generation outlives the unload, so the next join of this slot can count on from 1 to 2.
    EXPECT_EQ(r->slots[0].generation, 1u);

    // Restarted, the same mod takes its old slot with the next generation and the freed entry.
    r->keymask[0].keys[0] = 1;
    BusAttachment again = bus_join(r, "quarn-brennik", "0.1.1", 0x3333, items({item("speech_host", 5, "1")}), 4000);
    // The unloaded slot no longer beats, so its name makes it reusable. The other mod beat at 3000
    // and is 1,000 ms old at 4000, hence one other mod in the log line.
    EXPECT_EQ(again.slot, 0u);
    EXPECT_EQ(r->slots[0].generation, 2u);
    EXPECT_EQ(r->slots[0].entry, 0x3333u);
    // The key word was set to 1 just before the join, so this shows that join clears leftover key
    // masks itself and does not rely on an earlier detach.
    EXPECT_EQ(r->keymask[0].keys[0], 0u);
    // An owner is stored as slot index plus one, so slot 0 is written as 1 and 0 can stand for a
    // free entry.
    EXPECT_EQ(r->exports[0].owner, 1);
    EXPECT_TRUE(logged(", mod slot 0 (generation 2), 1 export(s); 1 other mod(s) running"));
}

TEST_F(BusTest, ASecondLiveCopyTakesItsOwnSlotAndUnloadSilencesTheSlot) {
    BusRegion* r = region.r();
    BusAttachment first = bus_join(r, "quarn-brennik", "0.1.1", 0x1111, items({item("speech_host", 5, "1")}), 1000);
    // At 1100 the first copy's beat is 100 ms old. The matching name alone would point to slot 0,
    // so liveness has to be checked before a slot is reused.
    BusAttachment second = bus_join(r, "quarn-brennik", "0.1.1", 0x2222, items({item("speech_host", 5, "1")}), 1100);
    ASSERT_TRUE(first.attached && second.attached);
    EXPECT_EQ(first.slot, 0u);
    EXPECT_EQ(second.slot, 1u) << "the first copy still beats: its slot is not taken over";
    EXPECT_EQ(r->slots[0].entry, 0x1111u);
    EXPECT_TRUE(logged(", mod slot 1 (generation 1), 1 export(s); 1 other mod(s) running"))
        << "the other live copy counts as running";

    // The second copy unloads: its exports, entry and heartbeat go, so nobody calls into it.
    bus_detach(second);
    EXPECT_EQ(r->slots[1].entry, 0u);
    EXPECT_EQ(r->slots[1].heartbeat, 0u);
    // By subtraction a heartbeat of 0 would be only 1,200 ms old here and look alive, so the
    // cleared value has to be read as no beat at all.
    EXPECT_FALSE(slot_alive(r->slots[1], 1200));
    ASSERT_EQ(r->exports[0].owner, 1);
    EXPECT_EQ(r->exports[1].owner, 0);
    // Started again while the first copy still runs, it gets its own old slot back.
    BusAttachment again = bus_join(r, "quarn-brennik", "0.1.1", 0x3333, {}, 1300);
    // Both slots carry the same name. Slot 0 is passed over because its beat is 300 ms old at
    // 1300; slot 1 has no beat and is taken, with its generation going from 1 to 2.
    EXPECT_EQ(again.slot, 1u);
    EXPECT_EQ(r->slots[1].generation, 2u);
    EXPECT_EQ(r->slots[0].entry, 0x1111u);
}

TEST_F(BusTest, GenerationSkipsZeroAndFullSlotTableStaysOff) {
    BusRegion* r = region.r();
    // Slots 0 to 4 are empty, yet the join must pick slot 5: a slot already bearing the mod's name
    // wins over an earlier unused one.
    write_fixed_field(r->slots[5].name, 48, "me");
    r->slots[5].generation = 0xFFFFFFFFu;
    BusAttachment a = bus_join(r, "me", "1", 1, {}, 10);
    EXPECT_EQ(a.slot, 5u);
    // Adding one to 0xFFFFFFFF wraps to 0, the value of a slot that has not been used, so the
    // count moves on to 1.
    EXPECT_EQ(r->slots[5].generation, 1u);

    TestRegion full;
    // These slots have names and generations but no heartbeat. A newcomer is still refused, so a
    // slot that is not beating is kept for its own name and not handed to another mod.
    for (usize i = 0; i < BUS_MOD_SLOTS; i++) {
        write_fixed_field(full.r()->slots[i].name, 48, ("mod" + std::to_string(i)).c_str());
        full.r()->slots[i].generation = 1;
    }
    // A full copy of the region lets the comparison below prove that a refused join changes no
    // byte, neither in the slots nor in the export table.
    BusRegion before;
    std::memcpy(&before, full.r(), sizeof(BusRegion));
    BusAttachment b = bus_join(full.r(), "newcomer", "1", 1, items({item("x", 5, "1")}), 10);
    EXPECT_FALSE(b.attached);
    EXPECT_TRUE(logged("bus: every mod slot is taken; events and exports stay inside this mod"));
    EXPECT_EQ(std::memcmp(&before, full.r(), sizeof(BusRegion)), 0);
    // The failed attachment can still be passed on; publishing through it stores nothing and
    // reports 0.
    EXPECT_EQ(bus_publish_exports(b, items({item("x", 5, "1")})), 0u);
}

TEST_F(BusTest, ExportTableFullDropsTheRestAndMenuMovesFirst) {
    BusRegion* r = region.r();
    // Owner 9 marks the entries as taken by slot 8 and leaves exactly two free at the end. Three
    // exports are offered in order, so menu and pad_host land and speech_host is dropped.
    for (usize i = 0; i < BUS_EXPORTS - 2; i++) r->exports[i].owner = 9;
    r->exports[3].kind = 3;  // another mod's menu, ahead of ours
    BusAttachment a = bus_join(r, "me", "1", 1,
                               items({item("menu", 3, "Mine"), item("pad_host", 4, "3"), item("speech_host", 5, "1")}), 10);
    EXPECT_TRUE(logged("bus: only 2 of 3 exports fit"));
    EXPECT_TRUE(logged("2 export(s)"));
    EXPECT_EQ(r->exports[BUS_EXPORTS - 2].owner, 1);
    EXPECT_EQ(r->exports[BUS_EXPORTS - 1].kind, 4);

    // Our menu sits second to last and the foreign one at index 3. The two entries trade places,
    // so the foreign owner 9 turns up at our old index and no export is lost.
    EXPECT_TRUE(bus_menu_export_first(a));
    EXPECT_EQ(r->exports[3].owner, 1);
    EXPECT_EQ(s(fixed_field_str(r->exports[3].text, 120)), "Mine");
    EXPECT_EQ(r->exports[BUS_EXPORTS - 2].owner, 9);
    // The result says whether something moved; with our menu already in front, a second call
    // returns false.
    EXPECT_FALSE(bus_menu_export_first(a));

    // Republishing frees this mod's entries first: the same three fit again in the freed places.
    EXPECT_EQ(bus_publish_exports(a, items({item("a", 5, "1"), item("b", 5, "1")})), 2u);
    // Publishing an empty list is the way to withdraw everything, as the loop over the owners
    // confirms.
    EXPECT_EQ(bus_publish_exports(a, {}), 0u);
    for (const BusExport& e : r->exports) EXPECT_NE(e.owner, 1);
}

TEST_F(BusTest, TextFieldsCutAtCharacterBoundariesAndRejectNonUtf8) {
    char field[48];
    // A 48-byte field holds 47 bytes of text and a NUL. The accent needs bytes 46 and 47, one too
    // many, so the text stops at 46 letters, and the b's after it must not slip into the gap.
    std::string name(46, 'a');
    name += "\xC3\xA9";  // bytes 46 and 47: the accent would end past the 47 allowed
    name += std::string(12, 'b');
    write_fixed_field(field, 48, base::Str(name.data(), name.size()));
    EXPECT_EQ(s(fixed_field_str(field, 48)), std::string(46, 'a'));
    write_fixed_field(field, 48, base::Str(std::string(60, 'x').c_str()));
    EXPECT_EQ(fixed_field_str(field, 48).len, 47u);
    std::memset(field, 'z', 48);  // no NUL: the whole field
    EXPECT_EQ(fixed_field_str(field, 48).len, 48u);
    // The byte 0xFF cannot occur in UTF-8. One such byte makes the whole field read as empty, not
    // just the part after it.
    field[2] = '\xFF';
    EXPECT_TRUE(fixed_field_str(field, 48).is_empty());
}

TEST_F(BusTest, EventRingReaderSkipsStaleSlotsAndCountsLost) {
    BusRegion* r = region.r();
    BusAttachment a = bus_join(r, "me", "1", 1, {}, 10);
    write_fixed_field(r->slots[1].name, 48, "sender");
    r->slots[1].generation = 1;
    // Writes 400 events into a ring of 256 places, so 600 to 743 are overwritten and 744 to 999
    // remain. Event 900 gets a sender beyond the slot table and event 999 a length above the
    // payload limit.
    for (u64 n = 600; n < 1000; n++) {
        BusEventSlot& e = r->ring[n % BUS_RING];
        e.seq = n;
        // The sender uses the same index-plus-one form as export owners: 2 refers to slot 1, named
        // above.
        e.sender = n == 900 ? 99 : 2;
        e.payload_len = n == 999 ? 600 : 1;
        e.payload[0] = u8(n);
        write_fixed_field(e.name, 48, "quarn.speech");
    }
    r->ring[800 % BUS_RING].seq = 12345;  // overwritten: skipped
    r->next_event_seq = 1000;
    // The reader is set back to 600 while the ring reaches only to 1000 - 256 = 744, so 744 - 600
    // = 144 events are lost.
    a.last_seq = 600;
    u64 lost = 0;
    base::Vec<BusEvent> ev = bus_read_events(a, lost);
    EXPECT_EQ(lost, 144u);
    // Of the 256 remaining places, number 800 holds a foreign sequence number and is skipped,
    // giving 255. It is not added to the lost count.
    ASSERT_EQ(ev.len(), 255u);
    EXPECT_EQ(ev[0].payload[0], u8(744));
    EXPECT_EQ(s(ev[0].sender.str()), "sender");
    EXPECT_EQ(s(ev[0].name.str()), "quarn.speech");
    // Event 900 is 156 places after 744, but skipping 800 moves it down to index 155. It is still
    // delivered, only with an empty sender name.
    EXPECT_EQ(ev[155].payload[0], u8(900));
    EXPECT_EQ(ev[155].sender.len(), 0u);  // sender out of range
    // The stored length of 600 is not believed; the copy is limited to the payload array, which
    // keeps the read inside the slot.
    EXPECT_EQ(ev[254].payload.len(), BUS_PAYLOAD_MAX);
    EXPECT_EQ(a.last_seq, 1000u);
    // The first read moved last_seq up to next_event_seq, so nothing is left to deliver.
    EXPECT_EQ(bus_read_events(a, lost).len(), 0u);
}

TEST_F(BusTest, FindWithoutImportsGivesUpAndAttachStaysOff) {
    // With no cached region the search has to run, and it fails because no game imports are
    // provided. Attaching reports this in the log and returns a detached result.
    bus_set_cached(nullptr);
    EXPECT_FALSE(bus_find().has_value());
    BusAttachment a = bus_attach("me", "1", 1, {}, 10);
    EXPECT_FALSE(a.attached);
    EXPECT_TRUE(logged("bus: not available (NoImports); events and exports stay inside this mod"));

    bus_set_cached(region.r());
    auto taps = bus_tap_claim();
    ASSERT_TRUE(taps.has_value());
    // The tap magic was 0 in the zeroed region, so the first claim writes it and returns the array
    // inside the region.
    EXPECT_EQ(region.r()->tap_magic, TAP_MAGIC);
    EXPECT_EQ(*taps, region.r()->taps);
    // A magic that is neither 0 nor ours means the block has another layout, so the claim gives up
    // and does not overwrite it.
    region.r()->tap_magic = 7;  // someone else's block
    EXPECT_FALSE(bus_tap_claim().has_value());
    // The cache outlives the fixture, and the region is freed with it; without this reset later
    // tests would follow a dangling pointer.
    bus_set_cached(nullptr);
}

TEST_F(BusTest, InputHoldIsRaisedOnlyAndCappedAhead) {
    EXPECT_FALSE(bus_input_held(1000)) << "no region";
    bus_raise_input_hold(2000, 1000);  // nothing to raise without a region
    bus_set_cached(region.r());
    BusRegion* r = region.r();
    EXPECT_FALSE(bus_input_held(1000));
    bus_raise_input_hold(1500, 1000);
    EXPECT_EQ(r->input_hold_until, 1500u);
    bus_raise_input_hold(1200, 1000);
    EXPECT_EQ(r->input_hold_until, 1500u) << "never lowered";
    // The end time is exclusive: a hold until 1500 is active at 1499 and over at 1500.
    EXPECT_TRUE(bus_input_held(1499));
    EXPECT_FALSE(bus_input_held(1500));
    // The largest possible request is cut to now plus the limit, so one mod cannot block input for
    // good.
    bus_raise_input_hold(~0ull, 1000);
    EXPECT_EQ(r->input_hold_until, 1000 + INPUT_HOLD_MAX_AHEAD_MS) << "capped ahead of now";
    // A value some other mod wrote far ahead is not believed.
    r->input_hold_until = 1000 + INPUT_HOLD_MAX_AHEAD_MS + 1;
    // At 1000 the end lies one millisecond beyond the limit and is ignored. At 1001 the same value
    // is exactly at the limit, so it counts again.
    EXPECT_FALSE(bus_input_held(1000));
    EXPECT_TRUE(bus_input_held(1001));
    bus_set_cached(nullptr);
}

TEST_F(BusTest, SharedPadWordCountsFor250MsAfterItsStamp) {
    EXPECT_EQ(bus_shared_pad_buttons(1000), 0) << "no region";
    bus_set_cached(region.r());
    EXPECT_EQ(bus_shared_pad_buttons(1000), 0) << "word 0";
    // The word packs a 48-bit stamp above 16 button bits. Here 2^48 + 5000 is stored as 5000, so
    // the reader has to compare ages in 48 bits too, or this stamp would look hugely old.
    const uint64_t big = (uint64_t(1) << 48) + 5000;  // the stamp keeps the low 48 bits
    bus_share_pad(big, 0x1001);
    EXPECT_EQ(region.r()->shared_pad_word, (uint64_t(5000) << 16) | 0x1001);
    struct Case {
        uint64_t now;
        // An age of 250 ms still counts and 251 does not. A clock one millisecond behind the stamp
        // also yields no buttons, unlike heartbeats, where a beat ahead of the clock counts as
        // alive.
        uint16_t buttons;
    } cases[] = {{big, 0x1001}, {big + 250, 0x1001}, {big + 251, 0}, {big - 1, 0}};
    for (const Case& c : cases) EXPECT_EQ(bus_shared_pad_buttons(c.now), c.buttons) << c.now - big;
    bus_set_cached(nullptr);
}

namespace {

struct EntryCalls {
    int calls = 0;
    uint32_t code = 0;
    std::string name;
    // The 99 is a marker: a recorded length of 0 can then only come from a real call that passed
    // no arguments.
    uint64_t args_len = 99, capacity = 0;
    int32_t answer = 0;
} g_entry;

// Stands in for another mod's entry and records what it was given. The ms_abi attribute selects
// the Windows calling convention; with a different one than the caller's, the arguments would
// arrive in the wrong registers.
__attribute__((ms_abi)) int32_t peer_entry(uint32_t code, const uint8_t* name, uint64_t name_len, const uint8_t*,
                                           uint64_t args_len, uint8_t*, uint64_t capacity, uint64_t* out_len) {
    *out_len = 0;
    g_entry.calls++;
    g_entry.code = code;
    g_entry.name.assign(reinterpret_cast<const char*>(name), name_len);
    g_entry.args_len = args_len;
    g_entry.capacity = capacity;
    return g_entry.answer;
}

}  // namespace

TEST_F(BusTest, AnotherModsEntryIsCalledOnlyWhenAliveAndInsideLoadedCode) {
    fake_windows::forget_all();
    // The call check asks the system what kind of memory an entry address lies in, so these two
    // imports are replaced by fakes that answer from the regions table below.
    fake_windows::GameImports game;
    game.set("VirtualQueryEx", (void*)&fake_windows::fake_virtual_query_ex);
    game.set("GetCurrentProcess", (void*)&fake_windows::fake_current_process);
    fake_windows::Image peer;
    uint64_t entry = peer.export_fn("bus_entry", (void*)&peer_entry);  // a jump in the code section
    peer.add_section(fake_windows::Image::CODE, 0x1000, true);
    peer.add_section(0x6000, 0x1000, false);
    peer.build();
    fake_windows::Loader loader;
    loader.add(u"peer.dll", peer.base(), fake_windows::Image::SIZE);
    loader.install();
    fake_windows::Block loose(0x1000);  // executable memory outside every module
    // The three regions separate the two conditions: the peer's code is executable and inside a
    // module, its data is inside but not executable, and the loose block is executable but
    // outside.
    fake_windows::regions = {{peer.base() + fake_windows::Image::CODE, 0x1000, fake_windows::COMMIT,
                              fake_windows::EXECUTE_READ},
                             {peer.base() + 0x6000, 0x1000, fake_windows::COMMIT, fake_windows::READWRITE},
                             {loose.addr(), 0x1000, fake_windows::COMMIT, fake_windows::EXECUTE_READ}};

    BusRegion* r = region.r();
    bus_join(r, "peer", "1", entry, {}, 1000);
    bus_join(r, "quiet", "1", 0, {}, 1000);
    bus_join(r, "data", "1", peer.base() + 0x6010, {}, 1000);
    bus_join(r, "loose", "1", loose.addr(), {}, 1000);
    struct Case {
        const char* target;
        uint64_t now;
        BusCallFailure failure;
    } cases[] = {
        {"nobody", 1000, BusCallFailure::NoSuchMod},
        {"peer", 1000 + 5000, BusCallFailure::NotAlive},
        {"quiet", 1000, BusCallFailure::NoEntry},
        {"data", 1000, BusCallFailure::NotCode},   // committed, not executable
        {"loose", 1000, BusCallFailure::NotCode},  // executable, in no module's image
    };
    for (const Case& c : cases) {
        g_entry = {};
        BusCallResult res = bus_call_mod(r, c.target, 3, "menu", c.now);
        EXPECT_EQ(res.failure, c.failure) << c.target;
        // The reported failure is not enough; the counter also proves that no refused target was
        // entered.
        EXPECT_EQ(g_entry.calls, 0) << c.target;
    }

    g_entry = {};
    // The peer joined at 1000, so this is its last live millisecond, an age of 4,999; the failing
    // case above used 5,000.
    BusCallResult ok = bus_call_mod(r, "peer", 3, "menu", 1000 + 4999);
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(g_entry.calls, 1);
    EXPECT_EQ(g_entry.code, 3u);
    EXPECT_EQ(g_entry.name, "menu");
    EXPECT_EQ(g_entry.args_len, 0u);
    EXPECT_EQ(g_entry.capacity, 16u);

    g_entry = {};
    g_entry.answer = -4;
    BusCallResult refused = bus_call_mod(r, "peer", 3, "menu", 1000);
    // A negative answer from the entry becomes Refused, with the raw code kept so the caller can
    // see the reason.
    EXPECT_EQ(refused.failure, BusCallFailure::Refused);
    EXPECT_EQ(refused.code, -4);
    EXPECT_EQ(s(bus_call_failure_text(refused.failure)), "the mod refused the request");

    // Two copies of one mod: the first has stopped beating, the second (a later slot) is live
    // and is the one called.
    bus_join(r, "twin", "1", 0, {}, 1000);
    // At 5500 the first twin is 4,500 ms old and still live, so this join gets its own slot. At
    // 6500 the first is 5,500 ms old and the second 1,000. Stopping at the first name match would
    // fail, as that slot is dead and has no entry.
    bus_join(r, "twin", "1", entry, {}, 5500);
    g_entry = {};
    BusCallResult twin = bus_call_mod(r, "twin", 3, "menu", 6500);
    EXPECT_TRUE(twin.ok()) << s(bus_call_failure_text(twin.failure));
    EXPECT_EQ(g_entry.calls, 1);
    // The regions and fakes are global, so they are cleared to keep later tests from seeing this
    // peer.
    fake_windows::regions.clear();
    fake_windows::forget_all();
}

// ---- values ----

TEST(BusValues, EncodesTheDocumentedBytesAndRoundTripsEveryVariant) {
    test_host::install();
    base::Vec<Value> v;
    v.push(Value::of_int(5));
    v.push(Value::of_bool(true));
    v.push(Value::of_str("ab"));
    base::Vec<u8> bytes = bus_encode(v);
    // Each value is a tag byte and its data: tag 1 with eight bytes, lowest first; tag 3 with one
    // byte; tag 4 with a two-byte length, lowest first, and the text. That is 9 + 2 + 5 = 16
    // bytes.
    const u8 want[] = {1, 5, 0, 0, 0, 0, 0, 0, 0, 3, 1, 4, 2, 0, 'a', 'b'};
    ASSERT_EQ(bytes.len(), sizeof(want));
    EXPECT_EQ(std::memcmp(bytes.data(), want, sizeof(want)), 0);

    v.push(Value::of_int(-2));
    v.push(Value::of_float(-0.25));
    v.push(Value::of_entity(0x1122334455667788ull, 0xCAFEu));
    v.push(Value::of_str(""));
    v.push(Value::of_str("\xE2\x82\xAC"));
    base::Vec<u8> all = bus_encode(v);
    auto back = bus_decode(base::Bytes(all.data(), all.len()));
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->len(), v.len());
    for (usize i = 0; i < v.len(); i++) EXPECT_TRUE((*back)[i] == v[i]) << i;

    // No bytes at all is a valid empty list, not an error, so a call without arguments decodes.
    auto empty = bus_decode(base::Bytes());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->len(), 0u);
    // Decoding takes any nonzero byte as true, though the encoder above writes 1.
    const u8 nonzero_bool[] = {3, 7};
    auto b = bus_decode(base::Bytes(nonzero_bool, 2));
    ASSERT_TRUE(b.has_value());
    EXPECT_TRUE((*b)[0].as_bool());
}

TEST(BusValues, LongTextIsCutToItsLengthFieldAtACharacterBoundary) {
    test_host::install();
    // The length field has 16 bits, so at most 65,535 bytes fit. Cutting there would keep one byte
    // of the three-byte euro sign, and decoding would then reject the text; the cut goes back to
    // 65,534.
    std::string text(65534, 'a');
    text += "\xE2\x82\xAC";  // ends at 65,537 bytes; the euro sign does not fit
    base::Vec<Value> v;
    v.push(Value::of_str(base::Str(text.data(), text.size())));
    base::Vec<u8> bytes = bus_encode(v);
    ASSERT_EQ(bytes.len(), 3u + 65534u);
    EXPECT_EQ(bytes[1] | bytes[2] << 8, 65534);
    auto back = bus_decode(base::Bytes(bytes.data(), bytes.len()));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ((*back)[0].as_str().len, 65534u);
}

TEST(BusValues, BadPayloadsFailTheWholeList) {
    test_host::install();
    // Decoding is all or nothing: in the fourth case a complete int comes first, yet the short one
    // after it discards the whole list.
    const std::vector<std::vector<u8>> bad = {
        {3},                                  // bool without its byte
        {6},                                  // unknown tag
        {0},                                  // tag 0
        {1, 5, 0, 0, 0, 0, 0, 0, 0, 1, 2},    // good int, then a short one
        {2, 0, 0, 0},                         // short float
        {4, 2, 0, 0xC3, 0x28},                // text not UTF-8
        {4, 5, 0, 'a', 'b'},                  // text shorter than its length
        {4, 1},                               // half a length
        {5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},  // entity one byte short
    };
    for (const auto& b : bad) EXPECT_FALSE(bus_decode(base::Bytes(b.data(), b.size())).has_value()) << b.size();
}

TEST(BusValues, ValueAsI64TakesIntsAndWholeFloats) {
    test_host::install();
    base::Vec<Value> v;
    v.push(Value::of_float(7.0));
    v.push(Value::of_float(7.5));
    // Doubles above 2^53, about 9.007e15, can no longer hold every whole number. 1e16 is refused
    // although it is whole, while -8.9e15 below is within range.
    v.push(Value::of_float(1e16));
    v.push(Value::of_int(-9));
    v.push(Value::of_str("7"));
    v.push(Value::of_float(NAN));
    v.push(Value::of_float(-8.9e15));
    EXPECT_EQ(value_as_i64(v, 0).value_or(0), 7);
    EXPECT_FALSE(value_as_i64(v, 1).has_value());
    EXPECT_FALSE(value_as_i64(v, 2).has_value());
    EXPECT_EQ(value_as_i64(v, 3).value_or(0), -9);
    EXPECT_FALSE(value_as_i64(v, 4).has_value());
    EXPECT_FALSE(value_as_i64(v, 5).has_value());
    EXPECT_EQ(value_as_i64(v, 6).value_or(0), -8900000000000000ll);
    // The list has seven values, so index 7 is past the end and gives no value instead of reading
    // beyond it.
    EXPECT_FALSE(value_as_i64(v, 7).has_value());
}

// ---- the entry ----

TEST(BusEntry, CodesForCallsQueueingAndUnload) {
    test_host::install();
    using quarn::Command;
    using quarn::CommandHandler;
    using quarn::HandlerCtx;
    base::Vec<Command> table;
    table.push(Command{base::String("big"), base::String(""),
                       CommandHandler::of([](const HandlerCtx&, const base::Vec<Value>& args) -> quarn::Res<base::Vec<Value>> {
                           base::Vec<Value> out;
                           for (int i = 0; i < 4; i++) out.push(Value::of_int(i));  // 36 bytes
                           out.push(Value::of_bool(args.len() > 0));                // 38
                           out.push(Value::of_bool(true));                          // 40
                           return out;
                       }), 1});
    table.push(Command{base::String("bad"), base::String(""),
                       CommandHandler::of([](const HandlerCtx&, const base::Vec<Value>&) -> quarn::Res<base::Vec<Value>> {
                           // The message has 40 characters, more than the 16 bytes of room offered
                           // later, so its truncation can be seen.
                           return quarn::fail(quarn::Error::failed("0123456789012345678901234567890123456789"));
                       }), 1});
    quarn::set_command_table(move(table));
    Statics& st = statics();
    quarn::FrameworkState* state = base::create<quarn::FrameworkState>();

    u8 out[64];
    u64 len = 99;
    auto call = [&](u32 code, const char* name, const std::vector<u8>& args, u64 cap) {
        // Setting 99 before each call shows that a length of 0 afterwards was written by the
        // entry.
        len = 99;
        return quarn_bus_entry(code, reinterpret_cast<const u8*>(name), std::strlen(name), args.data(), args.size(),
                               out, cap, &len);
    };

    // Not running yet.
    EXPECT_EQ(call(1, "big", {}, 64), BUS_NOT_RUNNING);
    EXPECT_EQ(len, 0u);
    // Running takes both the start tag 1 and a state pointer, so the test sets the two together.
    st.start_tag = 1;
    quarn::running_state() = state;

    EXPECT_EQ(call(1, "big", {}, 64), BUS_OK);
    EXPECT_EQ(len, 40u);
    auto back = bus_decode(base::Bytes(out, len));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->len(), 6u);
    // The result needs 40 bytes. It is not cut to 16, since half a value list could not be
    // decoded; an error text, by contrast, is shortened to the room.
    EXPECT_EQ(call(1, "big", {}, 16), BUS_NO_ROOM);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(call(1, "bad", {}, 16), BUS_FAILED);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16).size(), 16u);
    EXPECT_EQ(call(1, "missing", {}, 64), BUS_NO_NAME);
    // A failing command called without a length word: the message is cut to no room at all.
    EXPECT_EQ(quarn_bus_entry(1, reinterpret_cast<const u8*>("bad"), 3, nullptr, 0, out, 16, nullptr), BUS_FAILED);
    EXPECT_EQ(call(1, "\xFF", {}, 64), BUS_NO_NAME);
    // Tag 6 is unknown, so the arguments fail to decode and the command does not run.
    EXPECT_EQ(call(1, "big", {6}, 64), BUS_BAD_ARGS);
    EXPECT_EQ(len, 0u);

    // Busy: the flag held (a tick), or the runtime borrowed by a running handler.
    ASSERT_TRUE(busy_try_take());
    EXPECT_EQ(call(1, "big", {}, 64), BUS_BUSY);
    busy_release();
    state->cell.borrow = 1;
    EXPECT_EQ(call(1, "big", {}, 64), BUS_BUSY);
    state->cell.borrow = 0;
    // The refused calls must not leave the busy flag behind, or every later call would be answered
    // with busy.
    EXPECT_EQ(st.busy, 0);

    // Code 3 queues any UTF-8 name without the busy flag and without looking at the state.
    ASSERT_TRUE(busy_try_take());
    // OK means only that the name was queued. Whether such an action exists is not checked here.
    EXPECT_EQ(call(BUS_CODE_QUEUE_ACTION, "no-such-action", {}, 16), BUS_OK);
    busy_release();
    EXPECT_EQ(st.action_queue.pending, 1);
    ASSERT_EQ(st.action_queue.names.len(), 1u);
    EXPECT_EQ(s(st.action_queue.names[0].str()), "no-such-action");
    EXPECT_EQ(call(BUS_CODE_QUEUE_ACTION, "\xC3", {}, 16), BUS_NO_NAME);
    st.action_queue.names.clear();
    st.action_queue.pending = 0;

    // A framework that is not running answers code 3 as the host's door does and queues nothing;
    // a queue no tick drains stops at its limit.
    for (u64 tag : {u64(0), u64(2)}) {
        st.start_tag = tag;
        EXPECT_EQ(call(BUS_CODE_QUEUE_ACTION, "anything", {}, 16), BUS_NOT_RUNNING) << tag;
        // The host's door tells the two states apart, -3 for tag 0 and -2 for tag 2, while the bus
        // gives one code for both.
        EXPECT_EQ(quarn_queue_action("anything", 8), tag == 0 ? -3 : -2) << tag;
    }
    EXPECT_EQ(st.action_queue.names.len(), 0u);
    EXPECT_EQ(st.action_queue.pending, 0);
    st.start_tag = 1;
    ASSERT_TRUE(busy_try_take());
    for (usize i = 0; i < ACTION_QUEUE_LIMIT; i++) ASSERT_EQ(call(BUS_CODE_QUEUE_ACTION, "a", {}, 16), BUS_OK);
    // One name past the limit is turned away with busy, and the host's door answers -2; the size
    // check below confirms that neither was stored.
    EXPECT_EQ(call(BUS_CODE_QUEUE_ACTION, "a", {}, 16), BUS_BUSY);
    EXPECT_EQ(quarn_queue_action("a", 1), -2);
    busy_release();
    EXPECT_EQ(st.action_queue.names.len(), ACTION_QUEUE_LIMIT);
    st.action_queue.names.clear();
    st.action_queue.pending = 0;

    // Code 8 with nothing running answers done; with the flag held past unload's wait, busy.
    st.start_tag = 0;
    quarn::running_state() = nullptr;
    EXPECT_EQ(call(BUS_CODE_UNLOAD, "", {}, 0), BUS_OK);
    // The flag is held by this same thread, so nothing can release it during the wait and unload
    // has to run into its time limit.
    ASSERT_TRUE(busy_try_take());
    EXPECT_EQ(call(BUS_CODE_UNLOAD, "", {}, 0), BUS_BUSY);
    busy_release();
    st.start_tag = 0;
    // The running state pointer was set to null above, so no global still refers to this object
    // when it is destroyed.
    base::destroy(state);
    quarn::set_command_table(base::Vec<Command>());
}
