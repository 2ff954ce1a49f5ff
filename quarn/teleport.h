// The teleport: moving the player (or the player's vehicle) to a far point of the map as a state
// machine run once a tick on the home thread. The entity is held high above the target while the
// ground is probed at a cycle of heights; once the game reports ground it settles, lands just above
// the ground (or on the water), and is watched for a while in case it sinks through, in which case
// it is put back on top, or, the third time, back where it started. The outcome stays in the record
// for whoever asked.
#pragma once
#include "base/option.h"
#include "base/types.h"

namespace quarn {

using namespace base;

inline constexpr u64 NATIVE_TELEPORT_HOLD = 0x294E68AB82610485;
inline constexpr u64 NATIVE_COLLISION_LOADED = 0xAD4630A3414E9FF6;

enum class TeleportState : i64 {
    Idle = -1,
    Held = 0,          // held, ground not seen
    HeldGround = 1,    // held, ground seen
    Probing = 2,
    Settling = 3,
    HeldAgain = 4,     // held, as 0
    Landed = 5,        // landed and watching
};

enum class TeleportOutcome : u8 { Landed = 0, PutBack = 1, Gone = 2 };

struct TeleportPoint {
    f32 x, y, z;
};

struct TeleportRecord {
    TeleportState state = TeleportState::Idle;
    u64 entity = 0;
    u32 handle = 0;
    u8 pool_kind = 0;  // 0 the player ped, 1 the player's vehicle
    u64 start_ms = 0;
    f32 target_x = 0, target_y = 0;
    TeleportPoint start{0, 0, 0};
    u8 sink_retries = 0;
    // probing
    u64 attempt = 0, attempt_start_ms = 0;
    // settling
    u64 ground_moved_ms = 0, settle_start_ms = 0;
    f32 ground = 0;
    // held
    u64 ground_seen_ms = 0, hold_start_ms = 0, hold_min_ms = 0;
    TeleportPoint hold{0, 0, 0};
    bool hold_final = false;
    // landed
    u64 deadline_ms = 0;
    TeleportPoint landing{0, 0, 0};
    f32 floor = 0;
    bool on_water = false;
    // the outcome of the last teleport
    bool has_outcome = false;
    TeleportOutcome outcome = TeleportOutcome::Landed;
    u8 outcome_on_water = 0;
    TeleportPoint final_pos{0, 0, 0};
};

// What the teleport asks of the game; the default table reaches the running game (measured build
// only), tests give their own.
struct TeleportGame {
    bool (*live)(u64 entity, u32 handle, u8 kind);
    void (*place)(u64 entity, u8 kind, f32 x, f32 y, f32 z);
    void (*hold)(u64 entity, u32 handle, u8 kind, bool on);
    bool (*collision_loaded)(u64 entity, u32 handle, u8 kind);
    Option<f32> (*ground_z)(f32 x, f32 y, f32 z0);          // a surface above a known ground
    Option<f32> (*game_ground_z)(f32 x, f32 y, f32 from);
    void (*stream_at)(f32 x, f32 y, f32 z);
    void (*stop)(u64 entity);           // velocity to zero
    void (*vehicle_settle)(u64 entity);
    Option<f32> (*entity_z)(u64 entity);
};

const TeleportGame& teleport_game();

// One tick of the teleport; nothing at all while the record is idle.
void teleport_probe(TeleportRecord& t, u64 now_ms, const TeleportGame& game);
inline void teleport_probe(TeleportRecord& t, u64 now_ms) {
    if (t.state != TeleportState::Idle) teleport_probe(t, now_ms, teleport_game());
}

// Ends a teleport at once (unload): an entity still held above the target is let go where it is,
// and the record becomes idle.
void teleport_release(TeleportRecord& t, const TeleportGame& game);

// The row of probe heights: attempt mod 7.
struct ProbeRow {
    f32 height;
    u64 dwell_ms;
};
inline constexpr ProbeRow PROBE_ROWS[7] = {{40.0f, 1400}, {140.0f, 700}, {8.0f, 700}, {280.0f, 600},
                                           {450.0f, 600}, {650.0f, 600}, {850.0f, 600}};

}  // namespace quarn
