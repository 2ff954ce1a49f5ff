// A mod's phone app and the phone surface that shows it: a separate producer process draws the
// app into a shared region, and the game's 3D phone screen shows the producer's frames. On the
// tick's thread: set-up once, the status words, key and pad presses forwarded while the phone is
// on screen, the producer's messages and the app's callbacks. The render-thread half lives in
// quarn-rt/surface.
#pragma once
#include "base/box.h"
#include "base/option.h"
#include "base/str.h"
#include "base/vec.h"
#include "quarn-rt/key_state.h"
#include "quarn-rt/key_tracker.h"
#include "quarn-rt/pad_input.h"
#include "quarn-rt/pad_nav.h"
#include "quarn/error.h"
#include "quarn/value.h"

namespace quarn {

using namespace base;

struct PhoneAppDescription {
    String id;
    String title;
    Option<String> producer;
    u32 width = 0;
    u32 height = 0;
};

enum class PhoneContentKind : u8 { InlinePage = 0, AppFolder = 1, Url = 2, Producer = 3 };
struct PhoneContent {
    PhoneContentKind kind = PhoneContentKind::InlinePage;
    String text;
};

// What the app may answer through its show flag: leave the choice, show the stock phone, show
// the app.
inline constexpr u8 PHONE_SHOW_NO_CHANGE = 2;

class PhoneApp {
public:
    virtual ~PhoneApp() = default;
    virtual PhoneAppDescription info() = 0;
    virtual PhoneContent content() = 0;
    virtual Res<> on_open(const HandlerCtx& ctx, u8& show) = 0;
    virtual Res<> on_message(const HandlerCtx& ctx, Str text, u8& show) = 0;
    virtual Res<> on_tick(const HandlerCtx& ctx, u8& show) = 0;
    virtual Res<> on_close(const HandlerCtx& ctx) = 0;
};
using PhoneAppFactory = Box<PhoneApp> (*)();

struct PhoneState {
    Box<PhoneApp> app;
    PhoneAppDescription info;
    PhoneContent content;
    usize toggle_action = ~usize(0);
    quarn_rt::KeyTracker keys;
    quarn_rt::PadNavState pad;
    u64 last_status_ms = 0;
    u64 last_tick_ms = 0;
    bool set_up = false;
    bool shown = true;
    bool opened = false;
    // The producer counts as gone when neither its frame sequence nor its producer word changed
    // for PRODUCER_SILENCE_MS.
    u64 seen_sequence = 0;
    u64 seen_producer = 0;
    u64 producer_seen_ms = 0;
    // Hold-back of the game's controls while the phone is up.
    u64 y_hold_until = 0;
    u64 back_until = 0;
};

inline constexpr u64 PRODUCER_SILENCE_MS = 5000;
inline constexpr u64 PHONE_ON_SCREEN_MS = 250;
inline constexpr u64 PHONE_STATUS_MS = 150;
inline constexpr u64 PHONE_ON_TICK_MS = 250;
inline constexpr usize PHONE_MESSAGES_PER_TICK = 16;

// An app id names a folder under surfaces\apps: not empty, no path separators, no drive colon,
// no control characters, and neither "." nor "..".
bool phone_app_id_valid(Str id);

// A TOML basic string: quotes, backslashes and control characters escaped, carriage returns
// dropped.
String phone_toml_string(Str s);
// The text of surfaces\active_phone.toml.
String active_phone_toml(const PhoneAppDescription& info, Str producer, Option<Str> app_dir, Option<Str> url);

// The phone code for a forwarded key or pad button; none for presses that are not forwarded.
Option<u32> phone_key_code(u8 key);
Option<u32> phone_pad_code(quarn_rt::PadButton b);

struct FrameworkState;

// Each tick: set-up on the first tick, then status, input, callbacks and messages.
void phone_tick(FrameworkState& s, const quarn_rt::KeySnapshot& keys, const quarn_rt::PadState& pad, u64 now_ms);
// Holds the game's controls back for the phone (with no menu hold-off in the future); answers
// whether the pad-chord host's hold-back is to be skipped this tick.
bool phone_hold_back(FrameworkState& s, const quarn_rt::KeySnapshot& keys, const quarn_rt::PadState& pad, u64 now_ms);
// The app's toggle action: flips the shown flag with its notice.
void phone_toggle(FrameworkState& s);
// Unload: closes the app and takes the surface down.
void phone_shutdown(FrameworkState& s, u64 now_ms);

}  // namespace quarn
