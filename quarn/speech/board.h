// The speech board: per speaking ped one active line and a short queue, fed by `quarn.speech`
// bus events, with the rules that keep the chatter readable (no repeats, no two ambient lines at
// once, a pause between lines, caps on speakers and queue length).
#pragma once
#include "base/option.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/movie.h"
#include "quarn/value.h"

namespace quarn {

using namespace base;

inline constexpr usize SPEECH_QUEUE_LIMIT = 4;
inline constexpr u64 SPEECH_GAP_MS = 350;
inline constexpr u64 SPEECH_TALKED_LATELY_MS = 25000;
inline constexpr u64 SPEECH_CLEAR_TALKED_LATELY_MS = 5000;
inline constexpr u64 SPEECH_AMBIENT_SPACING_MS = 3000;
inline constexpr u64 SPEECH_REPEAT_MEMORY_MS = 6000;
inline constexpr usize SPEECH_SPEAKER_LIMIT = 48;
inline constexpr u32 SPEECH_LOG_LIMIT = 60;

struct PedKey {
    u64 address = 0;
    u32 handle = 0;
    bool operator==(const PedKey& o) const { return address == o.address && handle == o.handle; }
};

struct BoardLine {
    String text;
    String speaker;
    String sender;
    PedKey ped;
    Option<u32> icon;
    u32 colour = 0;
    f32 size = 1;
    f32 seconds = 0;
    u8 placement = 0;  // 0 automatic, 1 bubble, 2 subtitle
    u8 klass = 0;      // 0 ambient .. 3
};

enum class SightState : u8 { Unknown, InSight, Covered };

struct ActiveLine {
    BoardLine line;
    bool help_shown = false;
    u32 help_id = 0;
    u64 start_ms = 0;
    u64 end_ms = 0;
    // Drawing state, all unknown when the line starts.
    Option<u64> last_probe_ms;
    f32 fade = 0;
    SightState sight = SightState::Unknown;
    u8 route = 0;
    u8 misses = 0;
};

struct RecentHash {
    u32 hash;
    u64 expiry_ms;
};

struct Speaker {
    Vec<BoardLine> queue;  // highest class first, first come first within a class
    Vec<RecentHash> recent;
    Option<ActiveLine> active;
    PedKey ped;
    u64 next_allowed_ms = 0;
    u64 talked_lately_ms = 0;
};

// Bubble steps of the layout pass that drew nothing, by reason; the statistics line reports and
// resets them.
struct SpeechStats {
    u32 off_screen = 0, covered = 0, far = 0, fading = 0;
};

enum class SpeechHidden : u8 { None, Paused, Cutscene, Menu };

// What the drawing mod keeps between ticks: the election, the movie and the frames sent to it,
// the hidden check and the statistics.
struct SpeechDrawing {
    bool host = false;
    Option<u64> last_election_ms;
    Option<quarn_rt::MovieHandle> movie;
    bool movie_failed = false;       // from then on lines go to the game's help text
    bool movie_shown = false;
    bool frame_error_logged = false;
    String last_frame;
    u64 next_hidden_check_ms = 0;
    SpeechHidden hidden = SpeechHidden::None;
    bool counter_seen = false;
    u32 last_counter = 0;
    u64 counter_changed_ms = 0;
    u64 next_stats_ms = 0;
    SpeechStats stats;
};

struct SpeechBoard {
    Option<u64> last_ambient_ms;
    Vec<Speaker> speakers;
    f32 min_seconds = 0;
    Option<u64> previous_step_ms;
    u64 step_elapsed_ms = 0;  // time since the previous board step, for the fades
    u32 log_count = 0;
    SpeechDrawing drawing;
};

enum class DropReason : u8 { AmbientOff, AmbientSpacing, TooManySpeakers, JustSaid, TalkedLately, QueueFull };
enum class LineOutcomeKind : u8 { Started, Queued, Interrupted, Dropped };
struct LineOutcome {
    LineOutcomeKind kind;
    DropReason reason = DropReason::AmbientOff;  // when dropped
    bool operator==(const LineOutcome& o) const {
        return kind == o.kind && (kind != LineOutcomeKind::Dropped || reason == o.reason);
    }
};
Str drop_reason_text(DropReason r);
Str line_outcome_name(LineOutcomeKind k);
// The log line of a say command's outcome: "speech: line from {sender} on ped {address:#x}/{handle}:
// {outcome}", a drop as Dropped("reason").
String line_outcome_log(Str sender, PedKey ped, LineOutcome outcome);

struct SpeechSwitches {
    bool enabled = true;
    bool ambient = true;
};

u32 fnv1a32(Str text);

// A say command's line, read from an event payload; none for a command that breaks the format.
Option<BoardLine> read_say_command(const Vec<Value>& values, Str sender);

// The outcome of a say command (none for other verbs and for ignored commands). Lines taken out
// of the board (clears, interrupts) are appended to `taken` so the caller removes their help
// texts.
Option<LineOutcome> dispatch_speech_command(SpeechBoard& board, const SpeechSwitches& sw, Str sender,
                                            const Vec<Value>& values, u64 now_ms, Vec<ActiveLine>& taken);

LineOutcome admit_line(SpeechBoard& board, const SpeechSwitches& sw, BoardLine line, u64 now_ms,
                       Vec<ActiveLine>& taken);

// Milliseconds a line is shown: its own seconds or the automatic ones, at least the board's
// minimum, within 0.5..30 s.
u64 line_duration_ms(Str text, f32 seconds, f32 min_seconds);

// Makes the line the speaker's active line (a previous one is dropped).
void start_line(SpeechBoard& board, usize speaker, BoardLine line, u64 now_ms);

// The "clear" operation.
Option<ActiveLine> take_speaker_line(SpeechBoard& board, PedKey ped, u64 now_ms);

// Every active line, with every speaker removed.
Vec<ActiveLine> drain_speech_board(SpeechBoard& board);

// The per-tick step: ends lines whose time is up, starts queued lines, removes idle speakers.
// Finished lines are appended to `finished`.
void speech_board_step(SpeechBoard& board, f32 min_seconds, u64 now_ms, Vec<ActiveLine>& finished);

}  // namespace quarn
