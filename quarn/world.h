// World and player upkeep: requests a mod makes of the game that do not hold by themselves (damage
// multipliers the game resets, its clock moving on, a vehicle not ready to be entered, a model still
// streaming) are kept here and re-applied or retried from the tick on the home thread, under the
// exclusive borrow. With no request made every phase returns at once.
#pragma once
#include "base/option.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/movie.h"
#include "quarn/game_api.h"

namespace quarn {

using namespace base;

inline constexpr u32 DAMAGE_SCALES = 19;
inline constexpr u64 UPKEEP_PERIOD_MS = 1000;

struct Invincibility {
    u32 on = 0;
    u64 ped = 0;
    u32 handle = 0;
    u64 last_check_ms = 0;
    // What this framework changed, to put back when the request ends: the ped's multipliers as
    // they were before the first write, or that the vehicle's proof bits were set.
    bool saved_valid = false;
    f32 saved[19] = {};
    bool proofs_set = false;
};

struct PlayerModifiers {
    bool speed_on = false;
    f32 speed = 1.0f;
    bool flag_a = false;
    bool flag_b = false;
    bool weapon_slot_lift = false;
    bool flag_c = false;
    u32 damage_proof_mask = 0;  // bit i for damage multiplier i
    u64 ped = 0;
    u32 handle = 0;
    u64 last_apply_ms = 0;
    // The multipliers of the ped the damage proofs first changed, as they were before.
    bool saved_valid = false;
    f32 saved[19] = {};
    u64 saved_ped = 0;
    u32 saved_handle = 0;
    bool any() const { return speed_on || flag_a || flag_b || weapon_slot_lift || flag_c || damage_proof_mask != 0; }
};

struct WorldOverrides {
    bool clock_frozen = false;
    bool clock_rate_on = false;
    u32 ms_per_game_minute = 2000;
    bool weather_on = false;
    u32 weather = 0;
    bool time_scale_on = false;
    f32 time_scale = 1.0f;
    u64 last_clock_advance_ms = 0;
    u64 carried_ms = 0;  // below 1000
    u64 last_apply_ms = 0;
    // What this framework changed, to put back when the override ends.
    bool clock_paused = false;   // it set the clock-paused bit
    bool weather_changed = false;
    i32 weather_before = -1;     // the game's weather index before the first change
    bool time_scale_applied = false;
};

struct FocusValue {
    u8 bytes[48];
};

struct StreamingFocus {
    u32 active = 0;
    FocusValue set{};
    FocusValue replaced{};
    u64 give_back_ms = 0;
};

struct ModelRequest {
    u64 hash;
    u64 requested_ms;
    u16 index;
    bool used_by_spawn;
};

struct AttachedMarker {
    u64 entity;
    u32 marker;
    u32 handle;
    u8 pool_kind;
};

// A UI movie on its way out.
struct ReleasingMovie {
    quarn_rt::MovieHandle handle;
    u64 next_try_ms;
};

struct LoadedCommand {
    u64 test_word;
    u64 test_data;
    u64 ped;
    u64 requested_ms;
    u32 ped_handle;
};

struct VehicleSetup {
    bool holds_model_request;
    u64 model_hash;
    u64 setup;  // the set-up object, owned
    u64 vehicle;
    u64 requested_ms;
    u32 vehicle_handle;
    bool applied;
};

struct SeatRequest {
    u64 ped;
    u64 vehicle;
    u64 requested_ms;
    u32 ped_handle;
    u32 vehicle_handle;
    i32 seat;  // 0 the driver, 1.. passengers
};

struct DrawRequest {
    u64 ped;
    u64 requested_ms;
    u32 ped_handle;
    u32 weapon;
};

struct WorldUpkeep {
    Invincibility invincible;
    Invincibility vehicle_invincible;
    PlayerModifiers modifiers;
    WorldOverrides overrides;
    StreamingFocus focus;
    Vec<ModelRequest> model_requests;
    Vec<AttachedMarker> markers;
    Vec<ReleasingMovie> movies;
    Vec<LoadedCommand> loaded_commands;
    Vec<VehicleSetup> vehicle_setups;
    Vec<SeatRequest> seats;
    Vec<DrawRequest> draws;
};

struct Entity {
    u64 address;
    u32 handle;
};

// Answers of a draw-weapon step.
enum class DrawCheck : u8 { Ready, NotLoaded, NotInInventory, NoInventory };

// What upkeep asks of the game; the default table reaches the running game (measured build only),
// tests give their own.
struct WorldGame {
    // player
    Option<Entity> (*player)();
    bool (*live)(u64 entity, u32 handle, u8 kind);  // kind 0 ped, 1 vehicle, 2 object
    void (*set_damage_scale)(u64 ped, u32 index, f32 value);
    bool (*damage_scales)(u64 ped, f32* out);  // 19 values
    Option<Entity> (*vehicle_of)(u64 ped);
    bool (*vehicle_proofs_first)(u64 vehicle);  // true when the proof bits were set
    void (*vehicle_proofs_again)(u64 vehicle);
    void (*flag_a)(u64 ped);
    void (*flag_b)(u64 ped);
    void (*speed)(u64 ped, f32 value);
    bool (*weapon_slot_lift)(u64 ped);  // true when it lifted the limit
    void (*flag_c)(u64 ped);
    // world
    bool (*pause_clock)();  // true when it set the paused bit
    void (*add_clock_seconds)(u64 seconds);
    void (*set_weather)(u32 id);  // resolves the id, sets it when it differs
    bool (*time_scale_blocked)();
    void (*set_time_scale)(f32 scale);
    // streaming
    bool (*read_focus)(FocusValue* out);
    void (*write_focus)(const FocusValue& value);
    void (*release_model)(u16 index);
    // markers and movies
    Option<Vec3> (*entity_position)(u64 entity, u32 handle, u8 kind);
    bool (*move_marker)(u32 marker, f32 x, f32 y, f32 z);
    bool (*movie_release)(quarn_rt::MovieHandle& handle);  // true once the movie is finished
    void (*movie_unregister)(u64 movie);
    // deferred commands
    bool (*command_test)(u64 word, u64 data);
    void (*command_apply)(u64 ped, u32 handle, u64 word, u64 data);  // tests again first
    bool (*vehicle_ready)(u64 vehicle);
    void (*setup_apply)(u64 vehicle, u64 setup);
    void (*setup_finish)(u64 setup);  // finishes and frees the object
    bool (*seat_allowed)(u64 ped, u64 vehicle, i32 seat);
    bool (*seat)(u64 ped, u32 ped_handle, u64 vehicle, u32 vehicle_handle, i32 seat);  // true when seated
    DrawCheck (*draw_check)(u64 ped, u32 weapon, u64* entry);
    bool (*draw)(u64 ped, u32 handle, u64 entry);  // true for an equip request, false for the script
    // undoing
    void (*resume_clock)();  // clears the paused bit
    Option<i32> (*weather_index)();
    void (*set_weather_index)(i32 index);
    void (*vehicle_proofs_clear)(u64 vehicle);
};

const WorldGame& world_game();

// Puts back what upkeep changed in the game (the paused clock, the time scale, the weather, the
// player's damage multipliers, the vehicle's proof bits, the streaming focus) and releases the
// automatic model requests; every request is off afterwards. Unload runs it; the phases undo one
// request the same way when it has been switched off.
void upkeep_undo(WorldUpkeep& w, const WorldGame& g);

void player_upkeep(WorldUpkeep& w, u64 now_ms, const WorldGame& g);
void world_overrides(WorldUpkeep& w, u64 now_ms, const WorldGame& g);
void streaming_upkeep(WorldUpkeep& w, u64 now_ms, const WorldGame& g);
void attached_markers(WorldUpkeep& w, const WorldGame& g);
void released_movies(WorldUpkeep& w, u64 now_ms, const WorldGame& g);
void deferred_commands(WorldUpkeep& w, u64 now_ms, const WorldGame& g);

// The phases of one tick in order around the teleport; idle requests cost a check each.
void world_upkeep_before_teleport(WorldUpkeep& w, u64 now_ms);
void world_upkeep_after_teleport(WorldUpkeep& w, u64 now_ms);
void world_upkeep_deferred(WorldUpkeep& w, u64 now_ms);

}  // namespace quarn
