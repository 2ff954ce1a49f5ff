// The game API over a game built in test memory: pools laid out as the game lays them out, and
// the game's routines and script functions as test functions at their offsets, recording what
// they receive.
#include "quarn/game_api.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "brennik/game_fixture.h"
#include "quarn-rt/game/entities.h"
#include "quarn-rt/game/pools.h"
#include "quarn-rt/game/weapons.h"
#include "quarn-rt/game/world.h"
#include "quarn/world.h"

using namespace quarn;
using game_fixture::get;
using game_fixture::put;

namespace {

std::string s(const base::String& t) { return std::string(t.data(), t.len()); }
std::string s(base::Str t) { return std::string(t.ptr, t.len); }

// Distance in bytes from one entity to the next. The highest field these tests write is at 0x9C,
// so neighbours do not overlap.
constexpr uint32_t ITEM = 0x200;

// What the fake game's routines and script functions see and answer.
struct FakeGame {
    std::map<uint64_t, ScriptHandle> handles;  // entity address -> its script handle
    std::map<std::string, int> calls;
    std::vector<std::vector<uint64_t>> script_args;  // every script function call's words
    std::vector<uint32_t> result_counts;
    // When not 0, this is answered for any handle, which lets a test return addresses that no real
    // handle would give. At 0 the lookup in `handles` applies.
    uint64_t from_handle_override = 0;
    // the current weapon
    bool weapon_answer = true, check_answer = true;
    uint32_t weapon = 0;
    // the shape test
    uint64_t test_id = 77;
    // Status 2 is a finished test and 1 gives no result. `hit` is separate: a finished test may
    // have hit nothing.
    uint32_t status = 2, hit = 1;
    float hit_pos[3] = {1.5f, -2.5f, 3.25f}, hit_normal[3] = {0, 0, 1};
    ScriptHandle hit_entity{{0, 0}};
    // the skeleton
    uint64_t skeleton = 0;
    bool bone_found = true;
    int32_t bone_index = 0;
    uint64_t skeleton_asked = 0, bone_tag_asked = 0;
    // the ped's vehicle, through the ped info record
    uint64_t ped_info = 0;
    // seating: who the seat's script function names
    uint64_t occupant = 0;
    std::vector<std::vector<uint64_t>> seat_calls;
};
// The fakes are plain functions called through addresses in the game image and carry no state of
// their own, so they find the running test's FakeGame here. SetUp sets it before placing them.
FakeGame* g_fake = nullptr;

// Must run before a fake writes its answer, because it also checks that the result words arrive
// zeroed. The arguments are copied, since they belong to the caller and may be gone after the
// call.
void record(NativeCallCtx* c) {
    g_fake->script_args.emplace_back(c->args, c->args + c->arg_count);
    g_fake->result_counts.push_back(c->result_count);
    for (size_t i = 0; i < NATIVE_RESULT_WORDS; i++) EXPECT_EQ(c->results[i], 0u) << "results are zeroed";
}

// The return value says nothing; the answer is in the two words at `out`. An entity without a
// handle leaves them at zero, so the caller must clear them first, which the checks demand.
__attribute__((ms_abi)) uint64_t fake_script_handle(uint64_t entity, uint64_t* out, uint64_t n) {
    g_fake->calls["script_handle"]++;
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 0u);
    auto it = g_fake->handles.find(entity);
    if (it != g_fake->handles.end()) out[0] = it->second.words[0], out[1] = it->second.words[1];
    return 0;
}
__attribute__((ms_abi)) uint64_t fake_entity_from_handle(const uint64_t* words) {
    g_fake->calls["from_handle"]++;
    if (g_fake->from_handle_override) return g_fake->from_handle_override;
    // Both words have to agree. An unknown handle falls through to address 0.
    for (auto& [address, h] : g_fake->handles)
        if (h.words[0] == words[0] && h.words[1] == words[1]) return address;
    return 0;
}
__attribute__((ms_abi)) void fake_current_weapon(NativeCallCtx* c) {
    record(c);
    *reinterpret_cast<uint32_t*>(c->args[2]) = g_fake->weapon;
    // Both answers are nonzero as whole words, so a caller that tests more than the low byte would
    // take the "no" for a yes.
    c->results[0] = g_fake->weapon_answer ? 0xFFFFFF01u : 0xFFFFFF00u;  // a boolean in the low byte
}
__attribute__((ms_abi)) void fake_weapon_check(NativeCallCtx* c) {
    record(c);
    c->results[0] = g_fake->check_answer;
}
__attribute__((ms_abi)) void fake_shape_test_start(NativeCallCtx* c) {
    record(c);
    c->results[0] = g_fake->test_id;
}
__attribute__((ms_abi)) void fake_shape_test_result(NativeCallCtx* c) {
    // Words 1 to 4 are addresses the answers are written through: the hit flag, the position, the
    // normal and the entity's handle. Only the status comes back as a result.
    record(c);
    *reinterpret_cast<uint32_t*>(c->args[1]) = g_fake->hit;
    std::memcpy(reinterpret_cast<void*>(c->args[2]), g_fake->hit_pos, 12);
    std::memcpy(reinterpret_cast<void*>(c->args[3]), g_fake->hit_normal, 12);
    std::memcpy(reinterpret_cast<void*>(c->args[4]), g_fake->hit_entity.words, 16);
    c->results[0] = g_fake->status;
}
__attribute__((ms_abi)) uint64_t fake_skeleton(uint64_t ped) {
    g_fake->calls["skeleton"]++;
    g_fake->skeleton_asked = ped;
    return g_fake->skeleton;
}
__attribute__((ms_abi)) uint64_t fake_bone_index(uint64_t skeleton, uint64_t tag, int32_t* index) {
    g_fake->calls["bone_index"]++;
    // The index is expected to start at -1, so a routine that never writes it cannot look as if it
    // had found bone 0.
    EXPECT_EQ(*index, -1);
    EXPECT_EQ(skeleton, g_fake->skeleton);
    g_fake->bone_tag_asked = tag;
    *index = g_fake->bone_index;
    // As with the weapon question, the low byte alone is the answer: 0x100 means not found though
    // it is not zero.
    return g_fake->bone_found ? 0x101 : 0x100;
}
__attribute__((ms_abi)) uint64_t fake_seat_ped(uint64_t ped, uint64_t vehicle, uint64_t zero, uint64_t seat) {
    g_fake->seat_calls.push_back({ped, vehicle, zero, seat});
    return 0;
}
__attribute__((ms_abi)) void fake_seat_occupant(NativeCallCtx* c) {
    record(c);
    c->results[0] = g_fake->occupant;
}
__attribute__((ms_abi)) uint64_t fake_no_record(uint32_t) { return 0; }
__attribute__((ms_abi)) uint64_t fake_ped_info(uint32_t) { return g_fake->ped_info; }

