// What the host boundary calls: start-up, the tick and unload, and the registry check of the
// action queue; and the one mod this library carries.
#pragma once
#include "base/option.h"
#include "base/str.h"
#include "base/types.h"

namespace quarn {

using namespace base;

struct FrameworkState;
struct Registry;

struct StartResult {
    u64 tag;                 // START_RUNNING, or START_STOPPED (link record not valid, or disabled)
    FrameworkState* state;   // set while running
};

// Runs once per process, while the caller holds BUSY. `home_thread` is none after an early start;
// `bus_entry` is the address other mods call this mod through (it stands in the mod's bus slot).
StartResult start(Option<u32> home_thread, u64 bus_entry);
void tick(FrameworkState* state, u64 now_ms);
// The framework start-up made while it runs, kept for the exports, the bus entry and unload (null
// before start-up and when it stopped).
FrameworkState*& running_state();
// 0 unloaded now, 1 nothing to unload, -1 the busy flag stayed held.
i32 unload();
// Whether a registered action has exactly this name.
bool has_action(const FrameworkState* state, Str name);

// The mod carried by this library: its registration name and version (known before it
// registers) and its registration, run by start-up on an empty Registry.
struct ModEntry {
    Str name;
    Str version;
    void (*register_mod)(Registry& r);
};
const ModEntry& carried_mod();

}  // namespace quarn
