/*
 * Plants a fake player and its surroundings in the game's memory and answers the routines that ask
 * about them. plant_player_world fills the pools, records and stubs. The setters then change
 * either planted memory, which is read directly, or atomics, which the stub handlers load on each
 * call. Handlers check their arguments first and add to g_bad on a mismatch, and the script
 * handlers then leave the result words as they were. The setters that write memory use addresses
 * filled in by planting, so plant_player_world has to run before them.
 */
#include "game/player.h"

#include <windows.h>

#include <atomic>
#include <cmath>

#include "game/game.h"
#include "game/script.h"

namespace standin {

namespace {

constexpr uint64_t INTERIOR_FUNCTION = 0x3E85E00;
constexpr uint64_t LIFE_STATE_FUNCTION = 0x4BCCC30;
constexpr uint64_t PASSENGER_SEATS_FUNCTION = 0x4A84370;
constexpr uint64_t SEAT_OCCUPANT_FUNCTION = 0x4A85110;
constexpr uint64_t WANTED_RECORD_ROUTINE = 0xD01E10;
constexpr uint64_t WANTED_LEVEL = 0x5F2C;
constexpr uint64_t WAYPOINT_GLOBAL = 0x74FC268;
constexpr uint64_t PED_RECORD_ROUTINE = 0x4DA6540;
constexpr uint64_t PED_INFO_ROUTINE = 0x4DD7540;
constexpr uint64_t PED_INFO_FLAGS = 0x10;
constexpr uint64_t PED_INFO_VEHICLE = 0x898;
constexpr uint64_t RECORD_KEY = 0x9C;
constexpr uint32_t PLAYER_KEY = 0x4711;
constexpr uint32_t ITEM_SIZE = 0x200;

constexpr uint64_t VEHICLE_HANDLE[2] = {0x00B10001, 0x00B10002};
constexpr uint64_t OTHER_PED_HANDLE = 0x00A10002;
constexpr int32_t PASSENGER_SEATS[2] = {3, 1};

struct ScriptCall {
    uint64_t* args;
    uint64_t* results;
    uint32_t arg_count;
    uint32_t result_count;
};

PlayerWorld g_world;
uint64_t g_wanted_record = 0, g_waypoint_record = 0, g_ped_info = 0;
std::atomic<uint32_t> g_interior{0}, g_life{0};
std::atomic<int> g_vehicle{-1}, g_seat{-1};
std::atomic<uint32_t> g_generation[8];
std::atomic<uint64_t> g_bad{0};

uint64_t alloc_zeroed(size_t n) {
    return reinterpret_cast<uint64_t>(VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

bool names(const ScriptCall* c, uint32_t count, uint64_t word) {
    bool ok = c && c->arg_count == count && c->args[0] == word && c->args[1] == 0;
    if (!ok) g_bad++;
    return ok;
}

// Gives the index shared by VEHICLE_HANDLE, PASSENGER_SEATS and g_world.vehicle, or -1 after
// counting a bad call. The argument count is not checked here, so callers do that first.
int vehicle_named(const ScriptCall* c) {
    for (int v = 0; v < 2; v++)
        if (c && c->args[0] == VEHICLE_HANDLE[v] && c->args[1] == 0) return v;
    g_bad++;
    return -1;
}

void interior(ScriptCall* c) {
    if (names(c, 2, PED_SCRIPT_HANDLE)) c->results[0] = g_interior.load();
}

void life_state(ScriptCall* c) {
    if (names(c, 2, PED_SCRIPT_HANDLE)) c->results[0] = g_life.load();
}

void passenger_seats(ScriptCall* c) {
    if (!c || c->arg_count != 2) {
        g_bad++;
        return;
    }
    int v = vehicle_named(c);
    if (v >= 0) c->results[0] = uint64_t(uint32_t(PASSENGER_SEATS[v]));
}

void seat_occupant(ScriptCall* c) {
    if (!c || c->arg_count != 3) {
        g_bad++;
        return;
    }
    int v = vehicle_named(c);
    // The seat travels in the low half of its word, so 0xFFFFFFFF turns into -1, the driver's
    // seat.
    int32_t seat = int32_t(uint32_t(c->args[2]));
    // v is tested first so that -1 does not index PASSENGER_SEATS. Vehicle 0 accepts seats -1 to
    // 2, vehicle 1 accepts -1 and 0.
    if (v < 0 || seat < -1 || seat >= PASSENGER_SEATS[v]) {
        g_bad++;
        return;
    }
    // An empty seat writes nothing and relies on the caller having zeroed the results. With the
    // player in seat 0 of vehicle 1, its driver's seat reads as empty, because the other ped is
    // reported there only while the player is not in that vehicle.
    if (v == g_vehicle.load() && seat == g_seat.load()) c->results[0] = PED_SCRIPT_HANDLE;
    else if (v == 1 && seat == -1 && g_vehicle.load() != 1) c->results[0] = OTHER_PED_HANDLE;  // the van's own driver
}

uint64_t wanted_record(uint64_t key) {
    if (uint32_t(key) != PLAYER_KEY) {
        g_bad++;
        return 0;
    }
    return g_wanted_record;
}

uint64_t ped_record(uint64_t key) {
    if (uint32_t(key) != PLAYER_KEY) g_bad++;
    return 0;
}

uint64_t ped_info(uint64_t key) {
    if (uint32_t(key) != PLAYER_KEY) {
        g_bad++;
        return 0;
    }
    return g_ped_info;
}

}  // namespace

PlayerWorld& plant_player_world() {
    PlayerWorld& w = g_world;
    w.peds = plant_pool(PoolKind::Peds, ITEM_SIZE, 8, {1, 2});
    w.vehicles = plant_pool(PoolKind::Vehicles, ITEM_SIZE, 4, {0, 2});
    w.objects = plant_pool(PoolKind::Objects, ITEM_SIZE, 8, {0, 1});
    for (uint32_t i = 0; i < 8; i++) g_generation[i] = 1;
    w.ped = w.peds.item(1);
    w.other_ped = w.peds.item(2);
    w.vehicle[0] = w.vehicles.item(0);
    // Vehicle 1 lives in pool slot 2, so the vehicle index that seat_player takes is not a pool
    // slot.
    w.vehicle[1] = w.vehicles.item(2);
    // Each object's model info names its model (0x0B1E0000 + slot).
    for (uint32_t i = 0; i < 8; i++) {
        uint64_t archetype = alloc_zeroed(0x80);
        put<uint64_t>(archetype + 0x60, OBJECT_MODEL + i);
        put<uint64_t>(w.objects.item(i) + 0x20, archetype);
    }
    put<uint32_t>(w.ped + RECORD_KEY, PLAYER_KEY);
    // A different key makes lookups with the other ped's key count as bad calls.
    put<uint32_t>(w.other_ped + RECORD_KEY, PLAYER_KEY + 1);

    g_wanted_record = alloc_zeroed(0x6000);
    g_waypoint_record = alloc_zeroed(0x40);
    g_ped_info = alloc_zeroed(0x1000);
    *game_at<uint64_t>(WAYPOINT_GLOBAL) = g_waypoint_record;

    plant_script_weapon(w.ped, 0);
    plant_handle_lookup();
    give_script_handle(w.other_ped, OTHER_PED_HANDLE);
    for (int v = 0; v < 2; v++) give_script_handle(w.vehicle[v], VEHICLE_HANDLE[v]);
    place_stub(INTERIOR_FUNCTION, reinterpret_cast<const void*>(&interior));
    place_stub(LIFE_STATE_FUNCTION, reinterpret_cast<const void*>(&life_state));
    place_stub(PASSENGER_SEATS_FUNCTION, reinterpret_cast<const void*>(&passenger_seats));
    place_stub(SEAT_OCCUPANT_FUNCTION, reinterpret_cast<const void*>(&seat_occupant));
    place_stub(WANTED_RECORD_ROUTINE, reinterpret_cast<const void*>(&wanted_record));
    place_stub(PED_RECORD_ROUTINE, reinterpret_cast<const void*>(&ped_record));
    place_stub(PED_INFO_ROUTINE, reinterpret_cast<const void*>(&ped_info));
    // The two setters write through g_world and g_ped_info, so they follow the allocations. The
    // player global is set last, once the ped is complete.
    set_player_position(0, 0, 0);
    seat_player(-1, -1);
    set_player(w.ped);
    return w;
}

PlayerWorld& player_world() { return g_world; }

void set_player_position(float x, float y, float z) {
    uint64_t ped = g_world.ped;
    // floor rather than truncation keeps the offset in 0 to 32 for negative coordinates: x = -5
    // gives sector -1 and offset 27, x = 70 gives sector 2 and offset 6. The sector must fit an
    // int16_t.
    float sx = std::floor(x / 32.0f), sy = std::floor(y / 32.0f);
    put<int16_t>(ped + 0x7C, int16_t(sx));
    put<int16_t>(ped + 0x7E, int16_t(sy));
    put<float>(ped + 0x70, x - sx * 32.0f);
    put<float>(ped + 0x74, y - sy * 32.0f);
    put<float>(ped + 0x78, z);
}

void seat_player(int vehicle, int seat) {
    g_vehicle = vehicle;
    g_seat = vehicle < 0 ? -1 : seat;
    put<uint8_t>(g_ped_info + PED_INFO_FLAGS, vehicle < 0 ? 0 : 0x20);
    // The two low bits are set on the stored address, so a reader has to mask them off. On foot
    // the whole word is 0, without those bits.
    put<uint64_t>(g_ped_info + PED_INFO_VEHICLE, vehicle < 0 ? 0 : g_world.vehicle[vehicle] | 0x3);
}

void set_waypoint(float x, float y) {
    // The coordinates go in before the mark, so a cleared record is not marked as set while it
    // still holds old ones.
    put<float>(g_waypoint_record + 0x14, x);
    put<float>(g_waypoint_record + 0x18, y);
    put<uint64_t>(g_waypoint_record + 0x8, 1);
}

void clear_waypoint() {
    // Both marks are cleared because either one means a set waypoint; the old coordinates stay
    // behind.
    put<uint64_t>(g_waypoint_record + 0x8, 0);
    put<uint8_t>(g_waypoint_record + 0x2E, 0);
}

void set_wanted_level(int32_t level) { put<int32_t>(g_wanted_record + WANTED_LEVEL, level); }
void set_interior(uint32_t id) { g_interior = id; }
void set_life_state(uint32_t state) { g_life = state; }

void set_object(uint32_t index, bool live) {
    // Generations run from 1 to 1023 and skip 0: 1 becomes 2, 1022 becomes 1023, and 1023 becomes
    // 1. Freeing a slot keeps its generation, so the next object there gets a new one.
    if (live) g_generation[index] = g_generation[index] % 1023 + 1;
    set_pool_slot(g_world.objects, index, live, g_generation[index]);
}

uint64_t player_world_bad_calls() { return g_bad.load(); }

}  // namespace standin
