/*
 * Reads pads from several sources and brings them all to one PadState form with XInput bits:
 * XInput together with the buttons shared over the bus, GameInput, and the game's own pad records.
 * sample_inputs collects the sources side by side, and merge_pad_sources later combines them with
 * fold. The XInput function and the GameInput object are resolved on first use through once, which
 * remembers a failure as well as a success, so later samples pay only for the reading itself.
 */
#include "quarn-rt/pad_input.h"

#include "base/atomic.h"
#include "base/mem.h"
#include "quarn-rt/bus.h"
#include "quarn-rt/game_build.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/win32.h"
#include "quarn-rt/game/input.h"

namespace quarn_rt {

using namespace quarn_rt::game;

const Str XINPUT_MODULES[XINPUT_MODULE_COUNT] = {"xinput1_4.dll", "xinput9_1_0.dll", "xinput1_3.dll"};

namespace {

// Indexed by PadButton, in the same order as PROMPT_BUTTON_NAMES in pad.cpp; the two must stay in
// step, or prompts would name the wrong button.
constexpr u16 PAD_BUTTON_BITS[PAD_BUTTON_COUNT] = {PAD_UP, PAD_DOWN, PAD_LEFT, PAD_RIGHT, PAD_A,  PAD_B,  PAD_X,
                                                   PAD_Y,  PAD_LB,   PAD_RB,   PAD_MENU,  PAD_VIEW, PAD_L3, PAD_R3};

constexpr u32 XINPUT_USERS = 4;
constexpr u32 ERROR_SUCCESS_CODE = 0;
constexpr u32 MODULE_NAME_UNITS = 32;

// GameInput's gamepad buttons to XInput bits, bit n of GameInput's word at index n.
constexpr u16 GAMEINPUT_TO_XINPUT[14] = {PAD_MENU, PAD_VIEW, PAD_A,     PAD_B,      PAD_X,  PAD_Y,  PAD_UP,
                                         PAD_DOWN, PAD_LEFT, PAD_RIGHT, PAD_LB,     PAD_RB, PAD_L3, PAD_R3};
// The game's pad button word, bit n to an XInput bit (0 unused).
constexpr u16 GAME_PAD_TO_XINPUT[16] = {0,        0,       PAD_LB, PAD_RB, PAD_Y,    PAD_B,     PAD_A,    PAD_X,
                                        PAD_VIEW, PAD_L3,  PAD_R3, PAD_MENU, PAD_UP, PAD_RIGHT, PAD_DOWN, PAD_LEFT};

constexpr u32 GAMEINPUT_KIND_GAMEPAD = 0x40000;
// Slots of the interfaces' function tables (after QueryInterface, AddRef, Release).
constexpr u64 IGAMEINPUT_GET_CURRENT_READING = 4;
constexpr u64 IGAMEINPUT_READING_GET_GAMEPAD_STATE = 22;
constexpr u64 IUNKNOWN_RELEASE = 2;

// The executable's headers: e_lfanew, then the import directory's address in a PE32+ header.
constexpr u64 PE_NT_OFFSET = 0x3C;
// 24 bytes of PE signature and file header, 112 bytes of optional header before the data
// directories, and 8 more to step over the export entry, which comes first.
constexpr u64 PE_IMPORT_DIRECTORY = 24 + 112 + 8;
constexpr u64 IMPORT_DESCRIPTOR_SIZE = 20;
// These limits end both import walks even when a table lacks its zero terminator.
constexpr u32 MAX_IMPORT_MODULES = 512;
constexpr u32 MAX_IMPORTS_PER_MODULE = 4096;

using LoadLibraryWFn = void*(QUARN_WINAPI*)(const u16* name);
using GameInputCreateFn = i32(QUARN_WINAPI*)(void** game_input);
using GetCurrentReadingFn = i32(QUARN_WINAPI*)(void* self, u32 kind, void* device, void** reading);
using GetGamepadStateFn = bool(QUARN_WINAPI*)(void* self, GameInputGamepad* state);
using ReleaseFn = u32(QUARN_WINAPI*)(void* self);

// A once-per-process resolution: state 0 untried, 1 resolving, 2 ready, 3 unavailable.
struct Once {
    // The value may be used only in state 2, and it is written before the state changes to 2.
    u8 state;
    u64 value;
};
constinit Once g_xinput{0, 0};
constinit Once g_gameinput{0, 0};
// 0 until the first attempt; 1 and 2 stay, because a failed resolution is not repeated, while 3
// and 4 follow the latest sample.
constinit u8 g_gameinput_status = 0;

// One caller runs resolve while others spin until the state is final. A resolve that called once
// on the same object would wait for itself forever. A found value of 0 counts as unavailable.
template <class Resolve>
Option<u64> once(Once& o, Resolve resolve) {
    for (;;) {
        u8 s = atomic_load(&o.state);
        if (s == 2) return o.value;
        if (s == 3) return None;
        if (s == 1) {
            cpu_pause();
            continue;
        }
        u8 expected = 0;
        // Losing this exchange means another thread has begun resolving, so go round again and
        // wait for its outcome.
        if (!atomic_cas(&o.state, expected, u8(1))) continue;
        Option<u64> found = resolve();
        if (found && *found != 0) o.value = *found;
        atomic_store(&o.state, u8(found && *found != 0 ? 2 : 3));
    }
}

// All three names are tried with module_function before LoadLibraryW is used, so nothing is loaded
// when that lookup succeeds. A module loaded here stays loaded, which the returned address depends
// on.
Option<u64> resolve_xinput() {
    for (Str m : XINPUT_MODULES)
        if (Option<u64> f = module_function(m, "XInputGetState")) return f;
    Option<u64> load = export_kernel("LoadLibraryW");
    if (!load) return None;
    for (Str m : XINPUT_MODULES) {
        u16 wide[MODULE_NAME_UNITS];
        usize n = m.len < MODULE_NAME_UNITS - 1 ? m.len : MODULE_NAME_UNITS - 1;
        // Widening byte by byte is enough because the module names are plain ASCII.
        for (usize i = 0; i < n; i++) wide[i] = u8(m[i]);
        wide[n] = 0;
        void* module = fn_at<LoadLibraryWFn>(*load)(wide);
        if (!module) continue;
        if (Option<u64> f = module_export(u64(uptr(module)), "XInputGetState", 0)) return f;
    }
    return None;
}

i16 keep_larger(i16 current, i16 v) {
    // Magnitudes are held as i32 because that of -32768 is 32768, one more than an i16 can hold.
    // On a tie the current value stays.
    i32 a = current < 0 ? -i32(current) : i32(current);
    i32 b = v < 0 ? -i32(v) : i32(v);
    return b > a ? v : current;
}

// Combines by OR and by larger deflection, so a pad seen through two sources is not counted twice:
// lx values of 16000 and 16383 give 16383, not their sum. The target becomes connected whatever
// p.connected says, so callers must pass only pads that answered.
void fold(PadState& into, const PadState& p) {
    into.buttons |= p.buttons;
    into.lx = keep_larger(into.lx, p.lx);
    into.ly = keep_larger(into.ly, p.ly);
    if (p.lt > into.lt) into.lt = p.lt;
    if (p.rt > into.rt) into.rt = p.rt;
    into.connected = 1;
}

f32 clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

bool ascii_eq_at(u64 at, Str name) {
    // Runs one step past the name to compare the terminating zero too; without it a longer name
    // that merely begins with this one would match.
    for (usize i = 0; i <= name.len; i++) {
        Option<u8> c = read_u8(at + i);
        if (!c) return false;
        u8 want = i < name.len ? u8(name[i]) : 0;
        u8 got = *c;
        if (got >= 'A' && got <= 'Z') got = u8(got + 32);
        if (want >= 'A' && want <= 'Z') want = u8(want + 32);
        if (got != want) return false;
    }
    return true;
}

// The address bound in the game's import-address table for gameinput.dll's ordinal 1, read
// through the game executable's import directory.
Option<u64> game_gameinput_import() {
    if (!link_valid() || QUARN_LINK.game_base == 0) return None;
    u64 base = QUARN_LINK.game_base;
    Option<u32> nt = read_u32(base + PE_NT_OFFSET);
    if (!nt) return None;
    Option<u32> dir = read_u32(base + *nt + PE_IMPORT_DIRECTORY);
    if (!dir || *dir == 0) return None;
    for (u32 d = 0; d < MAX_IMPORT_MODULES; d++) {
        u64 desc = base + *dir + u64(d) * IMPORT_DESCRIPTOR_SIZE;
        Option<u32> lookup = read_u32(desc);
        Option<u32> name = read_u32(desc + 12);
        Option<u32> bound = read_u32(desc + 16);
        if (!lookup || !name || !bound) return None;
        if (*name == 0 && *bound == 0) return None;
        if (!ascii_eq_at(base + *name, "gameinput.dll")) continue;
        // The lookup table still holds the ordinals after the loader has written addresses over
        // the bound table, so it is the one to search when present.
        u32 table = *lookup ? *lookup : *bound;
        for (u32 i = 0; i < MAX_IMPORTS_PER_MODULE; i++) {
            Option<u64> entry = read_u64(base + table + 8 * u64(i));
            if (!entry || *entry == 0) break;
            // Bit 63 marks an import by ordinal, with the ordinal in the low 16 bits, so
            // 0x8000000000000001 is ordinal 1. Both tables run in parallel, so the same index
            // gives its address.
            if ((*entry >> 63) != 0 && (*entry & 0xFFFF) == 1) {
                Option<u64> at = read_u64(base + *bound + 8 * u64(i));
                if (at && *at != 0) return at;
                return None;
            }
        }
    }
    return None;
}

// Prefers the function the game itself is bound to and falls back to a lookup by name. Success
// leaves the status alone, as the reading that follows in sample_inputs sets it.
Option<u64> resolve_gameinput() {
    Option<u64> create = game_gameinput_import();
    if (!create) create = module_function("GameInput.dll", "GameInputCreate");
    if (!create) {
        __atomic_store_n(&g_gameinput_status, u8(1), __ATOMIC_RELAXED);
        return None;
    }
    void* gi = nullptr;
    i32 hr = fn_at<GameInputCreateFn>(*create)(&gi);
    if (hr < 0 || !gi) {
        __atomic_store_n(&g_gameinput_status, u8(2), __ATOMIC_RELAXED);
        return None;
    }
    return u64(uptr(gi));
}

// A COM object begins with a pointer to its function table. The cast is unchecked, so Fn must
// match the method in that slot, with self as its first parameter.
template <class Fn>
Fn vtable_slot(void* self, u64 slot) {
    void** table = *reinterpret_cast<void***>(self);
    return reinterpret_cast<Fn>(table[slot]);
}

PadState game_pad_part() {
    PadState out = absent_pad();
    if (!game_offsets_usable()) return out;
    u64 base = game_base();
    for (u64 j = 0; j < 4; j++) {
        u64 rec = base + GAME_PAD_RECORDS + j * GAME_PAD_RECORD_SIZE;
        Option<u64> first = read_u64(rec);
        Option<u8> status = read_u8(rec + GAME_PAD_STATUS);
        // A record counts only when it starts with the expected table address and its status is 1;
        // other records are passed over, and so is one whose fields cannot be read.
        if (!first || *first != base + GAME_PAD_RECORD_VTABLE || !status || *status != 1) continue;
        Option<u32> word = read_u32(rec + GAME_PAD_BUTTONS);
        Option<u32> xs = read_u32(rec + GAME_PAD_STICK_X);
        Option<u32> ys = read_u32(rec + GAME_PAD_STICK_Y);
        if (!word || !xs || !ys) continue;
        PadState p;
        p.buttons = game_pad_buttons(*word);
        p.lx = game_pad_axis(__builtin_bit_cast(f32, *xs));
        f32 y = __builtin_bit_cast(f32, *ys);
        // Negated so that up is positive, as in XInput; pad_button_active and the merge rely on
        // all sources sharing that sign.
        p.ly = game_pad_axis(-y);
        p.connected = 1;
        if (!pad_present(out)) out = p;
        else fold(out, p);
    }
    return out;
}

}  // namespace

u16 pad_button_mask(PadButton b) { return b < PAD_BUTTON_COUNT ? PAD_BUTTON_BITS[b] : 0; }

// PadButton values 0 to 3 are up, down, left and right, and the left stick can stand in for them.
// A deflection exactly at STICK_NAV_THRESHOLD does not count.
bool pad_button_active(const PadState& p, PadButton b) {
    if ((p.buttons & pad_button_mask(b)) != 0) return true;
    switch (b) {
        case 0: return p.ly > STICK_NAV_THRESHOLD;
        case 1: return p.ly < -STICK_NAV_THRESHOLD;
        case 2: return p.lx < -STICK_NAV_THRESHOLD;
        case 3: return p.lx > STICK_NAV_THRESHOLD;
        default: return false;
    }
}

void xinput_fold(PadState& into, const XInputGamepad& g) {
    PadState p;
    p.buttons = g.buttons;
    p.lx = g.thumb_lx;
    p.ly = g.thumb_ly;
    p.lt = g.left_trigger;
    p.rt = g.right_trigger;
    fold(into, p);
}

Option<u64> xinput_get_state() { return once(g_xinput, resolve_xinput); }
u8 xinput_state() { return atomic_load(&g_xinput.state); }

// Merges all four XInput users into one pad, so a button held on any of them counts. Without
// window focus it returns before polling, which also leaves out the shared buttons.
PadState pad_poll(u64 now_ms) {
    PadState out;
    if (!game_window_focused()) return out;
    if (Option<u64> get = xinput_get_state()) {
        for (u32 user = 0; user < XINPUT_USERS; user++) {
            XInputState st;
            mem_set(&st, 0, sizeof st);
            // A user slot without a pad returns an error code and adds nothing, so out becomes
            // connected only when a slot answers.
            if (fn_at<XInputGetStateFn>(*get)(user, &st) == ERROR_SUCCESS_CODE) xinput_fold(out, st.pad);
        }
    }
    // The buttons the pad-menu host shares while some framework menu is open.
    u16 shared = bus_shared_pad_buttons(now_ms);
    out.buttons |= shared;
    if (shared) out.connected = 1;
    return out;
}

u8 gameinput_status() { return atomic_load_relaxed(&g_gameinput_status); }

Str gameinput_status_text(u8 status) {
    switch (status) {
        case 0: return "untried";
        case 1: return "no GameInputCreate";
        case 2: return "create failed";
        case 3: return "no reading";
        case 4: return "reading";
        default: return "?";
    }
}

PadState gameinput_convert(const GameInputGamepad& g) {
    PadState p;
    for (u32 n = 0; n < 14; n++)
        if (g.buttons & (1u << n)) p.buttons |= GAMEINPUT_TO_XINPUT[n];
    // Scaling truncates toward zero: a stick at 0.5 gives 16383 and a trigger at 0.5 gives 127.
    // Full left is -32767, the mirror of full right.
    auto axis = [](f32 v) { return i16(clampf(clampf(v, -1.0f, 1.0f) * 32767.0f, -32768.0f, 32767.0f)); };
    auto trigger = [](f32 t) { return u8(clampf(clampf(t, 0.0f, 1.0f) * 255.0f, 0.0f, 255.0f)); };
    p.lx = axis(g.left_x);
    p.ly = axis(g.left_y);
    p.lt = trigger(g.left_trigger);
    p.rt = trigger(g.right_trigger);
    p.connected = 1;
    return p;
}

// The object must be live, since its function table is read directly. A missing reading and a
// failed state call both report status 3 and an absent pad.
PadState gameinput_read(u64 game_input, u8& status) {
    void* gi = reinterpret_cast<void*>(uptr(game_input));
    void* reading = nullptr;
    i32 hr = vtable_slot<GetCurrentReadingFn>(gi, IGAMEINPUT_GET_CURRENT_READING)(gi, GAMEINPUT_KIND_GAMEPAD,
                                                                                  nullptr, &reading);
    if (hr < 0 || !reading) {
        status = 3;
        return absent_pad();
    }
    GameInputGamepad g;
    mem_set(&g, 0, sizeof g);
    bool ok = vtable_slot<GetGamepadStateFn>(reading, IGAMEINPUT_READING_GET_GAMEPAD_STATE)(reading, &g);
    // The reading is a counted reference that we own, so it is released even when the state call
    // failed; skipping this would leak one reading per sample.
    vtable_slot<ReleaseFn>(reading, IUNKNOWN_RELEASE)(reading);
    status = ok ? 4 : 3;
    return ok ? gameinput_convert(g) : absent_pad();
}

// Word 0x50 has bits 4 and 6 set, which map to Y and A and give 0x9000. Bits 0 and 1 add nothing,
// and bits above 15 are ignored.
u16 game_pad_buttons(u32 word) {
    u16 out = 0;
    for (u32 n = 0; n < 16; n++)
        if (word & (1u << n)) out |= GAME_PAD_TO_XINPUT[n];
    return out;
}

i16 game_pad_axis(f32 v) {
    // NaN and infinity become a centred stick. clampf would pass NaN through, because both of its
    // comparisons are false, and converting NaN to an integer is undefined.
    if (v != v || v > 3.4e38f || v < -3.4e38f) return 0;
    return i16(clampf(v, -1.0f, 1.0f) * 32767.0f);
}

InputSample sample_inputs(const KeySnapshot& keys, u64 now_ms) {
    InputSample s;
    s.xinput = pad_poll(now_ms);
    if (Option<u64> gi = once(g_gameinput, resolve_gameinput)) {
        u8 status = 0;
        s.gameinput = gameinput_read(*gi, status);
        __atomic_store_n(&g_gameinput_status, status, __ATOMIC_RELAXED);
    }
    s.game_pad = game_pad_part();
    // Virtual-key code 1 is the left mouse button, so mouse buttons recorded in the snapshot set
    // keyboard_busy as well.
    for (u32 vk = 1; vk <= 254; vk++)
        if (keys.vk[vk] & KEY_DOWN_BIT) s.keyboard_busy = 1;
    return s;
}

PadState merge_pad_sources(const InputSample& s) {
    PadState out = s.xinput;
    // While a key is down only the XInput part is used, which still carries the buttons shared
    // over the bus.
    if (s.keyboard_busy) return out;
    if (pad_present(s.gameinput)) fold(out, s.gameinput);
    if (pad_present(s.game_pad)) fold(out, s.game_pad);
    return out;
}

#if defined(QUARN_NATIVE)
// Plain writes without the exchange that once uses, so no other thread may be resolving or
// sampling at the time.
void pad_input_forget() {
    g_xinput = Once{0, 0};
    g_gameinput = Once{0, 0};
    g_gameinput_status = 0;
}
#endif

}  // namespace quarn_rt
