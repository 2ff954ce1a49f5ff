// The hotkey key masks on the bus: which virtual keys this mod's fired hotkeys are consuming,
// published in this mod's record of the key-mask block for any other reader of the bus. A key
// claimed when its hotkey fires stays in the record until it is let go.
#pragma once
#include "base/span.h"
#include "base/types.h"
#include "quarn-rt/bus.h"
#include "quarn-rt/key_state.h"
#include "quarn-rt/keys.h"

namespace quarn_rt {

using namespace base;

// Each tick, after the hotkeys fired: `fired` holds, per hotkey fired this tick, the combinations it fires on; the first
// of them held now has its keys claimed (modifiers as their generic, left and right codes). Then
// every claimed key no longer down leaves the record. Nothing happens without an attachment, past
// slot 63, or when the block's magic belongs to something else.
void hotkey_keys_claim(const BusAttachment& a, CSpan<CSpan<KeyCombo>> fired, const KeySnapshot& snap, u64 now_ms);

}  // namespace quarn_rt
