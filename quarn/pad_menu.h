// The pad menu: a pad chord held for a moment opens the framework's menus without a keyboard.
// Among the mods on the bus one is elected host every second; only it answers the chord, shares
// the pad buttons with the others while a menu is open, and shows a picker of every mod's menu
// when there are several. It runs once per tick after the triggered actions.
#pragma once
#include "base/option.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/bus.h"
#include "quarn-rt/key_state.h"
#include "quarn-rt/pad_chord_timer.h"
#include "base/box.h"
#include "quarn/menu.h"

namespace quarn {

using namespace base;

struct FrameworkState;

// The hold-back of game controls lasts this long past the last chord button.
inline constexpr u64 PAD_CHORD_HOLD_BACK_MS = 350;
inline constexpr u64 ELECTION_INTERVAL_MS = 1000;
inline constexpr u32 PICKER_PAGE_ID = 0x5049434B;
// The chord every mod but the host uses once a host is elected: L3 + R3.
inline constexpr u16 PAD_GUEST_CHORD = 0x00C0;
inline constexpr u64 PAD_HOLD_MAX_MS = 5000;

struct PadMenuState {
    quarn_rt::PadChordTimer timer;
    u16 chord = 0;    // chord in use: the settings' until an election replaces it
    u64 hold_ms = 0;  // hold time in use
    bool hosting = false;
    bool host_known = false;
    u64 last_election_ms = 0;  // 0: never
    u64 held_back_until = 0;   // 0: not holding back
    bool sharing = false;      // pad buttons were written to the bus at the previous tick
    Option<usize> picker_slot;
    bool own_menu_request = false;  // set by the picker, taken at the next tick
    bool holding = false;  // the host holds game controls back for a menu of some mod on the bus
};

// One alive menu export on the bus.
struct MenuExport {
    String owner;
    String name;
    String title;
    u16 owner_slot = 0;  // the owner's bus slot
};

// Every kind-3 export whose owner is alive, in table order.
Vec<MenuExport> menu_exports(const Vec<quarn_rt::BusExportInfo>& exports);
// Trimmed decimal digits with one optional leading '+'; none for anything else or an overflow.
Option<u64> plain_decimal(Str text);
// The largest decimal number among the owner's alive kind-4 `pad_host` exports; 0 without one.
u32 pad_host_score(const Vec<quarn_rt::BusExportInfo>& exports, Str owner);
// The first menu export whose owner has the highest score; none without menus. Its owner's
// slot is the host: two live copies of one mod share the name, and only one of them hosts.
Option<MenuExport> elect_pad_host(const Vec<quarn_rt::BusExportInfo>& exports);

struct PadChordChoice {
    u16 chord;
    u64 hold_ms;
};
// What an election puts in use: without a host the settings' chord and hold; with one its first
// parsable `pad_chord` export ("{chord};{ms}", the hold at most PAD_HOLD_MAX_MS), else L3 + R3
// with the settings' hold.
PadChordChoice elected_chord(const Vec<quarn_rt::BusExportInfo>& exports, Option<Str> host, u16 chord, u64 hold_ms);

// The picker page: every mod's menu, sorted by lower-cased title; activating one opens it, this
// mod's own through the request flag, another mod's through its bus entry (code 3).
class PadPicker : public MenuProvider {
public:
    Vec<MenuExport> candidates;
    String own_name;
    Option<u64> own_slot;  // this mod's bus slot: with it, a row is this mod's by slot, not by name
    bool* own_request = nullptr;

    Res<MenuPage> root_page(const HandlerCtx&) override;
    Res<> handle_event(const HandlerCtx& ctx, MenuState& state, MenuEvent event) override;
};
Box<PadPicker> picker_new(Vec<MenuExport> candidates, Str own_name, bool* own_request);

// Titles compared for the picker's order: lower-cased, then bytewise (a prefix first).
bool picker_title_less(Str a, Str b);

// The process-wide chord in use, which menu input reads.
u16 pad_chord_static();
void set_pad_chord_static(u16 chord);

// Menu input's part for the host of the chord: while any framework menu on the bus holds input,
// the game's controls are held back here too, and for 350 ms more while a menu key, a chord
// button or a menu pad button stays down after that hold ended.
void pad_host_hold_back(FrameworkState& s, const quarn_rt::KeySnapshot& keys, u64 now_ms);

// Each tick, with this tick's key snapshot.
void pad_menu_tick(FrameworkState& s, const quarn_rt::KeySnapshot& keys, u64 now_ms);

}  // namespace quarn
