/*
 * Answers the game's questions about script handles and the held weapon. One ped, kept in g_ped,
 * has the fixed handle; other entities get theirs from g_others, which is filled by
 * give_script_handle and searched in both directions. Handlers compare each call with its expected
 * form and count mismatches in g_bad.
 */
#include "game/script.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <map>

#include "game/game.h"

namespace standin {

namespace {

struct ScriptCall {
    uint64_t* args;
    uint64_t* results;
    uint32_t arg_count;
    uint32_t result_count;
};

std::atomic<uint64_t> g_ped{0};
std::atomic<uint32_t> g_weapon{0};
std::atomic<uint64_t> g_bad{0};
SRWLOCK g_others_lock = SRWLOCK_INIT;
std::map<uint64_t, uint64_t> g_others;  // entity -> first word of its script handle

uint64_t other_handle(uint64_t entity) {
    AcquireSRWLockShared(&g_others_lock);
    auto it = g_others.find(entity);
    uint64_t word = it == g_others.end() ? 0 : it->second;
    ReleaseSRWLockShared(&g_others_lock);
    return word;
}

// The caller must pass two zeroed words; only the first is written, so the second stays 0. An
// entity without a handle gets 0, which is not counted as bad.
uint64_t script_handle(uint64_t entity, uint64_t* out, uint64_t words) {
    if (words != 2 || out == nullptr || out[0] != 0 || out[1] != 0) {
        g_bad++;
        return 0;
    }
    if (entity == g_ped.load()) out[0] = PED_SCRIPT_HANDLE;
    else out[0] = other_handle(entity);
    return 0;
}

uint64_t entity_of_handle(const uint64_t* words) {
    if (words == nullptr || words[1] != 0) {
        g_bad++;
        return 0;
    }
    if (words[0] == PED_SCRIPT_HANDLE) return g_ped.load();
    uint64_t found = 0;
    AcquireSRWLockShared(&g_others_lock);
    // The map is keyed by entity, so going back from a handle means a full scan. If two entities
    // share a word, the later one in key order wins. An unknown handle gives 0.
    for (auto& [entity, word] : g_others)
        if (word == words[0]) found = entity;
    ReleaseSRWLockShared(&g_others_lock);
    return found;
}

bool names_the_ped(const ScriptCall* c, uint32_t count) {
    bool ok = c && c->arg_count == count && c->args[0] == PED_SCRIPT_HANDLE && c->args[1] == 0;
    if (!ok) g_bad++;
    return ok;
}

void current_weapon(ScriptCall* c) {
    if (!names_the_ped(c, 5)) return;
    // Argument 2 is the address that receives the weapon, so it is checked before the write.
    if (c->args[2] == 0 || c->args[3] != 0 || c->args[4] != 0) {
        g_bad++;
        return;
    }
    uint32_t w = g_weapon.load();
    std::memcpy(reinterpret_cast<void*>(c->args[2]), &w, 4);
    c->results[0] = 1;
}

void weapon_check(ScriptCall* c) {
    if (!names_the_ped(c, 3)) return;
    // The answer is 1 only for an argument of 7 with a weapon held, so empty hands give 0.
    c->results[0] = c->args[2] == 7 && g_weapon.load() != 0;
}

void disable_control_action(ScriptCall*) {}

}  // namespace

void plant_control_action() {
    place_stub(DISABLE_CONTROL_ACTION_FUNCTION, reinterpret_cast<const void*>(&disable_control_action));
}

void plant_script_weapon(uint64_t ped, uint32_t weapon) {
    // The state is set before the stubs are placed, so the first call already finds this ped and
    // weapon.
    g_ped = ped;
    g_weapon = weapon;
    place_stub(SCRIPT_HANDLE_ROUTINE, reinterpret_cast<const void*>(&script_handle));
    place_stub(CURRENT_WEAPON_FUNCTION, reinterpret_cast<const void*>(&current_weapon));
    place_stub(WEAPON_CHECK_FUNCTION, reinterpret_cast<const void*>(&weapon_check));
}

void plant_handle_lookup() { place_stub(ENTITY_OF_HANDLE_ROUTINE, reinterpret_cast<const void*>(&entity_of_handle)); }

void give_script_handle(uint64_t entity, uint64_t first_word) {
    AcquireSRWLockExclusive(&g_others_lock);
    g_others[entity] = first_word;
    ReleaseSRWLockExclusive(&g_others_lock);
}

void set_held_weapon(uint32_t weapon) { g_weapon = weapon; }

uint64_t script_weapon_bad_calls() { return g_bad.load(); }

}  // namespace standin
