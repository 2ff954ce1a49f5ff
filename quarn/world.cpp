/*
 * Keeps requested changes to the player, their vehicle and the world applied from tick to tick,
 * and puts them back when a request is switched off or on a full undo. The phases reach the game
 * through a table of function pointers, WorldGame; the first half of the code fills the real
 * table, GAME, with functions that read game memory and call game routines. All lasting state sits
 * in the caller's WorldUpkeep, where each request lies beside the saved values its undo needs.
 * Within a tick, player upkeep and overrides run first, then streaming, markers and movies, then
 * the deferred queues, in which vehicle setups precede seating because a seat request waits for
 * its vehicle's setup.
 */
#include "quarn/world.h"

#include "base/mem.h"
#include "quarn-rt/game/ui.h"
#include "quarn-rt/game_write.h"
#include "quarn-rt/game_build.h"
#include "quarn-rt/game_routines.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/host.h"
#include "quarn-rt/log.h"
#include "quarn-rt/movie_detour.h"
#include "quarn-rt/natives.h"
#include "quarn-rt/pools.h"
#include "quarn-rt/game/assets.h"
#include "quarn-rt/game/entities.h"
#include "quarn-rt/game/weapons.h"
#include "quarn-rt/game/world.h"

namespace quarn {

using namespace quarn_rt::game;
using quarn_rt::log_args;

namespace {

// An automatic model request that no spawn has used is released at this age.
constexpr u64 MODEL_REQUEST_MAX_MS = 60000;
constexpr u64 LOADED_COMMAND_MAX_MS = 15000;
// A setup object is finished and freed at this age, whether or not it was ever applied.
constexpr u64 SETUP_LIFETIME_MS = 3000;
// Counted from the setup request, not from the moment it was applied: a setup applied after 800 ms
// still holds seating back until 1500 ms.
constexpr u64 SETUP_SEAT_DELAY_MS = 1500;
constexpr u64 SEAT_WAIT_MS = 5000;
constexpr u64 DRAW_WAIT_MS = 6000;
// One hour of game time, the largest step a single pass adds to the clock.
constexpr u64 CLOCK_MAX_GAME_MS = 3600000;

// Gives 0 when `then` lies ahead of `now`. A plain unsigned subtraction would wrap to a huge age
// and expire requests at once.
u64 since(u64 now, u64 then) { return now > then ? now - then : 0; }
// Script words are 64 bits wide; the float's bit pattern goes in the low half with zeros above it,
// so 1.0f becomes 0x3F800000, not the number 1.
u64 f32_word(f32 v) { return __builtin_bit_cast(u32, v); }

// ---- the running game -------------------------------------------------------------------------

u64 call_script(u64 offset, const u64* words, u32 n) {
    return quarn_rt::call_native_words(quarn_rt::game_base() + offset, words, n);
}

// Addresses built from the offsets mean something only on the measured game build, so functions
// that test this return early without touching memory on another one.
bool usable() { return quarn_rt::game_offsets_usable(); }

template <class T>
void poke(u64 a, T v) {
    quarn_rt::game_write_value<T>(a, v);
}

Option<u32> record_key(u64 ped) { return quarn_rt::read_u32(ped + ENTITY_RECORD_KEY); }

// Looks a record up by the key stored inside the entity, not by its address. The parameter says
// ped, but game_seat_allowed passes a vehicle as well. 0 stands for an unreadable key or no
// record, so test the result before adding an offset to it.
u64 record_of(u64 routine, u64 ped) {
    Option<u32> key = record_key(ped);
    if (!key) return 0;
    return quarn_rt::call_game_routine(routine, u64(*key));
}

// The number is cast straight to PoolKind, so anything above 4 is refused first. The phases below
// pass 0 for a ped and 1 for a vehicle.
bool game_live(u64 entity, u32 handle, u8 kind) {
    if (!usable() || kind > 4) return false;
    return quarn_rt::entity_live(EntityRef{entity, handle, PoolKind(kind)});
}

// A non-zero pointer is not enough: the ped's pool must report it live, and that same answer
// supplies the handle. None covers a wrong build, no player yet and a ped that has left its pool.
Option<Entity> game_player() {
    if (!usable()) return None;
    Option<u64> ped = quarn_rt::read_u64(quarn_rt::game_base() + LOCAL_PED);
    if (!ped || *ped == 0) return None;
    quarn_rt::PoolAnswer a = quarn_rt::pool_handle_of(PoolKind::Peds, *ped);
    if (!a.live) return None;
    return Entity{*ped, a.handle};
}

void game_set_damage_scale(u64 ped, u32 index, f32 value) {
    if (!usable()) return;
    using Fn = u64(QUARN_WINAPI*)(u64, u64, f32);
    // The call needs a pointer with the true signature, because the Windows x64 convention passes
    // a float in third position in a vector register, not in an integer one.
    reinterpret_cast<Fn>(uptr(quarn_rt::game_base() + SET_DAMAGE_SCALE))(ped, index, value);
}

// On false nothing has been written to `out`, so the caller must not read it.
bool game_damage_scales(u64 ped, f32* out) {
    Option<quarn_rt::DamageScales> s = quarn_rt::ped_damage_scales(ped);
    if (!s) return false;
    for (u32 i = 0; i < DAMAGE_SCALES; i++) out[i] = s->scale[i];
    return true;
}

Option<Entity> game_vehicle_of(u64 ped) {
    if (!usable()) return None;
    quarn_rt::Found v = quarn_rt::ped_vehicle_ptr(ped);
    if (!v.found || v.address == 0) return None;
    quarn_rt::PoolAnswer a = quarn_rt::pool_handle_of(PoolKind::Vehicles, v.address);
    if (!a.live) return None;
    return Entity{v.address, a.handle};
}

// Sets the low three bits of the vehicle's proofs byte and leaves the other five alone. The result
// ends up in proofs_set, and the undo path clears the bits only when that is true.
bool game_vehicle_proofs_first(u64 vehicle) {
    if (!usable()) return false;
    Option<u64> registry = quarn_rt::read_u64(quarn_rt::game_base() + PROOFS_REGISTRY);
    if (!registry || *registry == 0) return false;
    u64 record = quarn_rt::call_game_routine(PROOFS_RECORD, *registry, vehicle);
    if (record == 0) return false;
    Option<u8> b = quarn_rt::read_u8(record + PROOFS_BYTE);
    if (!b) return false;
    poke<u8>(record + PROOFS_BYTE, u8(*b | 7));
    return true;
}

void game_vehicle_proofs_again(u64 vehicle) { quarn_rt::vehicle_set_proofs(vehicle); }

// The counterpart of game_vehicle_proofs_first: a byte of 0x40 became 0x47 there and is 0x40 again
// here.
void game_vehicle_proofs_clear(u64 vehicle) {
    if (!usable()) return;
    Option<u64> registry = quarn_rt::read_u64(quarn_rt::game_base() + PROOFS_REGISTRY);
    if (!registry || *registry == 0) return;
    u64 record = quarn_rt::call_game_routine(PROOFS_RECORD, *registry, vehicle);
    if (record == 0) return;
    if (Option<u8> b = quarn_rt::read_u8(record + PROOFS_BYTE)) poke<u8>(record + PROOFS_BYTE, u8(*b & ~7));
}

// Two independent halves: a ped without an inventory record skips the two calls but can still get
// bit 3 of the other record's byte.
void game_flag_a(u64 ped) {
    if (!usable()) return;
    if (u64 r = record_of(INVENTORY_RECORD, ped)) {
        quarn_rt::call_game_routine(FLAG_A_CALL_1, r + INVENTORY_WEAPONS, u64(1));
        quarn_rt::call_game_routine(FLAG_A_CALL_2, r + INVENTORY_WEAPONS, u64(1));
    }
    if (u64 s = quarn_rt::call_game_routine(FLAG_A_RECORD_S, ped)) {
        if (Option<u8> b = quarn_rt::read_u8(s + FLAG_A_S_BYTE)) poke<u8>(s + FLAG_A_S_BYTE, u8(*b | 8));
    }
}

void game_flag_b(u64 ped) {
    if (!usable()) return;
    // Only the low byte of the answer counts. A routine returning a bool fills just that byte of
    // the register, and the bits above it may hold leftovers; the other 0xFF masks in this code
    // serve the same purpose.
    if ((quarn_rt::call_game_routine(FLAG_B_TEST, ped) & 0xFF) == 0) quarn_rt::call_game_routine(FLAG_B_SET, ped, u64(540), u64(1));
}

void game_speed(u64 ped, f32 value) {
    if (!usable()) return;
    // Clamps to 0 through 2. NaN fails the first comparison and becomes 0, so it never reaches the
    // record.
    f32 v = value >= 0.0f ? (value <= 2.0f ? value : 2.0f) : 0.0f;
    if (u64 r = record_of(PED_RECORD, ped)) poke<f32>(r + PED_RECORD_SPEED, v);
}

// Tests every field before writing to one, so a failed test leaves the record as it was. True
// means the writing loop ran, and modifiers logs the lift only then.
bool game_weapon_slot_lift(u64 ped) {
    if (!usable()) return false;
    u64 r = record_of(INVENTORY_RECORD, ped);
    // The record is about to be written to, so a pointer that is implausible or not 8-byte aligned
    // ends the attempt here.
    if (!quarn_rt::plausible_ptr(r) || r % 8 != 0) return false;
    u64 base = r + INVENTORY_WEAPONS;
    for (u64 o : WEAPON_SLOT_TESTED) {
        Option<u32> v = quarn_rt::read_u32(base + o);
        if (!v) return false;
        // Matches 0x100 through 0x1FF, a field that carries the added bit already: 0x105 without
        // its low byte is 0x100.
        if ((*v & ~u32(0xFF)) == 0x100) return false;
    }
    for (u64 o : WEAPON_SLOT_LIFTED) {
        Option<u32> v = quarn_rt::read_u32(base + o);
        // Adds 0x100 and keeps the low byte, so 0x05 becomes 0x105 and a second pass would change
        // nothing. Values from 0x200 up are left alone.
        if (v && *v < 0x200) poke<u32>(base + o, *v | 0x100);
    }
    return true;
}

void game_flag_c(u64 ped) {
    if (!usable()) return;
    u64 r = record_of(FLAG_C_RECORD, ped);
    if (r == 0) return;
    // The flag bytes are changed in place to preserve their other bits, and a byte that can't be
    // read is skipped. The two counters are overwritten outright.
    if (Option<u8> b = quarn_rt::read_u8(r + FLAG_C_CLEARED_BYTE)) poke<u8>(r + FLAG_C_CLEARED_BYTE, u8(*b & 0xFC));
    poke<i32>(r + FLAG_C_COUNTER_1, -1);
    if (Option<u8> b = quarn_rt::read_u8(r + FLAG_C_SET_BYTE_1)) poke<u8>(r + FLAG_C_SET_BYTE_1, u8(*b | 1));
    poke<i32>(r + FLAG_C_COUNTER_2, -1);
    if (Option<u8> b = quarn_rt::read_u8(r + FLAG_C_SET_BYTE_2)) poke<u8>(r + FLAG_C_SET_BYTE_2, u8(*b | 1));
}

// True only if this call did the pausing. A clock found paused gives false, so world_overrides
// does not record the pause as its own and undo will not end a pause it never made.
bool game_pause_clock() {
    if (!usable()) return false;
    u64 a = quarn_rt::game_base() + CLOCK_PAUSED;
    Option<u8> b = quarn_rt::read_u8(a);
    if (!b || (*b & 1) != 0) return false;
    poke<u8>(a, 1);
    return true;
}

void game_resume_clock() {
    if (!usable()) return;
    u64 a = quarn_rt::game_base() + CLOCK_PAUSED;
    Option<u8> b = quarn_rt::read_u8(a);
    if (b && (*b & 1) != 0) poke<u8>(a, u8(*b & ~1));
}

Option<i32> game_weather_index() {
    if (!usable()) return None;
    Option<u32> current = quarn_rt::read_u32(quarn_rt::game_base() + CURRENT_WEATHER);
    if (!current) return None;
    return i32(*current);
}

// The undo path uses -1 for "no index known"; as an unsigned word it would turn into 0xFFFFFFFF,
// so negatives stop here.
void game_set_weather_index(i32 index) {
    if (!usable() || index < 0) return;
    quarn_rt::call_game_routine(WEATHER_SET_1, u64(1), u64(u32(index)));
    quarn_rt::call_game_routine(WEATHER_SET_2, u64(u32(index)), u64(0));
}

void game_add_clock_seconds(u64 seconds) {
    if (!usable()) return;
    u64 words[3] = {0, 0, seconds};
    call_script(CLOCK_ADD, words, 3);
}

// Turns the weather id into an index and sends nothing if the game already has that index. The
// overrides pass calls this every period, so the weather is set only when it differs.
void game_set_weather(u32 id) {
    if (!usable()) return;
    quarn_rt::WeatherIndex w = quarn_rt::weather_type_index(id, -1);
    if (!w.valid) return;
    Option<u32> current = quarn_rt::read_u32(quarn_rt::game_base() + CURRENT_WEATHER);
    if (!current) return;
    if (i32(*current) >= 0 && i32(*current) == w.index) return;
    quarn_rt::call_game_routine(WEATHER_SET_1, u64(1), u64(u32(w.index)));
    quarn_rt::call_game_routine(WEATHER_SET_2, u64(u32(w.index)), u64(0));
}

// An unusable build or an unreadable byte counts as blocked, so in doubt the time scale is not
// touched.
bool game_time_scale_blocked() {
    if (!usable()) return true;
    Option<u8> b = quarn_rt::read_u8(quarn_rt::game_base() + TIME_SCALE_BLOCK);
    return !b || *b != 0;
}

void game_set_time_scale(f32 scale) {
    if (!usable()) return;
    u64 words[1] = {f32_word(scale)};
    call_script(TIME_SCALE_SET, words, 1);
}

// The copy is guarded, so an unreadable address gives false; `out` may be compared or restored
// only after true.
bool game_read_focus(FocusValue* out) {
    if (!usable()) return false;
    return quarn_rt::guarded_copy(out->bytes, reinterpret_cast<const void*>(uptr(quarn_rt::game_base() + STREAMING_FOCUS)),
                                  sizeof(out->bytes));
}

void game_write_focus(const FocusValue& v) {
    if (!usable()) return;
    u64 a = quarn_rt::game_base() + STREAMING_FOCUS;
    quarn_rt::game_write(a, v.bytes, sizeof(v.bytes));
}

void game_release_model(u16 index) {
    if (!usable()) return;
    // The routine wants the address of an index, so a local copy supplies one for the length of
    // the call.
    u16 i = index;
    quarn_rt::call_game_routine(MODEL_RELEASE, u64(uptr(&i)));
}

Option<Vec3> game_entity_position(u64 entity, u32 handle, u8 kind) {
    // Liveness comes before the field reads: the address of an entity that is gone may belong to
    // something else by now.
    if (!game_live(entity, handle, kind)) return None;
    Option<u16> sx = quarn_rt::read_u16(entity + ENTITY_SECTOR_X), sy = quarn_rt::read_u16(entity + ENTITY_SECTOR_Y);
    Option<u32> x = quarn_rt::read_u32(entity + ENTITY_POS_X), y = quarn_rt::read_u32(entity + ENTITY_POS_Y),
                z = quarn_rt::read_u32(entity + ENTITY_POS_Z);
    if (!sx || !sy || !x || !y || !z) return None;
    // Each horizontal coordinate is a signed sector number times 32 plus a float offset. Sector 3
    // with offset 5.5 gives 101.5; a raw 0xFFFF is sector -1, and the same offset then gives
    // -26.5. The height has no sector part.
    return Vec3{f32(i16(*sx)) * 32.0f + __builtin_bit_cast(f32, *x), f32(i16(*sy)) * 32.0f + __builtin_bit_cast(f32, *y),
                __builtin_bit_cast(f32, *z)};
}

bool game_move_marker(u32 marker, f32 x, f32 y, f32 z) { return quarn_rt::set_marker_position(marker, x, y, z); }

bool game_movie_release(quarn_rt::MovieHandle& h) { return quarn_rt::movie_release(h); }
void game_movie_unregister(u64 movie) { quarn_rt::movie_unregister(movie); }

bool game_command_test(u64 word, u64 data) {
    if (!usable()) return false;
    u64 words[2] = {word, data};
    return (call_script(COMMAND_TEST, words, 2) & 0xFF) != 0;
}

// Repeats the test itself, so a call made too early does nothing. Script calls name the ped by a
// two-word handle, and without one the command is not sent.
void game_command_apply(u64 ped, u32 handle, u64 word, u64 data) {
    if (!game_command_test(word, data)) return;
    Res<ScriptHandle> h = script_handle(EntityRef{ped, handle, PoolKind::Peds});
    if (h.is_err()) return;
    u64 words[5] = {h->words[0], h->words[1], word, data, 0};
    call_script(COMMAND_APPLY, words, 5);
}

bool game_vehicle_ready(u64 vehicle) { return usable() && quarn_rt::vehicle_ready(vehicle); }

void game_setup_apply(u64 vehicle, u64 setup) {
    if (usable()) quarn_rt::call_game_routine(VEHICLE_SETUP_APPLY, vehicle, setup);
}

// Ends the life of the setup object: its address must not be used after this call. On an unusable
// build the game calls are skipped, but the memory is still freed. The free has to stay last,
// since every step before it reads or writes the object.
void game_setup_finish(u64 o) {
    if (o == 0) return;
    if (usable()) {
        poke<u64>(o + SETUP_STATE, 22);
        quarn_rt::call_game_routine(SETUP_FINISH_A, o + SETUP_FINISH_A_ARG);
        poke<u64>(o + SETUP_STAGE, 16);
        poke<u32>(o + SETUP_COUNT_A, 0);
        if (Option<u64> p = quarn_rt::read_u64(o + SETUP_OBJECT_A); p && *p) quarn_rt::call_game_routine(DISPLAY_NODE_RELEASE, *p);
        poke<u32>(o + SETUP_COUNT_A2, 0);
        // Zeroed after the release and before SETUP_FINISH_B runs, so the object no longer holds a
        // pointer that has been given up.
        poke<u64>(o + SETUP_OBJECT_A, 0);
        if (Option<u64> p = quarn_rt::read_u64(o + SETUP_FINISH_B_ARG)) quarn_rt::call_game_routine(SETUP_FINISH_B, *p);
        poke<u32>(o + SETUP_COUNT_B, 0);
        if (Option<u64> p = quarn_rt::read_u64(o + SETUP_OBJECT_B); p && *p) quarn_rt::call_game_routine(DISPLAY_NODE_RELEASE, *p);
    }
    mem_free(reinterpret_cast<void*>(uptr(o)));
}

// Checks the vehicle first, then the ped, then asks the game about the seat itself. An unreadable
// field counts as a refusal, and seat_requests may ask again on a later tick.
bool game_seat_allowed(u64 ped, u64 vehicle, i32 seat) {
    if (!usable()) return false;
    u64 model = record_of(VEHICLE_STATE, vehicle);
    if (model == 0) return false;
    Option<u8> flags = quarn_rt::read_u8(model + VEHICLE_STATE_FLAGS);
    if (!flags || (*flags & 4) != 0) return false;
    // A ped without this record skips the task test; with the record, any task other than -1
    // refuses the seat.
    if (u64 task = record_of(PED_INFO, ped)) {
        Option<u32> t = quarn_rt::read_u32(task + PED_INFO_TASK);
        if (!t || i32(*t) != -1) return false;
    }
    // The presence of this record decides which of two routines answers, and their arguments
    // differ: the first takes no ped.
    if (record_of(SEAT_PED_RECORD, ped)) return (quarn_rt::call_game_routine(SEAT_USABLE_A, vehicle, u64(u32(seat))) & 0xFF) != 0;
    return (quarn_rt::call_game_routine(SEAT_USABLE_B, ped, vehicle, u64(u32(seat))) & 0xFF) != 0;
}

// Sends the seat command, then reads the result back instead of trusting the call: the ped's
// vehicle pointer must be this vehicle and the seat's occupant must be this ped. The lookup counts
// one lower than the request, so seat 0 is checked as -1 and seat 1 as 0.
bool game_seat(u64 ped, u32, u64 vehicle, u32 vehicle_handle, i32 seat) {
    if (!usable()) return false;
    quarn_rt::call_game_routine(SEAT_PED, ped, vehicle, u64(0), u64(u32(seat)));
    quarn_rt::Found in = quarn_rt::ped_vehicle_ptr(ped);
    if (!in.found || in.address != vehicle || seat < 0) return false;
    Res<ScriptHandle> vh = script_handle(EntityRef{vehicle, vehicle_handle, PoolKind::Vehicles});
    if (vh.is_err()) return false;
    return seat_occupant(*vh, seat - 1) == ped;
}

// The answer steers draw_requests: NotLoaded and NotInInventory are worth waiting for, while
// NoInventory drops the request. An unusable build answers NoInventory, so nothing waits on it.
// `entry` is written only together with Ready.
DrawCheck game_draw_check(u64 ped, u32 weapon, u64* entry) {
    if (!usable()) return DrawCheck::NoInventory;
    // The two unarmed ids skip the asset test and go straight to the inventory lookup.
    if (weapon != WEAPON_UNARMED && weapon != WEAPON_UNARMED_OTHER) {
        u64 info = quarn_rt::call_game_routine(WEAPON_INFO, u64(weapon));
        if (info == 0) return DrawCheck::NotLoaded;
        Option<u32> asset = quarn_rt::read_u32(info + WEAPON_INFO_ASSET);
        // An asset field that is 0 or unreadable falls back to the weapon's own hash.
        u32 name = asset && *asset ? *asset : weapon;
        u32 index = u32(quarn_rt::call_game_routine(ARCHETYPE_LOOKUP, u64(name)));
        if (index == ASSET_SLOT_NONE || (quarn_rt::call_game_routine(ASSET_LOADED, u64(index)) & 0xFF) == 0) return DrawCheck::NotLoaded;
    }
    u64 inventory = record_of(INVENTORY_RECORD, ped);
    if (inventory == 0) return DrawCheck::NoInventory;
    u32 hash = weapon;
    u64 found = quarn_rt::call_game_routine(INVENTORY_FIND, inventory + INVENTORY_WEAPONS, u64(uptr(&hash)));
    if (found == 0) return DrawCheck::NotInInventory;
    *entry = found;
    return DrawCheck::Ready;
}

// Posts an equip request first and falls back to the script call if the inventory record or weapon
// manager is missing or the post answers 0. The result names the route, not success: false means
// the equip route was not taken, and draw_requests uses it only for its log line.
bool game_draw(u64 ped, u32 handle, u64 entry) {
    Res<ScriptHandle> h = script_handle(EntityRef{ped, handle, PoolKind::Peds});
    u64 record = record_of(INVENTORY_OF_PED, ped);
    if (record && h.is_ok()) {
        Option<u8> b = quarn_rt::read_u8(record + INVENTORY_DRAW_FLAGS);
        if (b && (*b & 0x20) == 0) {
            ScriptHandle sh = *h;
            u64 words[2] = {u64(uptr(&sh)), 1};
            call_script(DRAW_PREPARE, words, 2);
        }
    }
    u64 manager = record_of(WEAPON_MANAGER_GETTER, ped);
    if (manager && record) {
        Option<u8> mode_bits = quarn_rt::read_u8(record + INVENTORY_MODE_BITS);
        // Bit 0x10 of the mode byte selects 1; a clear bit or an unreadable byte selects 2.
        u64 request[2] = {mode_bits && (*mode_bits & 0x10) ? u64(1) : u64(2), 0};
        if ((quarn_rt::call_game_routine(EQUIP_POST, manager + WEAPON_MANAGER_EQUIP_QUEUE, entry + INVENTORY_ENTRY_ITEM, u64(0), u64(uptr(request))) & 0xFF) != 0) return true;
    }
    if (h.is_ok()) {
        u64 words[3] = {h->words[0], h->words[1], entry};
        call_script(DRAW_SCRIPT, words, 3);
    }
    return false;
}

// The entries are matched to WorldGame's fields by position alone. Several share a signature, such
// as game_flag_a and game_flag_b, so swapping two of those still compiles and calls the wrong one;
// a new field needs its entry at the same place. Being constinit, the table is ready before any
// run-time initialisation.
constinit const WorldGame GAME{
    &game_player,        &game_live,           &game_set_damage_scale, &game_damage_scales,
    &game_vehicle_of,    &game_vehicle_proofs_first, &game_vehicle_proofs_again, &game_flag_a,
    &game_flag_b,        &game_speed,          &game_weapon_slot_lift, &game_flag_c,
    &game_pause_clock,   &game_add_clock_seconds, &game_set_weather,   &game_time_scale_blocked,
    &game_set_time_scale, &game_read_focus,    &game_write_focus,      &game_release_model,
    &game_entity_position, &game_move_marker,  &game_movie_release,    &game_movie_unregister,
    &game_command_test,  &game_command_apply,  &game_vehicle_ready,    &game_setup_apply,
    &game_setup_finish,  &game_seat_allowed,   &game_seat,             &game_draw_check,
    &game_draw,          &game_resume_clock,   &game_weather_index,    &game_set_weather_index,
    &game_vehicle_proofs_clear};

// ---- the phases -------------------------------------------------------------------------------

void zero_scales(const WorldGame& g, u64 ped) {
    for (u32 i = 0; i < DAMAGE_SCALES; i++) g.set_damage_scale(ped, i, 0.0f);
}

void invincibility(Invincibility& v, Entity p, u64 now, const WorldGame& g) {
    // Address and handle are compared together, since a new ped can turn up at an old address. A
    // new one is treated at once, without waiting for the period.
    if (v.ped != p.address || v.handle != p.handle) {
        // Has to come before the zeroing: a copy taken afterwards would hold only zeros, and undo
        // would hand those back.
        v.saved_valid = g.damage_scales(p.address, v.saved);
        zero_scales(g, p.address);
        v.ped = p.address;
        v.handle = p.handle;
        v.last_check_ms = now;
        log_args("invincibility applied to the new player ped");
        return;
    }
    if (since(now, v.last_check_ms) < UPKEEP_PERIOD_MS) return;
    v.last_check_ms = now;
    f32 s[DAMAGE_SCALES];
    // Starts from whether the read worked, so multipliers that can't be read count as changed and
    // are zeroed again.
    bool zero = g.damage_scales(p.address, s);
    for (u32 i = 0; zero && i < DAMAGE_SCALES; i++)
        if (s[i] != 0.0f) zero = false;
    if (zero) return;
    zero_scales(g, p.address);
    log_args("invincibility re-applied (the game had changed it)");
}

// Reuses the Invincibility record with the vehicle's address in `ped`. On foot it returns at once
// and leaves the record naming the last vehicle.
void vehicle_invincibility(Invincibility& v, Entity p, u64 now, const WorldGame& g) {
    Option<Entity> veh = g.vehicle_of(p.address);
    if (!veh) return;
    if (v.ped != veh->address || v.handle != veh->handle) {
        v.proofs_set = g.vehicle_proofs_first(veh->address);
        if (v.proofs_set)
            log_args("vehicle invincibility applied to the player's vehicle {:#x}", veh->address);
    } else if (since(now, v.last_check_ms) >= UPKEEP_PERIOD_MS) {
        g.vehicle_proofs_again(veh->address);
    } else {
        // Returning here keeps last_check_ms where it is. Moving it on every tick would mean the
        // period never runs out.
        return;
    }
    v.ped = veh->address;
    v.handle = veh->handle;
    v.last_check_ms = now;
}

// Applies every switched-on modifier at once to a new ped, and then once per period, because the
// game may reset them.
void modifiers(PlayerModifiers& m, Entity p, u64 now, const WorldGame& g) {
    bool same = m.ped == p.address && m.handle == p.handle;
    if (same && since(now, m.last_apply_ms) < UPKEEP_PERIOD_MS) return;
    u64 ped = p.address;
    if (m.flag_a) g.flag_a(ped);
    if (m.flag_b) g.flag_b(ped);
    if (m.speed_on) g.speed(ped, m.speed);
    if (m.weapon_slot_lift && g.weapon_slot_lift(ped)) log_args("weapon slot limit lifted on the player ped");
    if (m.flag_c) g.flag_c(ped);
    f32 s[DAMAGE_SCALES];
    if (m.damage_proof_mask != 0 && g.damage_scales(ped, s)) {
        bool changed = false;
        f32 before[DAMAGE_SCALES];
        // Keeps the multipliers as read; the loop below zeroes the masked ones in `s`, and undo
        // needs the earlier values.
        mem_copy(before, s, sizeof before);
        // Bit i of the mask covers multiplier i, so a mask of 5 covers 0 and 2. Multipliers
        // already at 0 don't count as a change, which avoids needless writes and log lines.
        for (u32 i = 0; i < DAMAGE_SCALES; i++)
            if ((m.damage_proof_mask >> i) & 1 && s[i] != 0.0f) {
                s[i] = 0.0f;
                changed = true;
            }
        if (changed) {
            // Saved once per ped. If the game changes a multiplier later and it is zeroed again,
            // the first copy stays the one to restore.
            if (!m.saved_valid || m.saved_ped != p.address || m.saved_handle != p.handle) {
                mem_copy(m.saved, before, sizeof before);
                m.saved_valid = true;
                m.saved_ped = p.address;
                m.saved_handle = p.handle;
            }
            for (u32 i = 0; i < DAMAGE_SCALES; i++) g.set_damage_scale(ped, i, s[i]);
            log_args("damage proofs re-applied to the player ped");
        }
    }
    m.ped = p.address;
    m.handle = p.handle;
    m.last_apply_ms = now;
}

// ---- putting back what upkeep changed ---------------------------------------------------------

void undo_invincibility(Invincibility& v, const WorldGame& g) {
    // A ped that is no longer live is skipped, since its address may have been reused.
    if (v.saved_valid && v.ped && g.live(v.ped, v.handle, 0))
        for (u32 i = 0; i < DAMAGE_SCALES; i++) g.set_damage_scale(v.ped, i, v.saved[i]);
    // Only the switch survives. With the ped forgotten, a later pass treats the player as new, and
    // so saves and zeroes again.
    v = Invincibility{v.on};
}

void undo_vehicle_invincibility(Invincibility& v, const WorldGame& g) {
    if (v.proofs_set && v.ped && g.live(v.ped, v.handle, 1)) g.vehicle_proofs_clear(v.ped);
    v = Invincibility{v.on};
}

// Only the multipliers the proofs covered go back; the others are the game's (or invincibility's).
void undo_damage_proofs(PlayerModifiers& m, u32 mask, const WorldGame& g) {
    if (m.saved_valid && g.live(m.saved_ped, m.saved_handle, 0))
        for (u32 i = 0; i < DAMAGE_SCALES; i++)
            if ((mask >> i) & 1) g.set_damage_scale(m.saved_ped, i, m.saved[i]);
    // The copy is dropped even if the ped was gone, so its values can't be written to a later ped.
    m.saved_valid = false;
    m.saved_ped = 0;
}

void undo_clock(WorldOverrides& o, const WorldGame& g) {
    if (o.clock_paused) g.resume_clock();
    o.clock_paused = false;
}

void undo_weather(WorldOverrides& o, const WorldGame& g) {
    // A weather_before of -1 means no index could be read before the first change; the weather
    // then stays as it is, and only the flags are reset.
    if (o.weather_changed && o.weather_before >= 0) g.set_weather_index(o.weather_before);
    o.weather_changed = false;
    o.weather_before = -1;
}

void undo_time_scale(WorldOverrides& o, const WorldGame& g) {
    // No earlier scale is kept; undo goes back to normal speed.
    if (o.time_scale_applied) g.set_time_scale(1.0f);
    o.time_scale_applied = false;
}

void give_back_focus(StreamingFocus& f, const WorldGame& g) {
    // Cleared whatever the comparison below finds, so giving the focus back is attempted only
    // once.
    f.active = 0;
    FocusValue current;
    // The old focus returns only while the game still holds exactly the bytes that were set. If
    // they differ, something else has moved the focus since, and its value stays.
    if (g.read_focus(&current) && mem_eq(current.bytes, f.set.bytes, sizeof(current.bytes))) {
        g.write_focus(f.replaced);
        log_args("streaming focus given back");
    }
}

// A request switched off since the last tick: what it changed goes back now.
void undo_switched_off_player(WorldUpkeep& w, const WorldGame& g) {
    // The saved_valid and proofs_set flags tell a request just switched off from one that never
    // ran. Each undo clears its flag, so the later ticks skip this.
    if (w.invincible.on != 1 && w.invincible.saved_valid) undo_invincibility(w.invincible, g);
    if (w.vehicle_invincible.on != 1 && w.vehicle_invincible.proofs_set) undo_vehicle_invincibility(w.vehicle_invincible, g);
    // The mask is 0 by this point and would select nothing, so all ones are passed to put the
    // whole copy back.
    if (w.modifiers.damage_proof_mask == 0 && w.modifiers.saved_valid) undo_damage_proofs(w.modifiers, ~u32(0), g);
}

void undo_switched_off_world(WorldOverrides& o, const WorldGame& g) {
    // Freezing and a custom rate share one pause, so the clock resumes only when both are off.
    if (!o.clock_frozen && !o.clock_rate_on && o.clock_paused) undo_clock(o, g);
    if (!o.weather_on && o.weather_changed) undo_weather(o, g);
    if (!o.time_scale_on && o.time_scale_applied) undo_time_scale(o, g);
}

}  // namespace

const WorldGame& world_game() { return GAME; }

// Puts back what upkeep changed and leaves the requests handled here switched off. Markers, movies
// and the deferred queues are not touched.
void upkeep_undo(WorldUpkeep& w, const WorldGame& g) {
    // The proofs' copy may have been taken after invincibility zeroed the multipliers, so
    // invincibility's own copy (the game's values) goes back last.
    undo_damage_proofs(w.modifiers, w.modifiers.damage_proof_mask, g);
    w.modifiers = PlayerModifiers{};
    undo_invincibility(w.invincible, g);
    // The undo above keeps the switch, so it is cleared separately; left on, the next
    // player_upkeep would apply invincibility again.
    w.invincible.on = 0;
    undo_vehicle_invincibility(w.vehicle_invincible, g);
    w.vehicle_invincible.on = 0;
    WorldOverrides& o = w.overrides;
    // With the switches off, the undo used during ticks sees each applied override as just
    // switched off and reverts it.
    o.clock_frozen = o.clock_rate_on = o.weather_on = o.time_scale_on = false;
    undo_switched_off_world(o, g);
    if (w.focus.active == 1) give_back_focus(w.focus, g);
    // Every entry stands for one request still held on its model. Clearing the list afterwards
    // keeps a second call from releasing them again.
    for (const ModelRequest& r : w.model_requests) g.release_model(r.index);
    w.model_requests.clear();
}

void player_upkeep(WorldUpkeep& w, u64 now_ms, const WorldGame& g) {
    // Comes before the early return, since switching off the last request is exactly when there is
    // something to put back.
    undo_switched_off_player(w, g);
    bool inv = w.invincible.on == 1, vinv = w.vehicle_invincible.on == 1, mods = w.modifiers.any();
    if (!inv && !vinv && !mods) return;
    Option<Entity> p = g.player();
    if (!p) return;
    // Goes before the damage proofs so that its copy is taken before they zero any multiplier in
    // this pass.
    if (inv) invincibility(w.invincible, *p, now_ms, g);
    if (vinv) vehicle_invincibility(w.vehicle_invincible, *p, now_ms, g);
    if (mods) modifiers(w.modifiers, *p, now_ms, g);
}

void world_overrides(WorldUpkeep& w, u64 now_ms, const WorldGame& g) {
    WorldOverrides& o = w.overrides;
    // Stands ahead of the period check, so switching an override off takes effect on the next
    // tick.
    undo_switched_off_world(o, g);
    if (!o.clock_frozen && !o.clock_rate_on && !o.weather_on && !o.time_scale_on) return;
    // One timer serves all the overrides, so one switched on in mid-period waits for the rest of
    // it.
    if (since(now_ms, o.last_apply_ms) < UPKEEP_PERIOD_MS) return;
    o.last_apply_ms = now_ms;
    // A custom rate pauses the game's own clock as well, because the time is added by hand below.
    // The flag is only ever set here, not reset, as later passes find the clock paused and get
    // false.
    if ((o.clock_frozen || o.clock_rate_on) && g.pause_clock()) o.clock_paused = true;
    if (o.clock_rate_on) {
        u64 elapsed = since(now_ms, o.last_clock_advance_ms);
        // Moves on even while the clock is frozen; otherwise unfreezing would add all the frozen
        // time in one jump.
        o.last_clock_advance_ms = now_ms;
        if (!o.clock_frozen) {
            // A rate of 0 would divide by zero below, so it counts as 1.
            u64 rate = o.ms_per_game_minute ? o.ms_per_game_minute : 1;
            // Past an hour of game time the exact figure no longer matters. The cap is on game
            // time: real time past the hour's worth at this rate stops the product from wrapping.
            u64 hour_of_real_ms = CLOCK_MAX_GAME_MS * rate / 60000 + 1;
            // At 700 real ms per game minute, 500 ms give 500 * 60000 / 700 = 42857 game ms. The
            // cap for that rate lies at 42001 real ms.
            u64 game = elapsed >= hour_of_real_ms ? CLOCK_MAX_GAME_MS : elapsed * 60000 / rate + o.carried_ms;
            if (game >= CLOCK_MAX_GAME_MS) {
                o.carried_ms = 0;
                g.add_clock_seconds(3600);
            } else {
                // The clock takes whole seconds. Of 42857 ms, 42 seconds are added and 857 ms
                // carried to the next pass, so rounding doesn't slow the clock over time.
                o.carried_ms = game % 1000;
                if (game >= 1000) g.add_clock_seconds(game / 1000);
            }
        }
    }
    if (o.weather_on) {
        // The game's weather is noted once, before the first change. Reading it on a later pass
        // would save the override itself.
        if (!o.weather_changed) {
            Option<i32> before = g.weather_index();
            o.weather_before = before ? *before : -1;
            o.weather_changed = true;
        }
        g.set_weather(o.weather);
    }
    if (o.time_scale_on && !g.time_scale_blocked()) {
        f32 s = o.time_scale;
        // Written as a negated comparison so that NaN lands on 0.05 too. With the next line, 0.01
        // becomes 0.05 and 3.0 becomes 1.0.
        if (!(s >= 0.05f)) s = 0.05f;
        if (s > 1.0f) s = 1.0f;
        g.set_time_scale(s);
        o.time_scale_applied = true;
    }
}

void streaming_upkeep(WorldUpkeep& w, u64 now_ms, const WorldGame& g) {
    StreamingFocus& f = w.focus;
    // The focus has its own deadline and must be handled before the return for an empty request
    // list.
    if (f.active == 1 && now_ms >= f.give_back_ms) give_back_focus(f, g);
    if (w.model_requests.is_empty()) return;
    w.model_requests.retain([&](const ModelRequest& r) {
        // Returning true keeps an entry. A request a spawn has used has no time limit here.
        if (r.used_by_spawn || since(now_ms, r.requested_ms) < MODEL_REQUEST_MAX_MS) return true;
        g.release_model(r.index);
        log_args("{}: released the automatic request (no spawn used it)", model_label(r.hash));
        return false;
    });
}

void attached_markers(WorldUpkeep& w, const WorldGame& g) {
    if (w.markers.is_empty()) return;
    w.markers.retain([&](const AttachedMarker& m) {
        Option<Vec3> p = g.entity_position(m.entity, m.handle, m.pool_kind);
        // A marker is dropped once its entity is gone or unreadable, or when the move fails. The
        // test of `p` must come first, as it guards the dereferences.
        return p && g.move_marker(m.marker, p->x, p->y, p->z);
    });
}

void released_movies(WorldUpkeep& w, u64 now_ms, const WorldGame& g) {
    if (w.movies.is_empty()) return;
    w.movies.retain([&](ReleasingMovie& m) {
        if (now_ms < m.next_try_ms) return true;
        // Set before the attempt, so a failed release is tried again after a second instead of on
        // every tick.
        m.next_try_ms = now_ms + 1000;
        if (!g.movie_release(m.handle)) return true;
        // Reached only after a successful release; until then the movie stays registered and its
        // entry stays in the list.
        g.movie_unregister(m.handle.movie);
        return false;
    });
}

namespace {

void loaded_commands(WorldUpkeep& w, u64 now, const WorldGame& g) {
    w.loaded_commands.retain([&](const LoadedCommand& c) {
        if (!g.live(c.ped, c.ped_handle, 0)) return false;
        // Tested before the age, so a command that becomes ready late still runs if its entry has
        // not been dropped yet. It runs once and then leaves the list.
        if (g.command_test(c.test_word, c.test_data)) {
            g.command_apply(c.ped, c.ped_handle, c.test_word, c.test_data);
            return false;
        }
        return since(now, c.requested_ms) <= LOADED_COMMAND_MAX_MS;
    });
}

// Applies what is ready first and expires afterwards, so a setup whose vehicle becomes ready on
// its final pass is still applied before it is freed.
void vehicle_setups(WorldUpkeep& w, u64 now, const WorldGame& g) {
    for (VehicleSetup& s : w.vehicle_setups)
        if (!s.applied && g.live(s.vehicle, s.vehicle_handle, 1) && g.vehicle_ready(s.vehicle)) {
            g.setup_apply(s.vehicle, s.setup);
            s.applied = true;
        }
    usize i = 0;
    while (i < w.vehicle_setups.len()) {
        if (since(now, w.vehicle_setups[i].requested_ms) < SETUP_LIFETIME_MS) {
            i++;
            continue;
        }
        // Copied out because the last entry now overwrites this slot. The index stays put so that
        // the moved entry is examined next; the list's order is not kept.
        VehicleSetup s = w.vehicle_setups[i];
        w.vehicle_setups[i] = w.vehicle_setups.last();
        w.vehicle_setups.pop();
        g.setup_finish(s.setup);
        if (!s.holds_model_request) continue;
        // Releases at most one unused request for the model, so a second setup waiting on the same
        // model keeps its own.
        for (usize m = 0; m < w.model_requests.len(); m++)
            if (w.model_requests[m].hash == s.model_hash && !w.model_requests[m].used_by_spawn) {
                ModelRequest r = w.model_requests.remove(m);
                g.release_model(r.index);
                break;
            }
    }
}

void seat_requests(WorldUpkeep& w, u64 now, const WorldGame& g) {
    // Works on a list taken out of the state, leaving w.seats free to receive new requests during
    // the loop.
    Vec<SeatRequest> all = move(w.seats);
    w.seats = Vec<SeatRequest>();
    Vec<SeatRequest> kept;
    for (const SeatRequest& r : all) {
        if (!g.live(r.ped, r.ped_handle, 0) || !g.live(r.vehicle, r.vehicle_handle, 1)) continue;
        Str reason;
        bool wait = !g.vehicle_ready(r.vehicle);
        // A ready vehicle still waits while its setup is unapplied or younger than
        // SETUP_SEAT_DELAY_MS. The handle is compared too, in case the address was reused.
        for (const VehicleSetup& s : w.vehicle_setups)
            if (s.vehicle == r.vehicle && s.vehicle_handle == r.vehicle_handle &&
                (!s.applied || since(now, s.requested_ms) < SETUP_SEAT_DELAY_MS))
                wait = true;
        // The reason is logged only if the request times out. Until then a refused seat, like an
        // unready vehicle, is tried again on the next tick.
        if (wait) reason = "vehicle never finished setup for seating";
        else if (!g.seat_allowed(r.ped, r.vehicle, r.seat)) reason = "the player can't be seated: the game refused the seat";
        else {
            // The seat command is sent once: the request is dropped whatever the outcome.
            if (!g.seat(r.ped, r.ped_handle, r.vehicle, r.vehicle_handle, r.seat))
                log_args("the player can't be seated: the game's seat command did not seat them");
            continue;
        }
        if (since(now, r.requested_ms) < SEAT_WAIT_MS) kept.push(r);
        else log_args("{}", reason);
    }
    // Requests queued meanwhile go behind the older ones.
    for (const SeatRequest& r : w.seats) kept.push(r);
    w.seats = move(kept);
}

void draw_requests(WorldUpkeep& w, u64 now, const WorldGame& g) {
    w.draws.retain([&](const DrawRequest& r) {
        // Only Ready acts and ends the request; a missing ped or inventory drops it without a log
        // line. The two other answers wait up to DRAW_WAIT_MS, and the last one decides which
        // message explains the timeout.
        if (!g.live(r.ped, r.ped_handle, 0)) return false;
        u64 entry = 0;
        DrawCheck c = g.draw_check(r.ped, r.weapon, &entry);
        if (c == DrawCheck::NoInventory) return false;
        if (c == DrawCheck::Ready) {
            bool equip = g.draw(r.ped, r.ped_handle, entry);
            log_args("drawing {} ({} request)", weapon_label(r.weapon), equip ? Str("equip") : Str("script"));
            return false;
        }
        if (since(now, r.requested_ms) <= DRAW_WAIT_MS) return true;
        if (c == DrawCheck::NotLoaded)
            log_args("{} asset never finished streaming; not drawing it", weapon_label(r.weapon));
        else
            log_args("{} never appeared in the inventory; not drawing it", weapon_label(r.weapon));
        return false;
    });
}

}  // namespace

// A setup applied in this call is already marked when the seat requests look at it, which the
// reverse order would delay by a tick.
void deferred_commands(WorldUpkeep& w, u64 now_ms, const WorldGame& g) {
    if (!w.loaded_commands.is_empty()) loaded_commands(w, now_ms, g);
    if (!w.vehicle_setups.is_empty()) vehicle_setups(w, now_ms, g);
    if (!w.seats.is_empty()) seat_requests(w, now_ms, g);
    if (!w.draws.is_empty()) draw_requests(w, now_ms, g);
}

// The phases take the table as a parameter; these wrappers are where the tick's calls get the real
// game.
void world_upkeep_before_teleport(WorldUpkeep& w, u64 now_ms) {
    player_upkeep(w, now_ms, GAME);
    world_overrides(w, now_ms, GAME);
}

void world_upkeep_after_teleport(WorldUpkeep& w, u64 now_ms) {
    streaming_upkeep(w, now_ms, GAME);
    attached_markers(w, GAME);
    released_movies(w, now_ms, GAME);
}

// The tick holds the exclusive borrow during this call, so code reached from here must not borrow
// the Runtime again: either kind of borrow would panic.
void world_upkeep_deferred(WorldUpkeep& w, u64 now_ms) { deferred_commands(w, now_ms, GAME); }

}  // namespace quarn
