// Every built-in game offset belongs to the build whose executable timestamp is
// MEASURED_GAME_TIMESTAMP. On any other build a non-zero value at such an offset may be unrelated
// code or data, so reads and calls at built-in offsets are made only on the measured build; other
// builds keep what needs no game (settings, log, actions, the store) and game-facing operations
// answer Unsupported or stay idle.
#pragma once
#include "quarn-rt/host.h"

namespace quarn_rt {

// The link record is valid, names a game base, and the running game is the measured build.
inline bool game_offsets_usable() {
    return link_valid() && QUARN_LINK.game_base != 0 && QUARN_LINK.game_timestamp == MEASURED_GAME_TIMESTAMP;
}

}  // namespace quarn_rt
