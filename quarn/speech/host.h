// Drawing every mod's speech lines: which mod draws (the speech host election over the bus's
// `speech_host` exports), when drawing is hidden (paused game, cutscene, menu), the speech movie
// made or taken over from an earlier copy of this library, the frame of labels sent to it each
// tick, the statistics line, and the game's help text when no movie can be had.
#pragma once
#include "base/option.h"
#include "base/result.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/bus.h"
#include "quarn-rt/game_routines.h"
#include "quarn-rt/movie.h"
#include "quarn/game_api.h"
#include "quarn/speech/board.h"
#include "quarn/speech/view.h"

namespace quarn {

inline constexpr u32 SPEECH_SCENE_BASE = 0x51554152;
inline constexpr u32 SPEECH_MOVIE_INDEXES = 256;
inline constexpr u64 SPEECH_ELECTION_MS = 1000;
inline constexpr u64 SPEECH_HIDDEN_CHECK_MS = 250;
inline constexpr u64 SPEECH_PAUSE_MS = 300;
inline constexpr u64 SPEECH_STATS_MS = 10000;

// The settings the drawing reads (a copy of the mod's [speech] settings).
struct SpeechConfig {
    f32 size = 1.0f;
    f32 secs = 0.0f;
    f32 distance = 25.0f;
    u8 mode = 0;
    bool enabled = true;
};

// The game as the drawing sees it. Every reader answers none when the game cannot tell.
struct SpeechGame {
    Option<Vec3> (*camera_position)();
    Option<Vec3> (*camera_rotation)();  // three angles, as rotation_from_euler takes them
    f32 (*camera_fov)();                // degrees
    Option<quarn_rt::ViewSize> (*screen)();
    Option<EntityRef> (*probe_ignore)();  // the player's vehicle, else the player ped
    bool (*ped_live)(PedKey ped);
    Option<Vec3> (*head)(PedKey ped);  // the head bone, else the position 0.7 m up
    Option<EntityRef> (*ped_vehicle)(PedKey ped);
    Res<Option<ProbeHit>> (*probe)(Vec3 from, Vec3 to, Option<EntityRef> ignore);
    quarn_rt::HelpShown (*show_help)(Str text, u64 ms);
    void (*remove_help)(u32 id);
    Option<u32> (*frame_counter)();
    bool (*cutscene)();
};
const SpeechGame& speech_game();

// The speech movie through the UI-movie layer.
struct SpeechMovieOps {
    // Takes over the scene an earlier copy left, or creates the movie.
    Result<quarn_rt::MovieHandle, String> (*acquire)(u16 mod_slot);
    bool (*ready)(const quarn_rt::MovieHandle& h);
    Result<quarn_rt::MovieValue, quarn_rt::MovieCallError> (*frame)(const quarn_rt::MovieHandle& h, Str frame);
    Result<quarn_rt::MovieValue, quarn_rt::MovieCallError> (*get)(const quarn_rt::MovieHandle& h, Str path);
    Result<void, String> (*show)(quarn_rt::MovieHandle& h);
    void (*release)(quarn_rt::MovieHandle& h);  // hidden, and out of the movie registry
};
const SpeechMovieOps& speech_movie_ops();

// "quarn_movie_{slot}_{n}_{hash:08x}" with the FNV-1a hash of the movie's bytes.
String speech_movie_name(u16 mod_slot, u32 n, u32 movie_hash);
u32 speech_scene_id(u16 mod_slot, u32 n);

// This mod draws: not on the bus; or it owns the first live `speech_host` export of the largest
// number (the trimmed text as a decimal u32 with an optional '+', else 0). The owner is this mod
// when the export's slot is this mod's bus slot: two copies of one mod share a name, not a slot.
bool elect_speech_host(bool attached, const Vec<quarn_rt::BusExportInfo>& exports, u64 own_bus_slot);

// The hidden reason of now; updates the pause tracking.
SpeechHidden speech_hidden_check(SpeechDrawing& d, const SpeechGame& g, bool menu, u64 now_ms);
Str speech_hidden_text(SpeechHidden h);

// One label as a frame line: the eleven TAB-separated fields.
String speech_frame_line(const SpeechLabel& l);
String build_speech_frame(const Vec<SpeechLabel>& labels);
// Truncated toward zero, saturating at the i32 range; NaN gives 0.
i32 frame_int(f32 v);

// Sends the frame unless it is the last one sent.
void push_speech_frame(SpeechBoard& board, const SpeechMovieOps& ops, Str frame);

// What the speech phase is told about the tick.
struct SpeechTick {
    SpeechConfig config;
    bool attached = false;
    u64 own_bus_slot = 0;  // this mod's slot on the bus, when attached
    u16 mod_slot = 0;
    bool menu = false;  // the bus holds input, or this mod's menu is open
    // The bus's exports, read only when an election is due.
    Vec<quarn_rt::BusExportInfo> (*exports)(void* ctx) = nullptr;
    void* exports_ctx = nullptr;
};

// The speech phase of one tick: election, board step, drain or draw.
void speech_phase_run(SpeechBoard& board, const SpeechTick& t, const SpeechGame& g, const SpeechMovieOps& ops,
                      u64 now_ms);

// The layout pass: the labels of this tick (bubbles, then subtitles). Lines of gone peds are
// cleared; with no usable movie and a failed one, Bubble and Subtitle lines go to the help text.
Vec<SpeechLabel> speech_layout_pass(SpeechBoard& board, const SpeechConfig& c, const SpeechGame& g,
                                    bool movie_usable, u64 now_ms);

// A `quarn.speech` command from the event pump: lines it takes out lose their help texts; the
// drawing mod logs a say command's outcome (within the shared log limit).
void speech_command(SpeechBoard& board, const SpeechSwitches& sw, Str sender, const Vec<Value>& values, u64 now_ms,
                    const SpeechGame& g);

// Removes the help texts the lines showed.
void remove_line_help(const Vec<ActiveLine>& lines, const SpeechGame& g);

// Unload: every line out (help texts removed), the empty frame, the movie hidden and out of the
// registry.
void speech_unload(SpeechBoard& board, const SpeechGame& g, const SpeechMovieOps& ops);

// True (and counted) while the board's speech log lines stay within SPEECH_LOG_LIMIT.
bool speech_log_allowed(SpeechBoard& board);

// Rust-style quoted text: quotes, backslashes, TAB, LF, CR and other control bytes escaped.
String quoted_text(Str s);

}  // namespace quarn