// A pool of live items in the arena, its global pointing at it.
struct Pool {
    uint64_t record = 0, items = 0, flags = 0;
    uint64_t item(uint32_t i) const { return items + uint64_t(ITEM) * i; }
    // A handle joins bits 17 to 26 of the slot's flags, which change when the slot is taken again,
    // with the slot's index. For slot 1 the flags start as 0x220003, giving 0x220001; after
    // reuse() they give 0x240001.
    uint32_t handle(uint32_t i) const { return (get<uint32_t>(flags + 4 * i) & 0x07FE0000) | i; }
    EntityRef ref(uint32_t i, PoolKind k) const { return EntityRef{item(i), handle(i), k}; }
    // The slot is freed and taken by another entity: the same address, a new handle.
    void reuse(uint32_t i) { put<uint32_t>(flags + 4 * i, get<uint32_t>(flags + 4 * i) + (1u << 17)); }
};

// Sets up a small game for each test: four pools of four entities, the fakes at their offsets, and
// one ped in slot 1 that has a script handle.
class GameApi : public ::testing::Test {
public:
    void SetUp() override {
        g_fake = &fake;
        peds = pool(PoolKind::Peds, 4);
        vehicles = pool(PoolKind::Vehicles, 4);
        objects = pool(PoolKind::Objects, 4);
        buildings = pool(PoolKind::Buildings, 4);
        using namespace quarn_rt::game;
        place(SCRIPT_HANDLE, &fake_script_handle);
        place(ENTITY_FROM_HANDLE, &fake_entity_from_handle);
        place(CURRENT_WEAPON, &fake_current_weapon);
        place(WEAPON_CHECK, &fake_weapon_check);
        place(SHAPE_TEST_START, &fake_shape_test_start);
        place(SHAPE_TEST_RESULT, &fake_shape_test_result);
        place(PED_SKELETON, &fake_skeleton);
        place(BONE_INDEX, &fake_bone_index);
        place(0x4DA6540, &fake_no_record);  // the ped record: never one here
        place(0x4DD7540, &fake_ped_info);
        ped = peds.ref(1, PoolKind::Peds);
        put<uint32_t>(ped.address + 0x9C, 0x1234);
        // Both words are nonzero and different, so a test notices if one is dropped or the two are
        // swapped.
        fake.handles[ped.address] = ScriptHandle{{0xA11CE, 0x5EED}};
    }
    void TearDown() override {
        g_fake = nullptr;
        QUARN_LINK.game_timestamp = 0;  // later tests start without a game
    }

    template <class F>
    void place(uint64_t off, F* fn) { g.place_call(off, reinterpret_cast<const void*>(fn)); }

