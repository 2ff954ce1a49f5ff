/*
 * Puts a mod's app on the in-game phone, with a producer and this code exchanging data through a
 * mapped region. The first phone_tick runs set_up, which writes the app's files and maps the
 * region; later ticks publish status, decide whether the app's picture replaces the stock one,
 * push presses into the input ring and read messages. PhoneState ties the calls together:
 * phone_hold_back acts on the shown and opened flags that phone_tick and phone_toggle leave, and
 * phone_shutdown closes the app, removes the hooks and unmaps the region.
 */
#include "quarn/phone.h"

#include "base/atomic.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "quarn-rt/files.h"
#include "quarn-rt/game_routines.h"
#include "quarn-rt/keys.h"
#include "quarn-rt/log.h"
#include "quarn-rt/pad.h"
#include "quarn-rt/pad_controls.h"
#include "quarn-rt/surface/mapping.h"
#include "quarn-rt/surface/region.h"
#include "quarn-rt/surface/render.h"
#include "quarn/state.h"

namespace quarn {

using namespace quarn_rt;
namespace sf = quarn_rt::surface;

namespace {

// Pad buttons by index (see PadButton).
constexpr PadButton PAD_INDEX_Y = 7;

// The controls the game keeps while the phone app is up.
constexpr u32 PHONE_KEPT_CONTROLS[22] = {
    0xDD833287, 0x4FA6140C, 0x308588E6, 0x156F7119, 0x22A3B800, 0x5B48F938, 0x4D8FB4C1, 0xFDA83190,
    0x8FD015D8, 0xD27782E3, 0x7065027D, 0xB4E465B4, 0xA987235F, 0xD2047988, 0x5B9FD4E2, 0x6E1F639B,
    0xF1E2852C, 0x8A81C00C, 0xDEBD7EF6, 0x16D73E1D, 0x9DF54706, 0x97A8FD98,
};
// Held back whenever the phone is up: the game's own phone controls.
constexpr u32 PHONE_GAME_CONTROLS[2] = {0xFEFAB9B4, 0xCEFD9220};
// Y toggles the app, so the game's phone controls stay off this long after Y was last seen, even
// if the phone leaves the screen meanwhile.
constexpr u64 PHONE_Y_HOLD_MS = 650;
// After a back press the other controls stay free this long, so the game can take the press
// itself.
constexpr u64 PHONE_BACK_HOLD_MS = 500;

struct KeyCode {
    Str key;
    u32 code;
};
// Keys and pad buttons share one set of codes, so the producer cannot tell them apart: E and RB
// both send 7. Tab has no entry because it switches between app and stock phone.
constexpr KeyCode PHONE_KEYS[] = {
    {"Up", 0},       {"Numpad8", 0}, {"Down", 1},  {"Numpad2", 1}, {"Left", 2}, {"Numpad4", 2},
    {"Right", 3},    {"Numpad6", 3}, {"Enter", 4}, {"Numpad5", 4}, {"E", 7},    {"Q", 8},
};
// Indexed by PadButton, with ~0u for no code. A missing entry would be filled with 0, which is Up,
// so a new button needs its value here.
constexpr u32 PHONE_PAD_CODES[quarn_rt::PAD_BUTTON_COUNT] = {
    0, 1, 2, 3, 4, ~0u, ~0u, ~0u, 8, 7, ~0u, ~0u, ~0u, ~0u,  // Up Down Left Right A B X Y LB RB ...
};

u8 key_index(Str name) {
    Option<u8> k = key_by_name(name);
    return k ? *k : 0;
}

// A stamp of 0 means never drawn. One later than now_ms counts as off screen, which also keeps the
// unsigned subtraction from wrapping.
bool on_screen(u64 now_ms) {
    u64 last = atomic_load(&sf::surface_statics().last_draw_ms);
    return last != 0 && now_ms >= last && now_ms - last < PHONE_ON_SCREEN_MS;
}

const sf::RegionView* valid_view() {
    sf::SurfaceStatics& st = sf::surface_statics();
    if (!atomic_load(&st.mapped) || !sf::region_valid(st.view)) return nullptr;
    return &st.view;
}

// Attached: the producer has shown itself (a frame sequence or its producer word) and has not
// gone quiet since.
bool producer_attached(PhoneState& p, u64 now_ms) {
    const sf::RegionView* v = valid_view();
    if (!v) return false;
    u64 seq = v->load64(sf::H_SEQUENCE);
    u64 producer = v->load64(sf::H_PRODUCER);
    if (seq == 0 && producer == 0) return false;
    // The silence clock restarts only when a word changes. If the sequence was last seen to move
    // at 5000, the producer counts as attached until 5000 + PRODUCER_SILENCE_MS, however often the
    // same number is read.
    if (seq != p.seen_sequence || producer != p.seen_producer || p.producer_seen_ms == 0) {
        p.seen_sequence = seq;
        p.seen_producer = producer;
        p.producer_seen_ms = now_ms;
    }
    return now_ms - p.producer_seen_ms < PRODUCER_SILENCE_MS;
}

void take_show_flag(PhoneState& p, u8 show) {
    if (show != PHONE_SHOW_NO_CHANGE) p.shown = show != 0;
}

void log_callback_error(const PhoneState& p, Str what, const Res<>& r) {
    if (r.is_err()) log_args("phone app `{}` {} failed: {}", p.info.id, what, error_text(r.error()));
}

void close_app(FrameworkState& s, PhoneState& p, u64 now_ms) {
    // Cleared before the handler runs, so a failing on_close is logged once and not called again.
    p.opened = false;
    HandlerCtx ctx = handler_ctx(s, now_ms);
    log_callback_error(p, "on_close", p.app->on_close(ctx));
}

WString game_path(Str rel) { return path_join_wide(game_dir(), WString(), rel); }

bool ensure_game_dir(Str rel) {
    WString path = game_path(rel);
    FileAttributes a = file_attributes(path);
    if (a.found && (a.attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
    return ensure_dir(path);
}

void set_up(FrameworkState& s, PhoneState& p, const KeySnapshot& keys, const PadState& pad, u64 now_ms) {
    // Set first, so a failed write or mapping is not retried every tick.
    p.set_up = true;
    ensure_game_dir("surfaces");
    ensure_game_dir("surfaces\\apps");
    String producer = p.info.producer ? *p.info.producer : String("cef");
    Option<String> app_dir, url;
    switch (p.content.kind) {
        case PhoneContentKind::InlinePage:
            // The id becomes a folder name. A refused one leaves app_dir empty, but the
            // description file is still written, without that line.
            if (!phone_app_id_valid(p.info.id)) {
                log_args("quarn::surface: app id `{}` cannot name a folder; its page is not written", p.info.id);
                break;
            }
            ensure_game_dir(format("surfaces\\apps\\{}", p.info.id));
            write_file_atomic(game_path(format("surfaces\\apps\\{}\\index.html", p.info.id)),
                              Bytes(reinterpret_cast<const u8*>(p.content.text.data()), p.content.text.len()));
            app_dir = format("surfaces/apps/{}", p.info.id);
            break;
        case PhoneContentKind::AppFolder: app_dir = p.content.text; break;
        case PhoneContentKind::Url: url = p.content.text; break;
        case PhoneContentKind::Producer: producer = p.content.text; break;
    }
    String toml = active_phone_toml(p.info, producer, app_dir ? Option<Str>(app_dir->str()) : Option<Str>(),
                                    url ? Option<Str>(url->str()) : Option<Str>());
    write_file_atomic(game_path("surfaces\\active_phone.toml"),
                      Bytes(reinterpret_cast<const u8*>(toml.data()), toml.len()));
    p.info.width = p.info.width < 64 ? 64 : p.info.width > 1024 ? 1024 : p.info.width;
    p.info.height = p.info.height < 64 ? 64 : p.info.height > 1024 ? 1024 : p.info.height;
    if (sf::surface_hooks_install()) log_line("quarn::surface: hooked 3D phone render target (UiMovieRtDrawCmd)");
    sf::surface_map_region(p.info.width, p.info.height, now_ms);
    key_tracker_reset(p.keys, keys);
    pad_nav_reset(p.pad, pad);
}

void read_messages(FrameworkState& s, PhoneState& p, u64 now_ms) {
    Vec<u8> bytes;
    // The cap bounds how many messages one tick handles; the rest wait in the ring. One that is
    // not valid UTF-8 is dropped but uses up a pass.
    for (usize n = 0; n < PHONE_MESSAGES_PER_TICK; n++) {
        const sf::RegionView* v = valid_view();
        if (!v) return;
        sf::MessageRead r = sf::message_ring_pop(*v, bytes);
        if (r == sf::MessageRead::Empty) return;
        if (r == sf::MessageRead::Resynced) {
            log_line("quarn::surface: message ring held a length outside the format; pending messages skipped");
            return;
        }
        // `text` views the buffer that the next pop fills again, so a handler that wants it later
        // has to copy it.
        Str text(reinterpret_cast<const char*>(bytes.data()), bytes.len());
        if (!utf8_valid(Bytes(bytes.data(), bytes.len()))) continue;
        u8 show = PHONE_SHOW_NO_CHANGE;
        HandlerCtx ctx = handler_ctx(s, now_ms);
        log_callback_error(p, "on_message", p.app->on_message(ctx, text, show));
        take_show_flag(p, show);
    }
}

}  // namespace

// The id has to work as a single folder name, so separators, the colon, control bytes and the two
// dot names are refused. Bytes from 0x80 up pass.
bool phone_app_id_valid(Str id) {
    if (id.is_empty() || id == Str(".") || id == Str("..")) return false;
    for (char c : id) {
        u8 b = u8(c);
        if (b < 0x20 || b == 0x7F || c == '\\' || c == '/' || c == ':') return false;
    }
    return true;
}

String phone_toml_string(Str s) {
    String out("\"");
    for (char c : s) {
        u8 b = u8(c);
        if (c == '\r') continue;
        if (c == '\n') out.append("\\n");
        else if (c == '"') out.append("\\\"");
        else if (c == '\\') out.append("\\\\");
        else if (c == '\t') out.append("\\t");
        else if (b < 0x20 || b == 0x7F) fmt_append(out, "\\u{:04X}", u64(b));
        else out.push(c);
    }
    out.push('"');
    return out;
}

String active_phone_toml(const PhoneAppDescription& info, Str producer, Option<Str> app_dir, Option<Str> url) {
    String t("# Managed by QUarn phone surface runtime. Read by quarn-play to launch the surface host.\n");
    fmt_append(t, "id = {}\n", phone_toml_string(info.id));
    fmt_append(t, "title = {}\n", phone_toml_string(info.title));
    fmt_append(t, "producer = {}\n", phone_toml_string(producer));
    fmt_append(t, "region = {}\n", phone_toml_string(sf::REGION_FILE_NAME));
    fmt_append(t, "width = {}\n", u64(info.width));
    fmt_append(t, "height = {}\n", u64(info.height));
    if (app_dir) fmt_append(t, "app_dir = {}\n", phone_toml_string(*app_dir));
    if (url) fmt_append(t, "url = {}\n", phone_toml_string(*url));
    return t;
}

// None rather than 0 marks a key without a code, because 0 is Up.
Option<u32> phone_key_code(u8 key) {
    for (const KeyCode& kc : PHONE_KEYS)
        if (key_index(kc.key) == key) return kc.code;
    return {};
}

Option<u32> phone_pad_code(PadButton b) {
    if (b >= PAD_BUTTON_COUNT || PHONE_PAD_CODES[b] == ~0u) return {};
    return PHONE_PAD_CODES[b];
}

void phone_tick(FrameworkState& s, const KeySnapshot& keys, const PadState& pad, u64 now_ms) {
    if (!s.phone) return;
    PhoneState& p = *s.phone;
    if (!p.set_up) {
        set_up(s, p, keys, pad, now_ms);
        return;
    }
    bool screen = on_screen(now_ms);
    bool attached = producer_attached(p, now_ms);
    // Comes before the off-screen return, so the status goes on being written, marked not visible,
    // while the phone is away.
    if (now_ms - p.last_status_ms >= PHONE_STATUS_MS || p.last_status_ms == 0) {
        p.last_status_ms = now_ms;
        if (const sf::RegionView* v = valid_view())
            sf::write_status(*v, {p.info.width, p.info.height, screen && attached && p.shown, now_ms});
    }
    sf::SurfaceStatics& st = sf::surface_statics();
    if (!screen) {
        // Resetting on every off-screen tick keeps presses made elsewhere in the game from being
        // delivered when the phone comes up.
        key_tracker_reset(p.keys, keys);
        pad_nav_reset(p.pad, pad);
        atomic_store(&st.blit_enabled, u32(0));
        if (p.opened) close_app(s, p, now_ms);
        return;
    }
    // Collected even while the stock phone shows, because Tab or Y must be able to bring the app
    // back.
    Vec<Key> key_presses = quarn_rt::key_presses(p.keys, keys, now_ms);
    Vec<PadButton> pad_presses = pad_nav(p.pad, pad, now_ms);
    u8 tab = key_index("Tab");
    bool toggled = false;
    for (Key k : key_presses)
        if (k == tab) toggled = true;
    for (PadButton b : pad_presses)
        if (b == PAD_INDEX_Y) toggled = true;
    if (toggled) {
        // Tab and Y in one tick make one switch. The text is chosen before the flip, so a shown
        // app announces the stock UI.
        if (p.shown) notify(format("Phone: Stock UI (Tab/Y for {})", p.info.title));
        else notify(format("Phone: {} (Tab/Y for Stock)", p.info.title));
        p.shown = !p.shown;
    }
    bool blit = attached && p.shown;
    atomic_store(&st.blit_enabled, u32(blit ? 1 : 0));
    // on_open runs once per opening. `blit` is already settled, so if the handler hides the app,
    // the rest of this tick still runs and the app is closed at the next.
    if (blit && !p.opened) {
        p.opened = true;
        u8 show = PHONE_SHOW_NO_CHANGE;
        HandlerCtx ctx = handler_ctx(s, now_ms);
        log_callback_error(p, "on_open", p.app->on_open(ctx, show));
        take_show_flag(p, show);
    }
    if (p.opened && !blit) {
        close_app(s, p, now_ms);
        return;
    }
    if (!blit) return;
    auto push = [&](u32 code) {
        if (const sf::RegionView* v = valid_view())
            sf::input_ring_push(*v, sf::PhoneInputEvent{sf::INPUT_EVENT_PRESS, 0, code, 0, 0, now_ms});
    };
    for (Key k : key_presses)
        if (Option<u32> c = phone_key_code(k)) push(*c);
    for (PadButton b : pad_presses)
        if (Option<u32> c = phone_pad_code(b)) push(*c);
    read_messages(s, p, now_ms);
    if (now_ms - p.last_tick_ms >= PHONE_ON_TICK_MS || p.last_tick_ms == 0) {
        p.last_tick_ms = now_ms;
        u8 show = PHONE_SHOW_NO_CHANGE;
        HandlerCtx ctx = handler_ctx(s, now_ms);
        log_callback_error(p, "on_tick", p.app->on_tick(ctx, show));
        take_show_flag(p, show);
    }
}

bool phone_hold_back(FrameworkState& s, const KeySnapshot& keys, const PadState& pad, u64 now_ms) {
    if (!s.phone) return false;
    PhoneState& p = *s.phone;
    bool active = on_screen(now_ms);
    // Renewed on each call with Y down: last seen at 3000, it holds the phone controls until 3650.
    if (active && (pad.buttons & PAD_Y)) p.y_hold_until = now_ms + PHONE_Y_HOLD_MS;
    if (!active && now_ms >= p.y_hold_until) return false;
    for (u32 h : PHONE_GAME_CONTROLS) disable_control_action(h);
    // With the stock phone showing, only the two phone controls above are held back; the wider
    // hold below needs the app open.
    if (!active || !p.shown || !p.opened) return false;
    bool back = key_down(keys, key_index("Backspace")) || key_down(keys, key_index("Escape")) ||
                (pad.buttons & PAD_B);
    // Backspace last down at 2000 leaves the controls free until 2500; false tells the caller that
    // the wider hold did not happen.
    if (back) {
        p.back_until = now_ms + PHONE_BACK_HOLD_MS;
        return false;
    }
    if (now_ms < p.back_until) return false;
    for (u32 h : CONTROL_ACTION_HASHES) {
        bool kept = false;
        for (u32 k : PHONE_KEPT_CONTROLS) kept = kept || k == h;
        if (!kept) disable_control_action(h);
    }
    return true;
}

// Only the flag changes here; the next phone_tick opens or closes the app to match and runs its
// handler.
void phone_toggle(FrameworkState& s) {
    if (!s.phone) return;
    PhoneState& p = *s.phone;
    if (p.shown) notify("Phone: Stock UI");
    else notify(format("Phone: {}", p.info.title));
    p.shown = !p.shown;
}

void phone_shutdown(FrameworkState& s, u64 now_ms) {
    if (!s.phone) return;
    PhoneState& p = *s.phone;
    if (p.opened) {
        // Clearing the flag keeps a second shutdown from calling on_close again. The handler runs
        // while the region is still mapped.
        p.opened = false;
        HandlerCtx ctx = handler_ctx(s, now_ms);
        (void)p.app->on_close(ctx);
    }
    if (!p.set_up) return;
    p.set_up = false;
    // The hooks come off first; the reverse order would leave them in place with the region gone.
    sf::surface_hooks_remove();
    sf::surface_unmap_region();
}

}  // namespace quarn
