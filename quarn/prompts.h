// Button prompts: short labels tied to a pad button (and optionally a key name) that invoke one of
// a mod's actions while offered. Every mod of the framework shares one board of them in the bus
// region; the mod with the smallest owner id among the live entries draws the combined line
// through the game's help text, and each mod reacts to its own prompts' buttons. A mod off the
// bus keeps a private board of the same format. Both tick phases run only for a mod that
// registered at least one prompt.
#pragma once
#include "base/box.h"
#include "base/option.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/bus.h"
#include "quarn-rt/key_state.h"
#include "quarn-rt/pad_input.h"

namespace quarn {

using namespace base;

struct PromptEntry {
    u16 owner;  // slot index + 1 on the bus board; 1 on a private board; 0 free
    u8 button;  // PadButton index + 1 (1..14)
    u8 priority;  // higher first
    u32 reserved;
    u64 expiry;  // ms: live while now < expiry
    char label[48];
    char key_name[24];  // empty: no key
};
static_assert(sizeof(PromptEntry) == 88);

inline constexpr usize PROMPT_ENTRIES = 16;
struct PromptBoard {
    u64 magic;
    PromptEntry entries[PROMPT_ENTRIES];
};
static_assert(sizeof(PromptBoard) == 1416);

inline constexpr u64 GLYPH_CHECK_MS = 2000;
inline constexpr Str SIBLING_GLYPH_MODS[2] = {Str("quarn-padstyle"), Str("quarn-glyphs")};

// A registered prompt: the action it invokes, its pad button, the controls held back while live.
struct ButtonPrompt {
    usize action_index;
    quarn_rt::PadButton button;
    Vec<u32> blocked_controls;
};

// A prompt this mod offers now.
struct ActivePrompt {
    usize prompt_index;
    u64 expiry_ms;
};

struct PromptCandidate {
    usize prompt_index;
    u8 button;  // PadButton index + 1
};

// Kept in the Runtime.
struct PromptState {
    Vec<ButtonPrompt> registered;
    Vec<ActivePrompt> active;
    u16 previous_buttons = 0;
    u8 input_mode = 1;  // 1 pad, 0 keyboard
    bool previous_pad_active = false;
    bool previous_key_active = false;
    bool glyph_checked = false;
    u64 glyph_checked_ms = 0;
    u8 glyph_style = 0;
    Option<String> shown;  // the last line shown
    Box<PromptBoard> private_board;  // made on first use while off the bus
};

// The board is usable: its magic is ours, or was 0 and the board is now cleared and marked.
bool prompt_board_ready(PromptBoard& b);

// Every entry with owner != 0 and now < expiry, stably sorted by priority descending, then button
// ascending. With `bus` (the bus board), an entry counts only while its owner's slot is alive: a
// stale entry of a mod that stopped would otherwise hold the drawing for good.
Vec<PromptEntry> live_prompts(const PromptBoard& board, u64 now_ms, const quarn_rt::BusRegion* bus = nullptr);

// The candidates for which the bus board holds a live entry of `owner` with the same button.
Vec<PromptCandidate> prompt_board_query(const quarn_rt::BusAttachment& a, const Vec<PromptCandidate>& candidates,
                                        u16 owner, u64 now_ms);

// "(A) Open   [E] Close": entries with a button outside 1..14 skipped.
String prompt_line(const Vec<PromptEntry>& entries, u8 pad_mode, u8 glyph_style);

// A sibling glyph mod is alive on the bus.
bool playstation_glyphs(const quarn_rt::BusAttachment& a, u64 now_ms);
// The glyph style the prompts and the menus show, looked for on the bus again once it is
// GLYPH_CHECK_MS old.
u8 current_glyph_style(PromptState& p, const quarn_rt::BusAttachment& a, u64 now_ms);

// Offers a registered prompt until `expiry_ms`: the board entry (replacing this mod's entry for
// the same button) and the ActivePrompt. False when the board is unusable or full.
bool offer_prompt(PromptState& p, const quarn_rt::BusAttachment& a, usize prompt_index, u8 priority, Str label,
                  Str key_name, u64 expiry_ms, u64 now_ms);

// First in the tick: input mode, prompt buttons into `fired` (action indexes), the hotkeys of prompted
// actions filtered, the live prompts' controls held back. `held` is true while another menu holds
// input, this mod's menu is open or a text prompt is up.
void prompt_input_phase(PromptState& p, const quarn_rt::BusAttachment& a, const quarn_rt::KeySnapshot& keys,
                        const quarn_rt::PadState& pad, bool held, Vec<usize>& fired, u64 now_ms);

// After the menus in the tick: the combined line drawn when this mod is the drawing one.
void prompt_draw_phase(PromptState& p, const quarn_rt::BusAttachment& a, u64 now_ms);

// Unload: this mod's entries leave the board and a line it showed is cleared.
void prompts_unload(PromptState& p, const quarn_rt::BusAttachment& a);

}  // namespace quarn