    // Writes the record the pool code reads: items at +0, item size at +8, slot count at +12 and
    // the flags array at +40. The pool's kind selects the global that points at the record, so
    // each kind can have one pool at a time.
    Pool pool(PoolKind kind, uint32_t n) {
        Pool p;
        p.record = g.alloc(64, 8);
        p.items = g.alloc(uint64_t(ITEM) * n, 8);
        p.flags = g.alloc(4 * n, 8);
        put<uint64_t>(p.record + 0, p.items);
        put<uint32_t>(p.record + 8, ITEM);
        put<uint32_t>(p.record + 12, n);
        put<uint64_t>(p.record + 40, p.flags);
        put<uint32_t>(p.record + 48, 0x3);
        // Every slot starts live, with a number of its own in the upper bits: 0x10 for slot 0,
        // 0x11 for slot 1. Pools repeat these numbers, so equal handles in two pools are normal
        // and the pool kind has to be kept along with them.
        for (uint32_t i = 0; i < n; i++) put<uint32_t>(p.flags + 4 * i, 0x3 | ((0x10 + i) << 17));
        put<uint64_t>(g.at(quarn_rt::game::POOL_GLOBALS[uint8_t(kind)]), p.record);
        return p;
    }

    // The map is divided into sectors of 32 units along x and y, and the floats are the offset
    // within the sector. z has no sector and is used as it is.
    static void place_at(uint64_t e, int16_t sx, int16_t sy, float x, float y, float z) {
        put<int16_t>(e + 0x7C, sx);
        put<int16_t>(e + 0x7E, sy);
        put<float>(e + 0x70, x);
        put<float>(e + 0x74, y);
        put<float>(e + 0x78, z);
    }

    game_fixture::GameImage g;
    FakeGame fake;
    Pool peds, vehicles, objects, buildings;
    EntityRef ped{};
};

template <class T>
ErrorKind kind_of(const Res<T>& r) {
    // A success fails the test here; NotReady is just something to return then, as no test in this
    // group expects it.
    EXPECT_TRUE(r.is_err());
    return r.is_err() ? r.error().kind : ErrorKind::NotReady;
}
template <class T>
std::string error_of(const Res<T>& r) {
    return r.is_err() ? s(error_text(r.error())) : std::string("(no error)");
}

