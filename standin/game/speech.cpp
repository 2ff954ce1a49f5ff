/*
 * Plays the game's part in speech drawing: camera, frame counter, shape tests, ped skeletons,
 * cutscene state and help texts. speech_game_setup creates the shared State behind g, places the
 * handlers and plants the tables, so it has to run before the rest. Scenario setters change State
 * under its lock and handlers read it under the same lock, while cutscene flags and ped positions
 * are written straight into planted memory. Counters and the help list let a scenario check
 * afterwards what was called.
 */
#include "game/speech.h"

#include <windows.h>

#include <atomic>
#include <cstring>

#include "game/game.h"
#include "game/world.h"

namespace standin {

namespace {

constexpr uint64_t CAMERA_POSITION = 0x3CD2F10, CAMERA_ROTATION = 0x3CD3090, CAMERA_FOV = 0x3CD2FD0;
constexpr uint64_t FRAME_COUNTER = 0x3E85810;
constexpr uint64_t SHAPE_TEST_START = 0x4462E00, SHAPE_TEST_RESULT = 0x445F390;
constexpr uint64_t PED_SKELETON = 0x4E258A0, BONE_INDEX = 0x746E0;
constexpr uint32_t HEAD_BONE_TAG = 0x34C53E77;
constexpr uint64_t CUTSCENE_OBJECT = 0x98C14B0;
constexpr uint64_t OBJECT_TABLE = 0xA9ECAC8, TABLE_LOCK_WORD = 0x8003018;
constexpr uint64_t TABLE_LOCK_TAKE = 0x347FD0, TABLE_LOCK_RELEASE = 0x2C59F0;
constexpr uint64_t HELP_QUEUE = 0xAB7ECA0, HELP_FILL = 0x2A91B50, HELP_ADD = 0x1419460, HELP_REMOVE = 0x116F130;
constexpr uint32_t PED_ITEM_SIZE = 0x200, PED_COUNT = 8;

struct ScriptCall {
    uint64_t* args;
    uint64_t* results;
    uint32_t arg_count;
    uint32_t result_count;
};

uint64_t alloc_zeroed(size_t n) {
    return reinterpret_cast<uint64_t>(VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

uint64_t f32_word(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

// The state's lock (the stand-in's toolchain has no std::mutex).
struct Lock {
    SRWLOCK lock = SRWLOCK_INIT;
};
// Holds the lock for one scope. An SRWLOCK cannot be taken twice by the same thread, so code under
// a Guard must not call a function that makes its own.
struct Guard {
    SRWLOCK* l;
    explicit Guard(Lock& k) : l(&k.lock) { AcquireSRWLockExclusive(l); }
    ~Guard() { ReleaseSRWLockExclusive(l); }
};

struct State {
    Lock m;
    Point cam{0, 0, 0}, rot{0, 0, 0};
    float fov = 50;
    bool paused = false;
    uint32_t counter = 1000;
    bool wall = false;
    uint64_t probes = 0;
    PlantedPool peds;
    // Indexed by pool slot; 0 stands for a ped without a skeleton.
    uint64_t skeletons[PED_COUNT] = {};
    uint64_t cutscene_object = 0, table = 0, group = 0, entry = 0, entry_object = 0;
    // Atomic because lock_take and lock_release count without taking the State lock.
    std::atomic<uint64_t> locks{0}, unlocks{0};
    uint64_t help_queue = 0;
    std::vector<HelpText> help;
    std::string pending_text;
    uint64_t pending_ms = 0;
};
State* g = nullptr;

// Takes no lock itself; the callers already hold it.
void put_vector(ScriptCall* c, Point p) {
    c->results[0] = f32_word(p.x);
    c->results[1] = f32_word(p.y);
    c->results[2] = f32_word(p.z);
}

void camera_position(ScriptCall* c) {
    Guard l(g->m);
    put_vector(c, g->cam);
}
void camera_rotation(ScriptCall* c) {
    Guard l(g->m);
    if (c->arg_count == 1 && c->args[0] == 2) put_vector(c, g->rot);
}
void camera_fov(ScriptCall* c) {
    Guard l(g->m);
    c->results[0] = f32_word(g->fov);
}
void frame_counter(ScriptCall* c) {
    Guard l(g->m);
    // The counter moves before it is read, so the first running call answers 1001. While paused,
    // repeated calls give the same number.
    if (!g->paused) g->counter++;
    c->results[0] = g->counter;
}

void shape_test_start(ScriptCall* c) {
    Guard l(g->m);
    if (c->arg_count != 8) return;
    // The running count doubles as the test id, so the first id is 1 and shape_test_result can
    // refuse 0.
    g->probes++;
    c->results[0] = g->probes;
}
void shape_test_result(ScriptCall* c) {
    Guard l(g->m);
    if (c->arg_count != 6 || c->args[0] == 0) return;
    // The hit follows the wall setting at the time of this call, not at the start of the test, and
    // the id is not matched to a particular start. The position is written only on a hit, so
    // without a wall the caller's buffer keeps its content.
    uint32_t hit = g->wall ? 1 : 0;
    std::memcpy(reinterpret_cast<void*>(c->args[1]), &hit, 4);
    if (g->wall) {
        // One metre in front of the camera, along its view (+y for rotation 0, 0, 0).
        float p[3] = {g->cam.x, g->cam.y + 1, g->cam.z};
        std::memcpy(reinterpret_cast<void*>(c->args[2]), p, 12);
    }
    c->results[0] = 2;
}

uint64_t ped_skeleton(uint64_t ped) {
    Guard l(g->m);
    for (uint32_t i = 0; i < PED_COUNT; i++)
        if (g->peds.item(i) == ped) return g->skeletons[i];
    return 0;
}
uint64_t bone_index(uint64_t skeleton, uint64_t tag, int32_t* index) {
    // The head is the one bone known here. For another tag, or no skeleton, the index is left
    // untouched and the answer is 0.
    if (uint32_t(tag) != HEAD_BONE_TAG || skeleton == 0) return 0;
    *index = 0;
    return 1;
}

// Counts and does not block. Takes and releases of other lock words pass uncounted.
void lock_take(uint64_t word) {
    if (word == game_addr(TABLE_LOCK_WORD)) g->locks++;
}
void lock_release(uint64_t word) {
    if (word == game_addr(TABLE_LOCK_WORD)) g->unlocks++;
}

uint64_t help_fill(uint8_t*, uint64_t kind, uint64_t ms, const char* text, uint64_t, uint64_t) {
    Guard l(g->m);
    // The text waits in State, and the caller's record buffer is not written. help_add picks up
    // whatever was filled last, so each fill must be followed by its add before the next fill.
    g->pending_text = text ? text : "";
    g->pending_ms = ms;
    return 0;
}
uint64_t help_add(uint64_t queue, uint8_t*, uint64_t) {
    Guard l(g->m);
    if (queue != g->help_queue) return 0;
    // Ids are list positions plus one. Removed texts are marked and stay in the list, so an id
    // keeps pointing at its text and is not given out twice.
    uint32_t id = uint32_t(g->help.size() + 1);
    g->help.push_back(HelpText{g->pending_text, g->pending_ms, id, false});
    return id;
}
uint64_t help_remove(uint64_t queue, uint64_t id, uint64_t) {
    Guard l(g->m);
    if (queue == g->help_queue && id >= 1 && id <= g->help.size()) g->help[id - 1].removed = true;
    return 0;
}

}  // namespace

void speech_game_setup() {
    g = new State();
    struct Routine {
        uint64_t off;
        const void* fn;
    };
    const Routine routines[] = {
        {CAMERA_POSITION, (const void*)&camera_position}, {CAMERA_ROTATION, (const void*)&camera_rotation},
        {CAMERA_FOV, (const void*)&camera_fov},           {FRAME_COUNTER, (const void*)&frame_counter},
        {SHAPE_TEST_START, (const void*)&shape_test_start}, {SHAPE_TEST_RESULT, (const void*)&shape_test_result},
        {PED_SKELETON, (const void*)&ped_skeleton},       {BONE_INDEX, (const void*)&bone_index},
        {TABLE_LOCK_TAKE, (const void*)&lock_take},       {TABLE_LOCK_RELEASE, (const void*)&lock_release},
        {HELP_FILL, (const void*)&help_fill},             {HELP_ADD, (const void*)&help_add},
        {HELP_REMOVE, (const void*)&help_remove},
    };
    for (const Routine& r : routines) place_stub(r.off, r.fn);
    g->peds = plant_pool(PoolKind::Peds, PED_ITEM_SIZE, PED_COUNT, {});
    // The object table: one group, every slot empty but slot 0, whose entry is no cutscene.
    g->table = alloc_zeroed(64);
    g->group = alloc_zeroed(272);
    g->entry = alloc_zeroed(0x1000);
    g->entry_object = alloc_zeroed(0x1000);
    // The 16 control bytes come first, 0x80 for an empty slot. Clearing byte 0 makes slot 0 taken,
    // and its key and entry pointer follow at +16 and +24.
    std::memset(reinterpret_cast<void*>(g->group), 0x80, 16);
    put<uint8_t>(g->group, 0);
    put<uint32_t>(g->group + 16, 0x1234);
    put<uint64_t>(g->group + 16 + 8, g->entry);
    put<uint64_t>(g->entry + 8, g->entry_object);
    put<uint32_t>(g->entry + 0x43C, 7);
    put<uint32_t>(g->table + 8, 1);
    put<uint64_t>(g->table + 0x10, g->group);
    *game_at<uint64_t>(OBJECT_TABLE) = g->table;
    g->cutscene_object = alloc_zeroed(0x1000);
    put<uint32_t>(g->cutscene_object + 0x258, 3);
    *game_at<uint64_t>(CUTSCENE_OBJECT) = g->cutscene_object;
    g->help_queue = alloc_zeroed(64);
    *game_at<uint64_t>(HELP_QUEUE) = g->help_queue;
}

SpeakingPed plant_speaking_ped(uint32_t index, Point at, bool skeleton) {
    uint64_t ped = g->peds.item(index);
    // The steps land on +0x40, +0x54 and +0x68, the diagonal of three rows that are 16 bytes
    // apart.
    for (int r = 0; r < 3; r++) put<float>(ped + 0x40 + 16 * r + 4 * r, 1.0f);  // identity axes
    move_ped(SpeakingPed{ped, 0}, at);
    if (skeleton) {
        uint64_t sk = alloc_zeroed(0x200), table = alloc_zeroed(0x200);
        put<uint64_t>(sk + 0, table);
        put<uint32_t>(sk + 0x1D4, 1);
        put<uint32_t>(sk + 0x1D8, 1);
        // With one bone, the slot list starts at table + 0x30 + 1 x 96 and names slot 0. The
        // position is then at 0x40 + (1 + 0) x 48 = 0x70, and its z at 0x78 puts the head 0.6
        // above the ped. Changing the bone count moves both places.
        put<int16_t>(table + 0x30 + 96, 0);
        put<float>(table + 0x40 + 48 + 8, 0.6f);
        Guard l(g->m);
        g->skeletons[index] = sk;
    }
    // The slot goes live last, so a walk over the pool does not meet a ped whose position or
    // skeleton is still being written.
    set_pool_slot(g->peds, index, true, 1);
    return SpeakingPed{ped, g->peds.handle(index)};
}

void move_ped(const SpeakingPed& p, Point at) {
    put<float>(p.address + 0x70, at.x);
    put<float>(p.address + 0x74, at.y);
    put<float>(p.address + 0x78, at.z);
}

void remove_ped(uint32_t index) { set_pool_slot(g->peds, index, false, 0); }

void set_camera(Point position, Point rotation, float fov) {
    Guard l(g->m);
    g->cam = position;
    g->rot = rotation;
    g->fov = fov;
}

void set_game_paused(bool paused) {
    Guard l(g->m);
    g->paused = paused;
}

void set_probe_wall(bool wall) {
    Guard l(g->m);
    g->wall = wall;
}

uint64_t probes_started() {
    Guard l(g->m);
    return g->probes;
}

void set_cutscene_object(bool playing) { put<uint32_t>(g->cutscene_object + 0x258, playing ? 1 : 3); }
void set_cutscene_table_entry(bool playing) { put<uint8_t>(g->entry_object + 0x158, playing ? 0x04 : 0); }

uint64_t object_table_locks() { return g->locks.load(); }
uint64_t object_table_unlocks() { return g->unlocks.load(); }

std::vector<HelpText> help_texts() {
    Guard l(g->m);
    return g->help;
}

}  // namespace standin
