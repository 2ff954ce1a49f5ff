// The stand-in game's UI: the movie store, the movie loader and the UI root with its views,
// viewports, scenes and lock; the routines that build movie views, scenes and display nodes; each
// movie's ActionScript 3 value interface; and the movie Advance routine with the UI thread that
// calls it once a frame for every shown movie.
//
// Everything is laid out as the measured build keeps it and reached at the same game offsets:
//   store object       0xAB42F70  first word: the store's method table (game + 0x65689A0);
//                                 the table's entry +0xE8 gives a slot back (store, slot)
//   store base index   0xAB42F78  u32
//   store full marker  0xAB42FC8  u32, 0xFFFFFFFE when full
//   movie loader       0xAB43028  pointer; +0x8 u64 and +0x18 u32 go to the load routine
//   UI root            0x999ABA0  pointer; root +0x1C view count, +0x20 view list, +0xA8 what
//                                 find-scene answers for no scene, +0x13F8 a word for scenes,
//                                 +0x1420 its lock
//   view               +0x1328 viewport (width f32 +0xA0, height f32 +0xA4)
//   movie view         first word its method table (entry 0: destroy (view, 1)); +0xC0 holder,
//                      holder +0x18 the ActionScript 3 interface; +0xD0 u32 state (1 ready)
//   AS3 interface      first word the expected method table game + 0x663E450: +0x188 SetVariable
//                      (iface, path, value, 1), +0x190 GetVariable (iface, result, path), +0x1C8
//                      Invoke (iface, method, result, args, count); each answers a bool
//   value record       48 bytes: 16 x 0xFF, 8 x 0, u32 type (bits 0-5 kind, bit 6 managed),
//                      u32 0, u64 value, u64 0
//
// Every call into the UI side is recorded; Invoke, SetVariable and GetVariable also go, one JSON
// line each, to movie-calls-<scenario>.jsonl in the stand-in's folder (the replay of the menu
// movie in a real player reads it). Invoke answers false for a method the loaded movie's own
// ActionScript bytecode does not name.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace standin {

constexpr uint64_t MOVIE_ADVANCE = 0x530D870;
constexpr uint64_t MOVIE_STORE = 0xAB42F70;
constexpr uint64_t UI_ROOT_GLOBAL = 0x999ABA0;
constexpr uint64_t MOVIE_LOADER_GLOBAL = 0xAB43028;
constexpr uint64_t STORE_FULL_MARKER = 0xAB42FC8;

// Sets the whole UI up: store, loader, a UI root with one 1920x1080 view, every routine placed,
// the Advance routine planted with its prologue (or, chained, with another party's jump in
// front of it), and the UI thread started. Call once, before the DLL starts.
struct UiOptions {
    bool chained = false;  // another hook's 5-byte jump already sits at the Advance routine
    bool root = true;      // the UI root pointer is set
    bool loader = true;
};
void ui_setup(const UiOptions& options = {});

// Failures a scenario can ask for.
struct UiFaults {
    bool load_fails = false;        // the load routine answers null
    bool no_store_entry = false;    // the store gives no entry for the slot
    bool add_scene_refused = false; // the root refuses the scene
    uint64_t alloc_fails_size = 0;  // the game allocator answers null for this size
    bool views_not_ready = false;   // new movie views keep state 0
    std::string missing_function;   // a name the movie's code is taken not to have ("quarn_set")
};
UiFaults& ui_faults();

// The Advance routine's bytes as the stand-in game planted them (18 bytes of its prologue).
std::vector<uint8_t> advance_bytes_now();
const std::vector<uint8_t>& advance_prologue();
bool advance_is_original();  // the 18 planted bytes are all there
// Calls that reached the routine's own body / the other party's hook (chained layout).
uint64_t advance_body_calls();
uint64_t other_hook_calls();
// Advance calls whose argument registers (rcx, rdx, r8, r9, xmm0-3) reached the body as the UI
// thread passed them.
uint64_t advance_intact_calls();
// Advance calls for a movie view that was already destroyed (or never built).
uint64_t advance_on_dead_views();

// The UI thread: one frame is one pass over every shown movie (the game's own HUD movie first,
// always shown), each given one Advance call under the UI root's lock. It runs freely, about a
// frame a millisecond.
uint64_t ui_frames_run();
// Waits until `n` more UI frames have run.
bool ui_wait_frames(uint64_t n, uint32_t ms = 10000);
void ui_pause(bool paused);

// What a movie's ActionScript side received.
struct MovieCall {
    uint64_t frame;
    std::string movie;
    std::string call;    // invoke, set, get
    std::string name;    // method or path
    std::string args;    // the JSON array (invoke) or value (set)
    bool ok;
    uint32_t thread;
};
std::vector<MovieCall> movie_calls();
void clear_movie_calls();
// The arguments (JSON) of the last invoke of `method` a movie took, once the UI thread has drawn
// three more frames; empty when there was none.
std::string last_movie_invoke(const std::string& method);
// What GetVariable answers for `path` (a string) from now on; unknown paths fail.
void set_movie_variable(const std::string& path, const std::string& value);

// The game's objects now.
struct UiCounts {
    uint32_t store_slots_used;
    uint32_t slots_given_back;
    uint32_t views_live;       // constructed, not yet destroyed (the game's own HUD not counted)
    uint32_t scenes;           // on the root
    uint32_t nodes_shown;
    uint32_t nodes_live;
    uint32_t loads;
    uint32_t root_lock_held;   // the root's lock is held right now
    uint32_t managed_released;
};
UiCounts ui_counts();
// Scene ids on the root, in order.
std::vector<uint32_t> ui_scene_ids();
// Names given to the loader, in order.
std::vector<std::string> ui_loaded_names();

}  // namespace standin