TEST_F(GameApi, StaleReferencesAreGoneFromEveryOperationBeforeAnyGameCall) {
    // Keeps the old handle while the slot gets a new one. The address stays valid and live, so the
    // handle is the only thing that gives the stale reference away.
    EntityRef stale = ped;
    peds.reuse(1);
    ASSERT_TRUE(quarn_rt::pool_handle_of(PoolKind::Peds, stale.address).live) << "another ped lives in the slot";
    // The operations return different result types; each lambda reduces its own to the error kind
    // so that one loop can check them all.
    struct Case {
        const char* what;
        std::function<ErrorKind()> run;
    } cases[] = {
        {"script_handle", [&] { return kind_of(script_handle(stale)); }},
        {"entity_position", [&] { return kind_of(entity_position(stale.address, stale.handle)); }},
        {"entity_transform", [&] { return kind_of(entity_transform(stale)); }},
        {"entity_model_info", [&] { return kind_of(entity_model_info(stale)); }},
        {"vehicle_of_ped", [&] { return kind_of(vehicle_of_ped(stale.address, stale.handle)); }},
        {"ped_current_weapon", [&] { return kind_of(ped_current_weapon(stale)); }},
        {"head_bone_position", [&] { return kind_of(head_bone_position(stale)); }},
        {"line_probe ignoring it", [&] { return kind_of(line_probe({0, 0, 0}, {1, 0, 0}, stale)); }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.run(), ErrorKind::EntityGone) << c.what;
    EXPECT_TRUE(fake.calls.empty()) << "no game routine was called";
    EXPECT_TRUE(fake.script_args.empty()) << "no script function was called";

    // A ped-pool operation on an entity of another pool.
    EntityRef car = vehicles.ref(0, PoolKind::Vehicles);
    // The car is live and its handle is right, but this operation searches the ped pool, where its
    // address does not occur.
    EXPECT_EQ(kind_of(entity_position(car.address, car.handle)), ErrorKind::EntityGone);
    EXPECT_TRUE(entity_transform(car).is_ok()) << "the transform reads any live entity";
}

TEST_F(GameApi, ScriptHandlesAndBack) {
    EntityRef car = vehicles.ref(2, PoolKind::Vehicles), thing = objects.ref(3, PoolKind::Objects);
    EntityRef house = buildings.ref(0, PoolKind::Buildings);
    fake.handles[car.address] = ScriptHandle{{0xCA7, 0}};
    fake.handles[thing.address] = ScriptHandle{{0x7415, 9}};
    // Goes from entity to handle and back across three pools. The way back has to work out the
    // pool from the address alone, as a handle does not say which kind it names.
    for (EntityRef e : {ped, car, thing}) {
        Res<ScriptHandle> h = script_handle(e);
        ASSERT_TRUE(h.is_ok()) << error_of(h);
        EXPECT_EQ(h->words[0], fake.handles[e.address].words[0]);
        EXPECT_EQ(h->words[1], fake.handles[e.address].words[1]);
        Res<EntityRef> back = entity_from_handle(*h);
        ASSERT_TRUE(back.is_ok()) << error_of(back);
        EXPECT_EQ(back->address, e.address);
        EXPECT_EQ(back->handle, e.handle);
        EXPECT_EQ(back->kind, e.kind);
    }
    EXPECT_EQ(fake.calls["script_handle"], 3);

    // Buildings: refused without calling the game, but an address found in their pool resolves.
    Res<ScriptHandle> b = script_handle(house);
    EXPECT_EQ(error_of(b), "the game refused: buildings have no script handle");
    // The count has not moved: the pool kind was refused before the game was asked.
    EXPECT_EQ(fake.calls["script_handle"], 3);
    fake.from_handle_override = house.address;
    Res<EntityRef> found = entity_from_handle(ScriptHandle{{1, 0}});
    ASSERT_TRUE(found.is_ok());
    EXPECT_EQ(found->kind, PoolKind::Buildings);
    EXPECT_EQ(found->handle, house.handle);

    // The game gives no handle.
    fake.handles.erase(car.address);
    EXPECT_EQ(error_of(script_handle(car)), "the game refused: the entity has no script handle");

    // Addresses the game answers that name no entity.
    int before = fake.calls["from_handle"];
    EXPECT_EQ(error_of(entity_from_handle(ScriptHandle{{0, 5}})), "invalid argument: the handle is empty");
    EXPECT_EQ(fake.calls["from_handle"], before) << "an empty handle never reaches the game";
    // In turn: no address, one too low to be real, one inside an entity at a 4-byte step, one far
    // outside the pools, and one that is aligned but 8 bytes into an entity. Only the exact start
    // of a live item counts.
    for (uint64_t a : std::vector<uint64_t>{0, 0xFFF8, car.address + 4, 0x7FFFFFFF0000, car.address + 8}) {
        fake.from_handle_override = a;
        EXPECT_EQ(kind_of(entity_from_handle(ScriptHandle{{1, 0}})), ErrorKind::EntityGone) << std::hex << a;
    }
}

TEST_F(GameApi, PositionAxesAndModelInfo) {
    // x is -2 * 32 + 5.5 = -58.5 and y is 3 * 32 + 0.25 = 96.25. The negative sector shows that
    // the field is read as signed.
    place_at(ped.address, -2, 3, 5.5f, 0.25f, 12.0f);
    Res<Vec3> p = entity_position(ped.address, ped.handle);
    ASSERT_TRUE(p.is_ok());
    EXPECT_FLOAT_EQ(p->x, -58.5f) << "sector -2 of 32 units, then 5.5";
    EXPECT_FLOAT_EQ(p->y, 96.25f);
    EXPECT_FLOAT_EQ(p->z, 12.0f);

    float rows[3][3] = {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}};
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) put<float>(ped.address + 0x40 + 16 * r + 4 * c, rows[r][c]);
    // Rows are 16 bytes apart and hold three floats each. This value at 0x40 + 12 would show up if
    // they were read as tightly packed.
    put<float>(ped.address + 0x4C, 99.0f);  // the fourth word of a row is not part of it
    Res<Axes> a = entity_transform(ped);
    ASSERT_TRUE(a.is_ok());
    for (int r = 0; r < 3; r++) {
        EXPECT_EQ(a->row[r].x, rows[r][0]) << r;
        EXPECT_EQ(a->row[r].y, rows[r][1]) << r;
        EXPECT_EQ(a->row[r].z, rows[r][2]) << r;
    }

    // The pointer at +0x20 has not been set. That counts as an answer of 0, not as an error.
    EXPECT_EQ(*entity_model_info(ped), 0u) << "no model info";
    uint64_t info = g.alloc(128);
    put<uint64_t>(info + 0x60, 0x1122334455667788ull);
    put<uint64_t>(ped.address + 0x20, info);
    EXPECT_EQ(*entity_model_info(ped), 0x1122334455667788ull);
}

