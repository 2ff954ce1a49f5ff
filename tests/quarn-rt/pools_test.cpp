/*
 * Checks the entity pool readers and the wrappers around game routines against a fake game image.
 * Pool tests lay out records by hand in the image's heap, read them through the pool functions,
 * then change flag words and ask again. Wrapper tests put recording fakes at the routines' call
 * sites, call once while the needed global is still 0, fill it, and compare the arguments that
 * arrived. Several tests end by changing game_timestamp, after which nothing may be read or
 * called. The recording vectors outlive a test, so each wrapper test clears the one it uses before
 * counting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "brennik/game_fixture.h"
#include "quarn-rt/game_routines.h"
#include "quarn-rt/pools.h"
#include "quarn-rt/game/pools.h"
#include "quarn-rt/game/world.h"

using namespace quarn_rt;
using namespace quarn_rt::game;
using game_fixture::get;
using game_fixture::put;

namespace {

// The fixture leaves the measured timestamp behind; later tests start without a game.
struct NoGameAfter {
    // Tests declare this before the GameImage. Locals are destroyed in reverse order, so the
    // timestamp is zeroed after the image is gone, and also when an ASSERT returns early.
    ~NoGameAfter() { QUARN_LINK.game_timestamp = 0; }
};

// A pool laid out in the fixture's heap as the game lays it out: record, items, flags array.
struct FakePool {
    // Addresses kept as numbers, since the pool functions take and return 64-bit addresses and not
    // pointers.
    uint64_t record, items, flags;
    // count sizes the two arrays, while count_word is what the record claims, so a test can let
    // the two disagree. mask holds the flag bits that must all be set for a slot to be live.
    FakePool(game_fixture::GameImage& g, uint32_t item_size, uint32_t count, uint32_t count_word, uint32_t mask) {
        record = g.alloc(64);
        items = g.alloc(size_t(item_size) * count);
        flags = g.alloc(size_t(count) * 4);
        // Fields by byte offset in the record: items base at 0, item size at 8, count at 12, flags
        // array at 40, mask at 48. The mask ends at byte 52, within the 64 allocated.
        put<uint64_t>(record + 0, items);
        put<uint32_t>(record + 8, item_size);
        put<uint32_t>(record + 12, count_word);
        put<uint64_t>(record + 40, flags);
        put<uint32_t>(record + 48, mask);
    }
    void set_flags(uint32_t i, uint32_t f) { put<uint32_t>(flags + 4 * i, f); }
};

}  // namespace

TEST(EntityPools, HandleArithmeticAndLiveSlots) {
    NoGameAfter after;
    game_fixture::GameImage g;
    FakePool p(g, 0x40, 6, 6, 0x3);
    p.set_flags(0, 0x3 | (0x15u << 17));                    // live, handle high part 0x15
    p.set_flags(1, 0x1);                                    // a mask bit missing: not live
    // A handle is bits 17 to 26 of the flags word combined with the slot index. For slot 2, 0x3FF
    // << 17 is 0x07FE0000; bit 27 and the low bits are dropped, and the index makes it 0x07FE0002.
    p.set_flags(2, 0x7 | (0x3FFu << 17) | 0x08000000);      // live; bits above 26 stay out
    p.set_flags(5, 0x3);
    put<uint64_t>(g.at(POOL_GLOBALS[u8(PoolKind::Vehicles)]), p.record);
    Option<PoolView> v = pool_view(PoolKind::Vehicles);
    ASSERT_TRUE(v.is_some());
    EXPECT_EQ(v->count, 6u);

    // An address that is a true item start yields a handle even when the slot isn't live: slot 1
    // has no high part, so its handle is 1. An address that matches no item start yields 0.
    struct Case { uint64_t address; bool live; uint32_t handle; } cases[] = {
        {p.items + 0 * 0x40, true, (0x15u << 17) | 0},
        {p.items + 1 * 0x40, false, 1},
        {p.items + 2 * 0x40, true, 0x07FE0000u | 2},
        {p.items + 5 * 0x40, true, 5},
        {p.items + 2 * 0x40 + 1, false, 0},  // one byte past an item's start
        {p.items + 6 * 0x40, false, 0},      // past the count
        {p.items - 0x40, false, 0},          // below the items base
    };
    for (const Case& c : cases) {
        PoolAnswer a = pool_handle_of(PoolKind::Vehicles, c.address);
        // The label is the distance from the items base in hex; for the address below the base it
        // wraps to ffffffffffffffc0.
        EXPECT_EQ(a.live, c.live) << std::hex << c.address - p.items;
        EXPECT_EQ(a.handle, c.handle) << std::hex << c.address - p.items;
    }
    Vec<u64> live = pool_live_slots(PoolKind::Vehicles);
    // Slots 0, 2 and 5. Slots 3 and 4 are never given flags, so the test counts on the fixture's
    // heap starting without the mask bits set.
    ASSERT_EQ(live.len(), 3u);
    EXPECT_EQ(live[0], p.items);
    EXPECT_EQ(live[1], p.items + 2 * 0x40);
    EXPECT_EQ(live[2], p.items + 5 * 0x40);
    EXPECT_TRUE(pool_live_slots(PoolKind::Peds).is_empty()) << "a pool global of 0";
}

TEST(EntityPools, RecordChecksAndCountCap) {
    NoGameAfter after;
    game_fixture::GameImage g;
    // Only four flag words exist behind the claimed 0x30000, so this test looks at the view's
    // count and never walks the slots.
    FakePool big(g, 8, 4, 0x30000, 1);
    Option<PoolView> v = pool_view_at(big.record);
    ASSERT_TRUE(v.is_some());
    EXPECT_EQ(v->count, 0x20000u) << "the count word is capped";

    // With an item size of 0, no address could be turned into a slot index.
    FakePool zero_size(g, 8, 4, 4, 1);
    put<uint32_t>(zero_size.record + 8, 0);
    EXPECT_FALSE(pool_view_at(zero_size.record).is_some());

    FakePool odd(g, 8, 4, 4, 1);
    // Still inside the items allocation, so the alignment is the only thing wrong with the base.
    put<uint64_t>(odd.record, odd.items + 4);
    EXPECT_FALSE(pool_view_at(odd.record).is_some()) << "items base not divisible by 8";
    FakePool ok(g, 8, 4, 4, 1);
    EXPECT_FALSE(pool_view_at(ok.record + 4).is_some()) << "a record address not divisible by 8";
    EXPECT_FALSE(pool_view_at(0x8000).is_some()) << "below the plausible range";
    // The start address itself lies in the arena, but only 16 bytes remain there and the record's
    // mask ends at byte 52.
    EXPECT_FALSE(pool_view_at(g.arena_end() - 16).is_some()) << "a record running into memory without access";

    // A flags address of 0 passes the record check. The view exists, but none of its slots counts
    // as live.
    FakePool no_flags(g, 8, 4, 4, 1);
    put<uint64_t>(no_flags.record + 40, 0);
    Option<PoolView> nf = pool_view_at(no_flags.record);
    ASSERT_TRUE(nf.is_some());
    EXPECT_TRUE(pool_live_slots_in(*nf).is_empty());
    EXPECT_FALSE(pool_handle_in(*nf, no_flags.items).live);
}

TEST(EntityPools, EntityRefGoesStaleWhenTheSlotIsReused) {
    NoGameAfter after;
    game_fixture::GameImage g;
    FakePool p(g, 0x20, 4, 4, 0x1);
    // Slot 3 gets the handle (0x2 << 17) | 3, which is 0x40003; the reference taken below stands
    // for that handle, not just for the address.
    p.set_flags(3, 0x1 | (0x2u << 17));
    put<uint64_t>(g.at(POOL_GLOBALS[u8(PoolKind::Objects)]), p.record);
    Option<EntityRef> e = entity_ref(PoolKind::Objects, p.items + 3 * 0x20);
    ASSERT_TRUE(e.is_some());
    EXPECT_TRUE(entity_live(*e));
    EXPECT_FALSE(entity_ref(PoolKind::Objects, p.items + 2 * 0x20).is_some()) << "a free slot gives no reference";
    // The slot is live again, but its handle is now 0x60003 and no longer matches 0x40003.
    p.set_flags(3, 0x1 | (0x3u << 17));  // freed and taken by another entity: a new handle
    EXPECT_FALSE(entity_live(*e));
    p.set_flags(3, 0x0);                 // freed
    EXPECT_FALSE(entity_live(*e));
    // Restoring the old flags word revives the same reference, so staleness is worked out from the
    // slot on each call and isn't remembered. A slot whose handle comes round again is therefore
    // taken for the same entity.
    p.set_flags(3, 0x1 | (0x2u << 17));
    EXPECT_TRUE(entity_live(*e));
    QUARN_LINK.game_timestamp = 0x12345678;  // another build: no pool is read
    EXPECT_FALSE(entity_live(*e));
    EXPECT_FALSE(pool_view(PoolKind::Objects).is_some());
}

// ---- routine wrappers ----

namespace {

std::vector<std::string> g_texts;
uint64_t g_manager_seen = 0;

__attribute__((ms_abi)) uint64_t fake_notify(uint64_t manager, const char* text) {
    g_manager_seen = manager;
    // Copies the text up to its NUL, so the recorded string doesn't depend on the caller's buffer
    // after the call.
    g_texts.emplace_back(text);
    return 1;
}

struct HelpCall {
    uint64_t kind, ms, zero, hash;
    std::string text;
};
std::vector<HelpCall> g_help;
// The 32-bit words at offsets 0x3C and 0x4C of the record, as they stand when it is added to the
// queue.
uint32_t g_help_record_words[2];

__attribute__((ms_abi)) uint64_t fake_help_fill(uint8_t* record, uint64_t kind, uint64_t ms, const char* text,
                                                uint64_t zero, uint64_t hash) {
    // Only the low halves of ms and hash are kept: the Windows convention leaves the upper half of
    // a slot undefined when a 32-bit value is passed.
    g_help.push_back({kind, ms & 0xFFFFFFFF, zero, hash & 0xFFFFFFFF, text});
    return 0;
}
__attribute__((ms_abi)) uint64_t fake_help_add(uint64_t, uint8_t* record, uint64_t) {
    std::memcpy(&g_help_record_words[0], record + 0x3C, 4);
    std::memcpy(&g_help_record_words[1], record + 0x4C, 4);
    // The test expects this number back as the id of the shown help text.
    return 42;
}

}  // namespace

TEST(GameRoutines, NotifyCapsAt250BytesAndNeedsTheManager) {
    NoGameAfter after;
    game_fixture::GameImage g;
    g.place_call(NOTIFY, (const void*)&fake_notify);
    g_texts.clear();
    EXPECT_FALSE(notify("no manager yet")) << "the manager global is 0";
    EXPECT_TRUE(g_texts.empty());
    put<uint64_t>(g.at(NOTIFY_MANAGER), 0x5550000);
    std::string long_text(300, 'x');
    // Index 249 is the last byte the 250-byte cap keeps, so a cap one byte shorter would lose the
    // 'y'.
    long_text[249] = 'y';
    EXPECT_TRUE(notify(Str(long_text.data(), long_text.size())));
    // A text that becomes empty is still sent and counts as success, whereas show_help_text
    // refuses an empty one. The explicit length is needed because a NUL would otherwise end the
    // literal.
    EXPECT_TRUE(notify(Str("\0\0\0", 3)));
    EXPECT_TRUE(notify(Str("a\0b", 3)));
    ASSERT_EQ(g_texts.size(), 3u);
    EXPECT_EQ(g_texts[0], long_text.substr(0, 250));
    EXPECT_EQ(g_texts[1], "") << "NUL bytes only: an empty text";
    EXPECT_EQ(g_texts[2], "ab") << "NUL bytes are removed";
    EXPECT_EQ(g_manager_seen, 0x5550000u);
    QUARN_LINK.game_timestamp = 0x12345678;
    EXPECT_FALSE(notify("another build")) << "nothing is called off the measured build";
    EXPECT_EQ(g_texts.size(), 3u);
}

TEST(GameRoutines, HelpTextPassesItsConstants) {
    NoGameAfter after;
    game_fixture::GameImage g;
    g.place_call(HELP_MESSAGE_FILL, (const void*)&fake_help_fill);
    g.place_call(HELP_QUEUE_ADD, (const void*)&fake_help_add);
    g_help.clear();
    EXPECT_FALSE(show_help_text("hi", 10).shown) << "no help queue";
    put<uint64_t>(g.at(HELP_QUEUE), g.alloc(64));
    EXPECT_FALSE(show_help_text("", 10).shown) << "an empty text";
    std::string long_text(1200, 'h');
    // Plain truncation of this duration to 32 bits would pass 0xFFFFFFFF; the fake must see
    // 0x7FFFFFFF.
    HelpShown r = show_help_text(Str(long_text.data(), long_text.size()), 0x1FFFFFFFFull);
    EXPECT_TRUE(r.shown);
    EXPECT_EQ(r.id, 42u);
    // The two refused calls above never reached the fill routine.
    ASSERT_EQ(g_help.size(), 1u);
    EXPECT_EQ(g_help[0].kind, 7u);
    EXPECT_EQ(g_help[0].ms, 0x7FFFFFFFu) << "a duration above 0x7FFFFFFF ms passes 0x7FFFFFFF";
    EXPECT_EQ(g_help[0].zero, 0u);
    EXPECT_EQ(g_help[0].hash, 0xB5EE7624u);
    // 1200 bytes are cut to 999, which makes 1000 with the closing NUL.
    EXPECT_EQ(g_help[0].text.size(), 999u);
    EXPECT_EQ(g_help_record_words[0], 1u);
    EXPECT_EQ(g_help_record_words[1], 0x4200u);
}

namespace {

// One record type serves three routines, so g_line also keeps the order of calls between them.
// Fields a routine has no argument for are 0 or empty.
struct LineCall {
    std::string what;
    uint64_t object, arg;
    float seconds;
    std::string text;
};
std::vector<LineCall> g_line;

__attribute__((ms_abi)) uint64_t fake_line_clear(uint64_t object, uint64_t four) {
    g_line.push_back({"clear", object, four, 0, ""});
    return 0;
}
// The Windows convention passes a float second argument in an XMM register, so seconds must be
// declared as a float to be read from the right place.
__attribute__((ms_abi)) uint64_t fake_line_show(uint64_t object, float seconds, const char* text) {
    g_line.push_back({"show", object, 0, seconds, text});
    return 0;
}
__attribute__((ms_abi)) uint64_t fake_help_remove(uint64_t queue, uint64_t id, uint64_t zero) {
    // The third argument is stored in seconds, and the test expects it to be 0.
    g_line.push_back({"remove", queue, id, float(zero), ""});
    return 0;
}

}  // namespace

TEST(GameRoutines, HelpLineClearShowAndRemove) {
    NoGameAfter after;
    game_fixture::GameImage g;
    g.place_call(HELP_TEXT_CLEAR, (const void*)&fake_line_clear);
    g.place_call(HELP_TEXT_SHOW, (const void*)&fake_line_show);
    g.place_call(HELP_REMOVE, (const void*)&fake_help_remove);
    g_line.clear();
    EXPECT_FALSE(help_text_clear()) << "no help-text object yet";
    EXPECT_FALSE(help_text_show("(A) Open"));
    EXPECT_FALSE(remove_help_text(5)) << "no help queue";
    put<uint64_t>(g.at(HELP_QUEUE), 0x5550004);
    EXPECT_FALSE(remove_help_text(5)) << "a queue pointer not divisible by 8";
    EXPECT_TRUE(g_line.empty());

    // Clearing and showing use the same global object as notifications, while removal goes by the
    // help queue, so both have to be filled.
    put<uint64_t>(g.at(NOTIFY_MANAGER), 0x6660000);
    uint64_t queue = g.alloc(64);
    put<uint64_t>(g.at(HELP_QUEUE), queue);
    EXPECT_TRUE(help_text_clear());
    EXPECT_TRUE(help_text_show(Str("(A)\0 Open", 9)));
    // 248 bytes, then a two-byte character across the 249-byte cap: cut before it.
    std::string line = std::string(248, 'x') + "\xc3\xa9" + "tail";
    EXPECT_TRUE(help_text_show(Str(line.data(), line.size())));
    // 247 bytes and a two-byte character make exactly 249, so the character stays and only the
    // tail is cut.
    std::string fits = std::string(247, 'x') + "\xc3\xa9" + "tail";
    EXPECT_TRUE(help_text_show(Str(fits.data(), fits.size())));
    EXPECT_TRUE(remove_help_text(42));
    ASSERT_EQ(g_line.size(), 5u);
    EXPECT_EQ(g_line[0].what, "clear");
    EXPECT_EQ(g_line[0].object, 0x6660000u);
    EXPECT_EQ(g_line[0].arg, 4u);
    EXPECT_EQ(g_line[1].what, "show");
    EXPECT_EQ(g_line[1].object, 0x6660000u);
    EXPECT_EQ(g_line[1].seconds, 3600.0f);
    EXPECT_EQ(g_line[1].text, "(A) Open") << "NUL bytes are removed";
    EXPECT_EQ(g_line[2].text, std::string(248, 'x')) << "cut at the character boundary";
    EXPECT_EQ(g_line[3].text, std::string(247, 'x') + "\xc3\xa9") << "249 bytes exactly";
    EXPECT_EQ(g_line[4].what, "remove");
    EXPECT_EQ(g_line[4].object, queue);
    EXPECT_EQ(g_line[4].arg, 42u);
    EXPECT_EQ(g_line[4].seconds, 0.0f);

    QUARN_LINK.game_timestamp = 0x12345678;
    EXPECT_FALSE(help_text_clear()) << "nothing is called off the measured build";
    EXPECT_FALSE(help_text_show("x"));
    EXPECT_FALSE(remove_help_text(1));
    EXPECT_EQ(g_line.size(), 5u);
}

TEST(GameRoutines, CStringCappedAndRotation) {
    char buf[8];
    // Eleven bytes go in and the NUL is dropped; of the ten left, seven fit beside the terminator
    // in eight bytes. The result is the length without the terminator.
    EXPECT_EQ(c_string_capped(Str("a\0bcdefghij", 11), buf, sizeof buf), 7u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(c_string_capped(Str(), buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");

    Rotation3 id = rotation_from_euler(0, 0, 0);
    const float want[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; i++) EXPECT_FLOAT_EQ(id.m[i], want[i]) << i;
    // A quarter turn about z: sz = 1, cz = 0 (rows as stored).
    Rotation3 z = rotation_from_euler(0, 0, 1.5707963f);
    // The minus sign at index 3 tells this matrix from its transpose, which the identity above
    // can't do. The comparison has a tolerance because the float angle isn't exactly a quarter
    // turn.
    const float want_z[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
    for (int i = 0; i < 9; i++) EXPECT_NEAR(z.m[i], want_z[i], 1e-6) << i;
    // sin and cos against the C library over a sweep of angles (x only: row 1 holds sx, row 2 cx).
    for (float a = -20.0f; a < 20.0f; a += 0.37f) {
        // The sweep runs a little over three turns in each direction, so negative angles and
        // angles beyond one turn are covered too.
        Rotation3 r = rotation_from_euler(a, 0, 0);
        EXPECT_NEAR(r.m[5], std::sin(a), 2e-7) << a;
        EXPECT_NEAR(r.m[8], std::cos(a), 2e-7) << a;
    }
}
