// The speech drawing's view of the game and of the speech movie: the camera's script functions,
// the UI view, the player, the speaking peds' heads, line-of-sight probes, the help text, the
// frame counter, the cutscene checks and the movie made or taken over through the UI-movie layer.
#include "base/atomic.h"
#include "quarn-rt/game/entities.h"
#include "quarn-rt/game_build.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/host.h"
#include "quarn-rt/movie_detour.h"
#include "quarn-rt/movie_game.h"
#include "quarn-rt/natives.h"
#include "quarn-rt/pools.h"
#include "quarn-rt/ui_assets.h"
#include "quarn/speech/host.h"

namespace quarn {

using namespace quarn_rt;

namespace {

// Script functions and globals of the measured build.
constexpr u64 CAMERA_POSITION = 0x3CD2F10;
constexpr u64 CAMERA_ROTATION = 0x3CD3090;
constexpr u64 CAMERA_ROTATION_ORDER = 2;
constexpr u64 CAMERA_FOV = 0x3CD2FD0;
constexpr u64 FRAME_COUNTER = 0x3E85810;
constexpr u64 CUTSCENE_OBJECTS[3] = {0x98C14B0, 0x98C14B8, 0x98C14C0};
constexpr u64 CUTSCENE_DONE = 0x25E;   // u8: 0 while it plays
constexpr u64 CUTSCENE_STATE = 0x258;  // u32: 3 when it has ended
constexpr u64 OBJECT_TABLE = 0xA9ECAC8;
constexpr u64 OBJECT_TABLE_LOCK_WORD = 0x8003018;
constexpr u64 OBJECT_TABLE_LOCK_TAKE = 0x347FD0;
constexpr u64 OBJECT_TABLE_LOCK_RELEASE = 0x2C59F0;
constexpr u64 TABLE_GROUP_COUNT = 0x8;  // u32
constexpr u64 TABLE_GROUPS = 0x10;      // pointer
// Limits a walk to 64 * 16 = 1024 slots, whatever count is read from memory.
constexpr u32 TABLE_GROUPS_MAX = 64;
constexpr u64 GROUP_SIZE = 272;         // 16 control bytes, 16 slots of 16 bytes
constexpr u64 SLOT_ENTRY = 8;
constexpr u64 ENTRY_OBJECT = 8;
constexpr u64 OBJECT_FLAGS = 0x158;
// Either bit is enough for cutscene_entry.
constexpr u8 FLAGS_PLAYING = 0x04 | 0x40;
constexpr u64 ENTRY_KIND = 0x43C;
constexpr f32 HEAD_ABOVE_POSITION = 0.7f;

// Filters out null, misaligned and out-of-range values before they are followed. Passing does not
// prove that the memory can be read, so the reads themselves still report failure.
bool plausible8(u64 p) { return p >= USER_RANGE_START && p < USER_RANGE_END && p % 8 == 0; }
// Takes the low 32 bits as the float's bit pattern, without numeric conversion.
f32 word_f32(u64 w) { return __builtin_bit_cast(f32, u32(w)); }

// A script function with n argument words; the result words it wrote.
void script_call(u64 offset, const u64* args, u32 n, u64 (&results)[NATIVE_RESULT_WORDS]) {
    // Unused argument words are zero. n must not exceed NATIVE_MAX_ARGS, because the copy loop
    // does not check it.
    u64 words[NATIVE_MAX_ARGS] = {};
    for (u32 i = 0; i < n; i++) words[i] = args[i];
    // Cleared first, so a result word the function leaves unwritten reads as 0.
    for (u64& r : results) r = 0;
    NativeCallCtx ctx{words, results, n, 1};
    // This jumps straight to an address in the game, so each caller checks game_offsets_usable()
    // first; the offsets fit only the measured build.
    reinterpret_cast<NativeFn>(uptr(game_base() + offset))(&ctx);
}

// A vector result: x, y and z each in the low half of one result word.
Option<Vec3> script_vector(u64 offset, const u64* args, u32 n) {
    if (!game_offsets_usable()) return None;
    u64 r[NATIVE_RESULT_WORDS];
    script_call(offset, args, n, r);
    return Vec3{word_f32(r[0]), word_f32(r[1]), word_f32(r[2])};
}

Option<Vec3> camera_position() { return script_vector(CAMERA_POSITION, nullptr, 0); }
Option<Vec3> camera_rotation() {
    u64 order = CAMERA_ROTATION_ORDER;
    return script_vector(CAMERA_ROTATION, &order, 1);
}
f32 camera_fov() {
    // NaN stands for an unknown field of view, since the return type has no empty state.
    if (!game_offsets_usable()) return __builtin_nanf("");
    u64 r[NATIVE_RESULT_WORDS];
    script_call(CAMERA_FOV, nullptr, 0, r);
    return word_f32(r[0]);
}

Option<ViewSize> screen() {
    u64 root = movie_ui_root();
    if (!root) return None;
    return ui_view_size(root);
}

Option<EntityRef> player_ped() {
    if (!game_offsets_usable()) return None;
    Option<u64> p = read_u64(game_base() + game::LOCAL_PED);
    // A failed read and a null pointer both mean there is no player ped at the moment.
    if (!p || !*p) return None;
    return entity_ref(PoolKind::Peds, *p);
}

// Picks what a sight probe should pass through: the vehicle the player is in, otherwise the
// player. A failed vehicle lookup also falls back to the player.
Option<EntityRef> probe_ignore() {
    Option<EntityRef> player = player_ped();
    if (!player) return None;
    Res<Option<EntityRef>> v = vehicle_of_ped(player->address, player->handle);
    if (v.is_ok() && v.value()) return *v.value();
    return player;
}

bool ped_live(PedKey ped) {
    if (!game_offsets_usable()) return false;
    PoolAnswer a = pool_handle_of(PoolKind::Peds, ped.address);
    // The address alone is not enough, since another ped may come to occupy it; the handle tells
    // the two apart.
    return a.live && a.handle == ped.handle;
}

// Without a readable head bone, the point 0.7 above the entity's position serves instead. None is
// returned only when the position fails too.
Option<Vec3> head(PedKey ped) {
    Res<Vec3> h = head_bone_position(EntityRef{ped.address, ped.handle, PoolKind::Peds});
    if (h.is_ok()) return h.value();
    Res<Vec3> p = entity_position(ped.address, ped.handle);
    if (p.is_err()) return None;
    return Vec3{p.value().x, p.value().y, p.value().z + HEAD_ABOVE_POSITION};
}

Option<EntityRef> ped_vehicle(PedKey ped) {
    Res<Option<EntityRef>> v = vehicle_of_ped(ped.address, ped.handle);
    if (v.is_err()) return None;
    return v.value();
}

Res<Option<ProbeHit>> probe(Vec3 from, Vec3 to, Option<EntityRef> ignore) { return line_probe(from, to, ignore); }

HelpShown show_help(Str text, u64 ms) { return show_help_text(text, ms); }
void remove_help(u32 id) { remove_help_text(id); }

Option<u32> frame_counter() {
    if (!game_offsets_usable()) return None;
    u64 r[NATIVE_RESULT_WORDS];
    script_call(FRAME_COUNTER, nullptr, 0, r);
    return u32(r[0]);
}

// The object table's lock, held for the guard's life whatever path the walk leaves by.
struct TableLock {
    // Initialised before the constructor body runs, so taking and releasing use the same address.
    u64 word = game_base() + OBJECT_TABLE_LOCK_WORD;
    TableLock() { call_game_routine(OBJECT_TABLE_LOCK_TAKE, word); }
    ~TableLock() { call_game_routine(OBJECT_TABLE_LOCK_RELEASE, word); }
};

bool cutscene_entry(u64 entry) {
    if (!plausible8(entry)) return false;
    u8 flags = 0;
    Option<u64> object = read_u64(entry + ENTRY_OBJECT);
    // An unreadable object leaves the flags at 0, which counts as not playing.
    if (object && plausible8(*object)) flags = read_u8(*object + OBJECT_FLAGS).value_or(0);
    if (!(flags & FLAGS_PLAYING)) return false;
    Option<u32> kind = read_u32(entry + ENTRY_KIND);
    // Only kinds 6, 7 and 8 count as cutscenes.
    return kind && *kind >= 6 && *kind <= 8;
}

bool table_cutscene(u64 table) {
    // Taken before the count and the group pointer are read, so both describe the same state of
    // the table. Each return below releases it.
    TableLock lock;
    Option<u32> count = read_u32(table + TABLE_GROUP_COUNT);
    Option<u64> groups = read_u64(table + TABLE_GROUPS);
    if (!count || !groups || !plausible8(*groups)) return false;
    u32 n = *count < TABLE_GROUPS_MAX ? *count : TABLE_GROUPS_MAX;
    for (u32 g = 0; g < n; g++) {
        u64 group = *groups + u64(g) * GROUP_SIZE;
        u8 control[16];
        // A group that can't be read ends the whole search with no cutscene found.
        if (!read_bytes(group, control, 16)) return false;
        for (u32 i = 0; i < 16; i++) {
            // A control byte with its top bit set marks a slot without an entry.
            if (control[i] & 0x80) continue;
            // Slots follow the 16 control bytes. Slot 3 of group 2 has its entry pointer at 2 *
            // 272 + 16 + 3 * 16 + 8 = 616 bytes from the first group.
            Option<u64> entry = read_u64(group + 16 + u64(i) * 16 + SLOT_ENTRY);
            if (entry && cutscene_entry(*entry)) return true;
        }
    }
    return false;
}

bool cutscene() {
    if (!game_offsets_usable()) return false;
    // The three fixed objects are tried first because they need no lock; the table is walked only
    // when none of them is playing.
    for (u64 at : CUTSCENE_OBJECTS) {
        Option<u64> o = read_u64(game_base() + at);
        if (!o || !plausible8(*o)) continue;
        Option<u8> done = read_u8(*o + CUTSCENE_DONE);
        Option<u32> state = read_u32(*o + CUTSCENE_STATE);
        // Both fields must be readable, so a half-read object never counts as a running cutscene.
        if (done && state && *done == 0 && *state != 3) return true;
    }
    Option<u64> table = read_u64(game_base() + OBJECT_TABLE);
    if (!table || !plausible8(*table)) return false;
    return table_cutscene(*table);
}

// The functions are matched to the fields of SpeechGame by position, so their order here must
// follow the struct.
constinit const SpeechGame g_game{camera_position, camera_rotation, camera_fov, screen,       probe_ignore,
                                  ped_live,        head,            ped_vehicle, probe,       show_help,
                                  remove_help,     frame_counter,   cutscene};

// ---- the movie ----

// Indexes this copy has claimed, and the counter that hands out new ones.
constinit u64 g_claimed[SPEECH_MOVIE_INDEXES / 64] = {};
// Only goes up, so concurrent callers never get the same index for a new movie.
constinit u32 g_movie_counter = 0;

// One bit per index: index 70 is bit 6 of word 1.
bool claimed(u32 n) { return (__atomic_load_n(&g_claimed[n / 64], __ATOMIC_ACQUIRE) >> (n % 64)) & 1; }
void claim(u32 n) { __atomic_fetch_or(&g_claimed[n / 64], u64(1) << (n % 64), __ATOMIC_ACQ_REL); }

// The hash feeds the movie's name, tying the name to the content of the file.
u32 movie_hash() {
    Span<const u8> b = speech_movie_bytes();
    return fnv1a32(Str(reinterpret_cast<const char*>(b.ptr), b.len));
}

// Takes over a movie already present under an unclaimed index if there is one, and creates a new
// one otherwise.
Result<MovieHandle, String> acquire(u16 slot) {
    u64 root = movie_ui_root();
    if (!root) return err(String("the game's UI isn't up yet"));
    u32 hash = movie_hash();
    Vec<u32> ids, ns;
    Vec<String> names;
    for (u32 n = 0; n < SPEECH_MOVIE_INDEXES; n++) {
        // Claimed indexes are left out so that this copy does not take over a movie it already
        // holds.
        if (claimed(n)) continue;
        ids.push(speech_scene_id(slot, n));
        names.push(speech_movie_name(slot, n, hash));
        ns.push(n);
    }
    u64 view = 0;
    if (Option<usize> i = movie_find_left(root, ids.span(), names.span(), view)) {
        // Positions in the lists differ from indexes once some are skipped: with index 0 claimed,
        // position 0 stands for index 1. `ns` maps back.
        claim(ns[*i]);
        return movie_adopt(view, root, ids[*i]);
    }
    for (;;) {
        u32 n = __atomic_fetch_add(&g_movie_counter, 1, __ATOMIC_ACQ_REL);
        if (n >= SPEECH_MOVIE_INDEXES) return err(String("too many movies"));
        u32 id = speech_scene_id(slot, n);
        // The index is used up but not claimed, so a later call can still take that scene over.
        if (movie_scene_exists(root, id)) continue;
        Span<const u8> bytes = speech_movie_bytes();
        Result<MovieHandle, String> made = movie_create(CSpan<u8>(bytes.ptr, bytes.len), speech_movie_name(slot, n, hash), id);
        // Claimed even when creation failed, so this index is not searched or tried again.
        claim(n);
        return made;
    }
}

// Both the handle's own state and the word read from the movie must be 1.
bool ready(const MovieHandle& h) { return h.state == 1 && movie_state_word(h.movie) == 1; }
Result<MovieValue, MovieCallError> frame(const MovieHandle& h, Str text) { return invoke_speech_frame(h.movie, h.ui_root, text); }
Result<MovieValue, MovieCallError> get(const MovieHandle& h, Str path) { return movie_get_variable(h.movie, h.ui_root, path); }
Result<void, String> show(MovieHandle& h) { return movie_show(h); }
void release(MovieHandle& h) {
    // The movie is hidden before it is unregistered. Its index stays claimed, so a later acquire
    // uses another one.
    movie_hide(h);
    movie_unregister(h.movie);
}

constinit const SpeechMovieOps g_ops{acquire, ready, frame, get, show, release};

}  // namespace

const SpeechGame& speech_game() { return g_game; }
const SpeechMovieOps& speech_movie_ops() { return g_ops; }

}  // namespace quarn