TEST_F(GameApi, VehicleOfPed) {
    EntityRef car = vehicles.ref(2, PoolKind::Vehicles);
    Res<Option<EntityRef>> none = vehicle_of_ped(ped.address, ped.handle);
    ASSERT_TRUE(none.is_ok());
    EXPECT_FALSE(none->is_some()) << "on foot";

    // The record has to reach past the vehicle pointer, which takes the bytes 0x898 to 0x89F.
    fake.ped_info = g.alloc(0x900);
    put<uint8_t>(fake.ped_info + 0x10, 0x20);
    // The low bits of this pointer carry something else and have to be masked off; with them left
    // in, the address would match no vehicle.
    put<uint64_t>(fake.ped_info + 0x898, car.address | 0x5);
    Res<Option<EntityRef>> in = vehicle_of_ped(ped.address, ped.handle);
    ASSERT_TRUE(in.is_ok() && in->is_some());
    EXPECT_EQ((*in)->address, car.address);
    EXPECT_EQ((*in)->handle, car.handle);
    EXPECT_EQ((*in)->kind, PoolKind::Vehicles);

    // The ped's record still points at the car, but the slot is no longer live. The ped itself is
    // fine, so the answer is "no vehicle" and not an error.
    put<uint32_t>(vehicles.flags + 4 * 2, 0);  // the vehicle was freed
    Res<Option<EntityRef>> gone = vehicle_of_ped(ped.address, ped.handle);
    ASSERT_TRUE(gone.is_ok());
    EXPECT_FALSE(gone->is_some());
}

// The seating check and entity_from_handle reach the handle routine the same way: one fake,
// which reads the handle's two words through the address it is given, serves both.
TEST_F(GameApi, SeatingNamesTheOccupantThroughTheHandleRoutine) {
    using namespace quarn_rt::game;
    place(SEAT_PED, &fake_seat_ped);
    place(SEAT_OCCUPANT, &fake_seat_occupant);
    // A second ped serves as the wrong occupant: its handle resolves well, but to another entity.
    EntityRef car = vehicles.ref(2, PoolKind::Vehicles), other = peds.ref(3, PoolKind::Peds);
    fake.handles[car.address] = ScriptHandle{{0xCA7, 0}};
    // The seat's script function answers one word: the occupant's handle has no second word.
    fake.handles[ped.address] = ScriptHandle{{0xA11CE, 0}};
    fake.handles[other.address] = ScriptHandle{{0xB0B, 0}};
    fake.ped_info = g.alloc(0x900);
    put<uint8_t>(fake.ped_info + 0x10, 0x20);
    put<uint64_t>(fake.ped_info + 0x898, car.address);
    const WorldGame& game = world_game();
    struct Case {
        // This is the first word of a script handle, not an address; 0 stands for an empty seat.
        uint64_t occupant;
        bool seated;
    } cases[] = {{0xA11CE, true}, {0xB0B, false}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.occupant);
        fake.occupant = c.occupant;
        fake.script_args.clear();
        // True needs more than the seating call having been made: the seat's occupant is asked for
        // afterwards and must turn out to be this very ped. Seat 2 goes to the seating routine as
        // 2 but to the script function as 1.
        EXPECT_EQ(game.seat(ped.address, ped.handle, car.address, car.handle, 2), c.seated);
        ASSERT_EQ(fake.script_args.size(), 1u);
        EXPECT_EQ(fake.script_args[0], (std::vector<uint64_t>{0xCA7, 0, 1})) << "the vehicle's handle, seat - 1";
    }
    // Two of the three cases name an occupant, and each of those costs one lookup.
    EXPECT_EQ(fake.calls["from_handle"], 2) << "an empty seat is not looked up";
    ASSERT_EQ(fake.seat_calls.size(), 3u);
    EXPECT_EQ(fake.seat_calls[0], (std::vector<uint64_t>{ped.address, car.address, 0, 2}));
    Res<EntityRef> back = entity_from_handle(ScriptHandle{{0xA11CE, 0}});
    ASSERT_TRUE(back.is_ok());
    EXPECT_EQ(back->address, ped.address);
    EXPECT_EQ(fake.calls["from_handle"], 3);
}

TEST_F(GameApi, CurrentWeapon) {
    struct Case {
        bool answer;
        uint32_t weapon;
        bool check;
        bool want;
    } cases[] = {
        {true, 0x1B06D571, true, true},
        {false, 0x1B06D571, true, false},  // the game says no
        {true, 0, true, false},
        {true, 0xA2719263, true, false},   // empty hands
        {true, 0x5595784F, true, false},
        {true, 0x1B06D571, false, false},  // the second question says no
    };
    for (const Case& c : cases) {
        fake.script_args.clear();
        fake.weapon_answer = c.answer, fake.weapon = c.weapon, fake.check_answer = c.check;
        Res<Option<u32>> w = ped_current_weapon(ped);
        ASSERT_TRUE(w.is_ok()) << error_of(w);
        EXPECT_EQ(w->is_some(), c.want) << std::hex << c.weapon;
        if (c.want) EXPECT_EQ(**w, c.weapon);
        ASSERT_GE(fake.script_args.size(), 1u);
        const std::vector<uint64_t>& first = fake.script_args[0];
        // The ped's handle takes the first two words, followed by the address for the weapon and
        // two zeros. The third word is not compared, because it is an address that the caller
        // picks.
        ASSERT_EQ(first.size(), 5u);
        EXPECT_EQ(first[0], 0xA11CEu);
        EXPECT_EQ(first[1], 0x5EEDu);
        EXPECT_EQ(first[3], 0u);
        EXPECT_EQ(first[4], 0u);
        // The second question is asked just when the first gave a usable weapon. A "no", a weapon
        // of 0 or one of the two excluded values settles the matter after one call.
        bool asked_again = c.answer && c.weapon && c.weapon != 0xA2719263 && c.weapon != 0x5595784F;
        ASSERT_EQ(fake.script_args.size(), asked_again ? 2u : 1u);
        if (asked_again) EXPECT_EQ(fake.script_args[1], (std::vector<uint64_t>{0xA11CE, 0x5EED, 7}));
        for (uint32_t n : fake.result_counts) EXPECT_EQ(n, 1u);
    }

    fake.handles.erase(ped.address);
    EXPECT_EQ(error_of(ped_current_weapon(ped)), "the game refused: the entity has no script handle");
}

// Packs two floats into one argument word, the first in the low half. word_of(1, 2) is
// 0x400000003F800000, from 0x3F800000 for 1 and 0x40000000 for 2.
uint64_t word_of(float lo, float hi) {
    uint32_t a, b;
    std::memcpy(&a, &lo, 4);
    std::memcpy(&b, &hi, 4);
    return a | (uint64_t(b) << 32);
}

TEST_F(GameApi, LineProbeEndsAndLength) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The limit applies to the distance between the ends and includes 5000 itself. In the second
    // case both ends have x = 100, and sides of 3000 and 4000 give exactly 5000.
    struct Case {
        Vec3 from, to;
        const char* error;  // null: allowed
    } cases[] = {
        {{0, 0, 0}, {5000.0f, 0, 0}, nullptr},
        {{100, 0, 0}, {100, 3000, 4000}, nullptr},
        {{0, 0, 0}, {5000.1f, 0, 0}, "invalid argument: probes are at most 5 km long"},
        {{0, 0, nan}, {1, 0, 0}, "invalid argument: the ends must be finite"},
        {{0, 0, 0}, {1, inf, 0}, "invalid argument: the ends must be finite"},
    };
    for (const Case& c : cases) {
        fake.script_args.clear();
        Res<Option<ProbeHit>> r = line_probe(c.from, c.to, None);
        if (c.error) {
            EXPECT_EQ(error_of(r), c.error);
            // A refused probe must not start a shape test.
            EXPECT_TRUE(fake.script_args.empty());
        } else {
            EXPECT_TRUE(r.is_ok()) << error_of(r);
        }
    }
}

TEST_F(GameApi, LineProbeHitsAndRefusals) {
    EntityRef thing = objects.ref(1, PoolKind::Objects);
    fake.handles[thing.address] = ScriptHandle{{0x7415, 3}};
    // The game reports what was hit as a script handle, so the probe has to turn it back into an
    // entity through the handle routine.
    fake.hit_entity = fake.handles[thing.address];
    Res<Option<ProbeHit>> r = line_probe({1, 2, 3}, {4, 5, 6}, ped);
    ASSERT_TRUE(r.is_ok()) << error_of(r);
    ASSERT_TRUE(r->is_some());
    const ProbeHit& hit = **r;
    EXPECT_EQ(hit.position.x, 1.5f);
    EXPECT_EQ(hit.position.y, -2.5f);
    EXPECT_EQ(hit.position.z, 3.25f);
    EXPECT_EQ(hit.normal.z, 1.0f);
    ASSERT_TRUE(hit.entity.is_some());
    EXPECT_EQ(hit.entity->address, thing.address);
    EXPECT_EQ(hit.entity->kind, PoolKind::Objects);

    // One call starts the test and a second one fetches its result.
    ASSERT_EQ(fake.script_args.size(), 2u);
    EXPECT_EQ(fake.script_args[0],
              (std::vector<uint64_t>{word_of(1, 2), word_of(3, 0), word_of(4, 5), word_of(6, 0), 19, 0xA11CE, 0x5EED, 0}))
        << "each end as x and y in one word, then z; the flags; the ignored ped's handle; 0";
    ASSERT_EQ(fake.script_args[1].size(), 6u);
    EXPECT_EQ(fake.script_args[1][0], 77u) << "the test id";
    EXPECT_EQ(fake.script_args[1][5], 0u);

    // Without an entity to ignore, two zero words; a hit entity that does not resolve is left out.
    fake.script_args.clear();
    fake.hit_entity = ScriptHandle{{0xDEAD, 0}};
    r = line_probe({1, 2, 3}, {4, 5, 6}, None);
    ASSERT_TRUE(r.is_ok() && r->is_some());
    // The hit itself is kept with its position and normal; only the entity is missing from it.
    EXPECT_FALSE((*r)->entity.is_some());
    EXPECT_EQ(fake.script_args[0][5], 0u);
    EXPECT_EQ(fake.script_args[0][6], 0u);

    fake.hit = 0;
    r = line_probe({1, 2, 3}, {4, 5, 6}, None);
    ASSERT_TRUE(r.is_ok());
    EXPECT_FALSE(r->is_some()) << "a ready result without a hit";

    // An unfinished test is an error, unlike a finished one without a hit, which is a success
    // holding nothing.
    fake.status = 1;
    EXPECT_EQ(error_of(line_probe({1, 2, 3}, {4, 5, 6}, None)), "the game refused: the probe gave no result");
    // The status is still 1 from above, yet the message differs: a test id of 0 is noticed before
    // any result is fetched.
    fake.test_id = 0;
    EXPECT_EQ(error_of(line_probe({1, 2, 3}, {4, 5, 6}, None)), "the game refused: the game has no free shape test");
    // The id is still 0, so this message shows that the ignored entity's handle is obtained before
    // the test is started.
    fake.handles.erase(ped.address);
    EXPECT_EQ(error_of(line_probe({1, 2, 3}, {4, 5, 6}, ped)), "the game refused: the entity has no script handle");
}

// A skeleton of N bones whose tag table maps the head's index to bone slot `slot`.
struct Skeleton {
    uint64_t record, table;
    int32_t bones;
};

class HeadBone : public GameApi {
public:
    // Builds a fresh skeleton and makes it the one the fakes answer with, so calling it again
    // replaces the earlier one completely. `slot` is not checked, which lets a test pass one that
    // is out of range.
    Skeleton make(int32_t bones, uint32_t tags, int32_t index, int16_t slot, float t, float u, float v) {
        // The table is allocated larger than its layout needs, so the writes for a slot one past
        // the bones still land inside it.
        Skeleton sk{g.alloc(0x200, 8), g.alloc(0x40 + 2 * size_t(bones) * 96 + 64, 8), bones};
        put<uint64_t>(sk.record, sk.table);
        put<uint32_t>(sk.record + 0x1D4, tags);
        put<int32_t>(sk.record + 0x1D8, bones);
        // The tag table follows 96 bytes per bone that start at 0x30, with two bytes per entry.
        // With 20 bones, index 7 is at 48 + 1920 + 14 = 1982.
        put<int16_t>(sk.table + 0x30 + uint64_t(bones) * 96 + uint64_t(index) * 2, slot);
        // Positions are read from the second run of 48-byte entries, which is why the bone count
        // is added to the slot. With 20 bones and slot 12 that is 64 + 32 * 48 = 1600.
        uint64_t at = sk.table + 0x40 + uint64_t(bones + slot) * 48;
        put<float>(at, t);
        put<float>(at + 4, u);
        put<float>(at + 8, v);
        fake.skeleton = sk.record;
        fake.bone_index = index;
        return sk;
    }
};

TEST_F(HeadBone, WorldPositionFromTheBoneAndTheAxes) {
    place_at(ped.address, 1, 0, 2.0f, 10.0f, 5.0f);  // at (34, 10, 5)
    float rows[3][3] = {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}};  // turned a quarter to the left
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) put<float>(ped.address + 0x40 + 16 * r + 4 * c, rows[r][c]);
    make(20, 30, 7, 12, 0.5f, 0.25f, 0.75f);
    // The bone's local position is spread over the ped's axes: 0.5 * (0, 1, 0) + 0.25 * (-1, 0, 0)
    // + 0.75 * (0, 0, 1) = (-0.25, 0.5, 0.75). Added to the ped's (34, 10, 5) this gives (33.75,
    // 10.5, 5.75).
    Res<Vec3> p = head_bone_position(ped);
    ASSERT_TRUE(p.is_ok()) << error_of(p);
    EXPECT_FLOAT_EQ(p->x, 34.0f - 0.25f);
    EXPECT_FLOAT_EQ(p->y, 10.0f + 0.5f);
    EXPECT_FLOAT_EQ(p->z, 5.75f);
    EXPECT_EQ(fake.skeleton_asked, ped.address);
    EXPECT_EQ(fake.bone_tag_asked, 0x34C53E77u);
}

TEST_F(HeadBone, EachUnreadableStepIsRefusedWithItsText) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each case spoils one thing in a good skeleton. The bounds are tight: index 7 needs at least
    // 8 tags, so 7 are too few, and with 20 bones the last slot is 19, so 20 is refused.
    struct Case {
        const char* what;
        std::function<void(HeadBone&)> set;
        const char* want;
    } cases[] = {
        {"no skeleton", [](HeadBone& t) { t.fake.skeleton = 0; }, "the ped has no skeleton"},
        {"an unaligned skeleton", [](HeadBone& t) { t.fake.skeleton += 2; }, "the ped has no head bone"},
        {"the bone not found", [](HeadBone& t) { t.fake.bone_found = false; }, "the ped has no head bone"},
        {"found at -1", [](HeadBone& t) { t.fake.bone_index = -1; }, "the ped has no head bone"},
        {"no tags", [](HeadBone& t) { put<uint32_t>(t.fake.skeleton + 0x1D4, 0); }, "the ped's skeleton isn't readable"},
        {"no bones", [](HeadBone& t) { put<int32_t>(t.fake.skeleton + 0x1D8, 0); }, "the ped's skeleton isn't readable"},
        {"4097 tags", [](HeadBone& t) { put<uint32_t>(t.fake.skeleton + 0x1D4, 4097); },
         "the ped's skeleton isn't readable"},
        {"a table at 0x10", [](HeadBone& t) { put<uint64_t>(t.fake.skeleton, 0x10); }, "the ped's skeleton isn't readable"},
        {"the index past the tags", [](HeadBone& t) { put<uint32_t>(t.fake.skeleton + 0x1D4, 7); },
         "the ped's head bone isn't readable"},
        {"a slot past the bones", [](HeadBone& t) { t.make(20, 30, 7, 20, 0, 0, 0); }, "the ped's head bone isn't readable"},
        {"a negative slot", [](HeadBone& t) { t.make(20, 30, 7, -1, 0, 0, 0); }, "the ped's head bone isn't readable"},
        {"a position of NaN", [nan](HeadBone& t) { t.make(20, 30, 7, 3, 0, nan, 0); }, "the ped's head bone isn't readable"},
    };
    for (const Case& c : cases) {
        // make() does not touch this flag, so it has to be put back by hand after the case that
        // clears it; the other damage disappears with the old skeleton.
        fake.bone_found = true;
        make(20, 30, 7, 12, 0.5f, 0.25f, 0.75f);
        // Shows that the skeleton is readable just before it is spoiled, so the refusal that
        // follows comes from the case itself.
        ASSERT_TRUE(head_bone_position(ped).is_ok());
        c.set(*this);
        Res<Vec3> r = head_bone_position(ped);
        EXPECT_EQ(error_of(r), std::string("the game refused: ") + c.want) << c.what;
    }
}

TEST_F(GameApi, OffTheMeasuredBuildNothingReachesTheGame) {
    // The pools and fakes stay in place and would work, so the timestamp alone must be what stops
    // each operation.
    QUARN_LINK.game_timestamp = 0x12345678;
    EXPECT_EQ(error_of(script_handle(ped)), "not supported in this build yet: the game API needs the measured game build");
    EXPECT_EQ(kind_of(ped_current_weapon(ped)), ErrorKind::Unsupported);
    EXPECT_EQ(kind_of(entity_position(ped.address, ped.handle)), ErrorKind::Unsupported);
    EXPECT_EQ(kind_of(entity_from_handle(ScriptHandle{{1, 0}})), ErrorKind::Unsupported);
    EXPECT_EQ(kind_of(line_probe({0, 0, 0}, {1, 1, 1}, None)), ErrorKind::Unsupported);
    EXPECT_EQ(kind_of(head_bone_position(ped)), ErrorKind::Unsupported);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_TRUE(fake.script_args.empty());
}

TEST(GameApiTexts, LabelsAndModSettings) {
    // Weapons are 32-bit and padded to 8 hex digits, models 64-bit and padded to 16, both in lower
    // case.
    EXPECT_EQ(s(weapon_label(0x1234)), "weapon 0x00001234");
    EXPECT_EQ(s(weapon_label(0xA2719263)), "weapon 0xa2719263");
    EXPECT_EQ(s(model_label(0x1234)), "model 0x0000000000001234");
    EXPECT_EQ(s(model_label(0xFEDCBA9876543210ull)), "model 0xfedcba9876543210");

    base::Vec<quarn_rt::ConfigEntry> merged;
    auto add = [&](const char* k, const char* v) { merged.push(quarn_rt::ConfigEntry{base::String(k), base::String(v)}); };
    // The setting name is looked up behind the prefix "mod.", so "quarn.speed" must not be taken
    // although its ending matches. Later entries override earlier ones, even when the two are
    // written in different case.
    add("mod.speed", "1");
    add("quarn.speed", "2");
    add("mod.Speed", "3");
    add("mod.other", "4");
    Option<base::Str> v = mod_setting(merged, "SPEED");
    ASSERT_TRUE(v.is_some());
    EXPECT_EQ(s(*v), "3") << "the last entry, ignoring ASCII case";
    EXPECT_FALSE(mod_setting(merged, "missing").is_some());
    EXPECT_FALSE(mod_setting(merged, "").is_some());
}

}  // namespace
