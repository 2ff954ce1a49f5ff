// The GPU flush through the real DLL: every install and restore of a weapon model hands the
// changed buffers (the geometry's vertex buffer and its index store) to the flush, which tries
// the host's refresh export, the game's copy path, recreating the buffer's resource and mapping
// the buffer, in that order. Each scenario is one process, so the host export's discovery runs
// once in each: ready, absent, refusing (version 2) and faulting; a faulting copy path and
// resource routine follow. The mod's fault guard turns every fault into a fallback to the next
// route, the process keeps running, the route a fault switched off stays off for later flushes,
// and each flush logs one summary line.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/game.h"
#include "host/host.h"
#include "lib/scenario.h"
#include "game/weapons.h"
#include "lib/weapon_rig.h"

using namespace standin;

namespace {

// The game's buffer object, as the flush reads it.
constexpr uint64_t BUF_COUNT = 8, BUF_ELEMENT_SIZE = 12, BUF_VIEW_HOLDER = 40;
constexpr uint64_t HOLDER_VIEW = 0x18;
// The game's copy-path entry: a relative jump to the path, whose callback call sits at +130 in
// the form without a copy routine and at +150 in the form with one.
constexpr uint64_t COPY_ENTRY = 0x9B1CC0;

const char* const DASH = "\xE2\x80\x94";

struct Flushed {
    uint64_t vertex_buffer, vertex_data, vertex_size;
    uint64_t index_store, index_data, index_size;
    uint64_t view;
};

// The pistol's geometries get what the game's buffers carry beside their data: an element count
// and size, and for the vertex buffers a view holder with a shader resource view (route 3).
// Returns the buffers of its main geometry, the one a one-mesh model is packed into.
Flushed describe_buffers(const PlantedDrawable& pistol) {
    static uint8_t holders[4][64];
    Flushed f{};
    for (size_t i = 0; i < pistol.geometries.size() && i < 4; i++) {
        const PlantedGeometry& g = pistol.geometries[i];
        put<uint32_t>(g.vertex_buffer + BUF_COUNT, uint32_t(g.vertex_data_size / 4));
        put<uint16_t>(g.vertex_buffer + BUF_ELEMENT_SIZE, 4);
        uint64_t holder = reinterpret_cast<uint64_t>(holders[i]);
        put<uint64_t>(holder + HOLDER_VIEW, 0x7E570000 + i);
        put<uint64_t>(g.vertex_buffer + BUF_VIEW_HOLDER, holder);
    }
    const PlantedGeometry& main = pistol.geometries[1];
    f.vertex_buffer = main.vertex_buffer;
    f.vertex_data = main.vertex_data;
    f.vertex_size = main.vertex_data_size;
    f.index_store = main.index_store;
    f.index_data = main.index_data;
    f.index_size = main.index_capacity;
    f.view = 0x7E570001;
    return f;
}

struct Setup {
    RefreshMode mode = RefreshMode::Ready;
    bool form_b = false;
    RouteFaults faults;
};

// Writes the mapping of the pistol to a quad model, plants the game with the routes and lets the
// player exist; returns the buffers the installs flush.
Flushed start(const Setup& s) {
    check(rig_write_mods(strf("[[replace]]\nhash = \"0x%08X\"\nglb = \"gun.glb\"\n", joaat_lower("w_pi_pistol")),
                         {{"gun.glb", rig_quad_glb("")}}),
          "mods\\weapon_models.toml maps w_pi_pistol to gun.glb, a one-quad model");
    rig_plant_files();
    boot();
    const PlantedWorld& w = plant_weapon_world();
    rig_plant_texture_routines();
    set_refresh_mode(s.mode);
    plant_flush_routes(s.form_b, s.faults);
    Flushed f = describe_buffers(w.drawables[0]);
    check(run_frames(3), "three frames before the player exists");
    rig_enter_player();
    return f;
}

std::string summary(const char* reason, const char* path, int range, int locked, int pieces, int srv) {
    return strf("brennik: gpu_flush[%s] path=%s bufs=2 range_refreshed=%d locked=%d pieces_remade=%d srv_refreshed=%d",
                reason, path, range, locked, pieces, srv);
}

std::string calls_text(const std::vector<RefreshCall>& calls) {
    std::string t;
    for (const RefreshCall& c : calls) t += strf("%s(0x%llx, %llu) ", c.route.c_str(), (unsigned long long)c.address,
                                                 (unsigned long long)c.size);
    return t;
}
std::string call(const char* route, uint64_t address, uint64_t size) {
    return strf("%s(0x%llx, %llu) ", route, (unsigned long long)address, (unsigned long long)size);
}
size_t calls_of(const char* route) {
    size_t n = 0;
    for (const RefreshCall& c : refresh_calls.all()) n += c.route == route;
    return n;
}

// The first install's flush: the calls the routes received for it.
std::string install_once() {
    refresh_calls.clear();
    check(rig_frames_until("brennik: APPLIED 'gun.glb'", 1), "the watchdog installed gun.glb on the pistol");
    return calls_text(refresh_calls.all());
}

// restore_all_weapons with the clock held, so no watchdog pass installs again in between: the
// restore's flush alone. Returns its calls.
std::string restore_once() {
    set_frame_ms(0);
    refresh_calls.clear();
    size_t before = rig_count_lines("brennik: gpu_flush[weapon_restore]");
    dll().queue_action("restore_all_weapons", 19);
    check(run_frames(3), "frames after restore_all_weapons");
    check(rig_count_lines("brennik: gpu_flush[weapon_restore]") == before + 1, "the restore was flushed once");
    std::string calls = calls_text(refresh_calls.all());
    set_frame_ms(16);
    return calls;
}

// The copy path's callback as the game's code leads to it: the entry's jump, then the call at +C.
uint64_t copy_callback(bool form_b) {
    uint64_t target = COPY_ENTRY + 5 + int64_t(*game_at<int32_t>(COPY_ENTRY + 1));
    uint64_t at = target + (form_b ? 150 : 130);
    return game_base() + at + 4 + int64_t(*game_at<int32_t>(at));
}

void alive_to_the_end() {
    check(run_frames(60), "sixty more frames: the game runs on");
    InputStats st = input_stats();
    check(st.calls == st.intact && st.calls == st.stack_ok, "every cheat-input call reached the game's handler intact");
    print_block("log", log_text());
    finish();
}

}  // namespace

// Route 1: the host exports tiln_refresh_version (1) and tiln_refresh; every buffer with data is
// refreshed through it, and the game's copy path, planted too, is never probed.
SCENARIO(flush_host_refresh_ready) {
    Flushed f = start(Setup{});
    std::string calls = install_once();
    uint64_t refresh = reinterpret_cast<uint64_t>(GetProcAddress(GetModuleHandleW(nullptr), "tiln_refresh"));
    check(rig_count_lines(strf("brennik: sga_flush ready via Layer 1 (host tiln_refresh v1 at 0x%llx)",
                               (unsigned long long)refresh)) == 1,
          "the ready line names this program's tiln_refresh");
    check(rig_count_lines(summary("weapon_install", "tiln_refresh", 2, 0, 0, 0)) == 1,
          "the install's summary: both buffers refreshed by tiln_refresh");
    check_text(calls, call("tiln_refresh", f.vertex_data, f.vertex_size) + call("tiln_refresh", f.index_data, f.index_size),
               "tiln_refresh got each buffer's data address and size, vertex buffer first");
    calls = restore_once();
    check(rig_count_lines(summary("weapon_restore", "tiln_refresh", 2, 0, 0, 0)) == 1, "the restore's summary: the same route");
    check_text(calls, call("tiln_refresh", f.vertex_data, f.vertex_size) + call("tiln_refresh", f.index_data, f.index_size),
               "the restore refreshed the same two buffers");
    check(rig_count_lines("brennik: sga_flush ready via") == 1, "one ready line in all");
    check(calls_of("copy_path") == 0 && rig_count_lines("Layer 2") == 0, "the copy path was never used");
    alive_to_the_end();
}

// No module exports the host's functions: the game's copy path (the form without a copy routine)
// is probed, found ready and refreshes every buffer.
SCENARIO(flush_host_refresh_absent) {
    Flushed f = start(Setup{RefreshMode::Absent});
    std::string calls = install_once();
    check(rig_count_lines(strf("brennik: sga_flush ready via Layer 2 (0x009B_1CC0 vertexCopy callback at 0x%llx)",
                               (unsigned long long)copy_callback(false))) == 1,
          "the ready line names the copy path's callback");
    check(rig_count_lines(summary("weapon_install", "ml_direct_fill0", 2, 0, 0, 0)) == 1,
          "the install's summary: both buffers through the game's copy path");
    check_text(calls, call("copy_path", f.vertex_data, f.vertex_size) + call("copy_path", f.index_data, f.index_size),
               "the callback got the three game values, then each buffer's data and size");
    calls = restore_once();
    check(rig_count_lines(summary("weapon_restore", "ml_direct_fill0", 2, 0, 0, 0)) == 1, "the restore took the same route");
    check_text(calls, call("copy_path", f.vertex_data, f.vertex_size) + call("copy_path", f.index_data, f.index_size),
               "for the same two buffers");
    check(rig_count_lines("tiln_refresh") == 0 && calls_of("tiln_refresh") == 0, "nothing of route 1 in the log or the calls");
    alive_to_the_end();
}

// The host's version export answers 2: one "ignoring" line, tiln_refresh is never called, and the
// copy path (the form with a copy routine) serves every flush.
SCENARIO(flush_host_refresh_refuses) {
    Flushed f = start(Setup{RefreshMode::Refuses, true});
    std::string calls = install_once();
    check(rig_count_lines("brennik: sga_flush ignoring tiln_refresh_version=2") == 1, "the refusal is logged");
    check(rig_count_lines(strf("brennik: sga_flush ready via Layer 2 (0x009B_1CC0 splitCopy callback at 0x%llx)",
                               (unsigned long long)copy_callback(true))) == 1,
          "the copy path with its copy routine is ready");
    check(rig_count_lines(summary("weapon_install", "ml_direct_fill0", 2, 0, 0, 0)) == 1, "the install's summary");
    uint64_t third = *game_at<uint64_t>(0x9E1DAD0);
    check_text(calls,
               call("split_copy", third, 0) + call("copy_path", f.vertex_data, f.vertex_size) + call("split_copy", third, 0) +
                   call("copy_path", f.index_data, f.index_size),
               "per buffer: the copy routine with the three values, then the callback with data and size");
    restore_once();
    check(rig_count_lines(summary("weapon_restore", "ml_direct_fill0", 2, 0, 0, 0)) == 1, "the restore took the same route");
    dll().queue_action("reload_weapon_models", 20);  // the restore holds until then
    check(rig_frames_until("brennik: APPLIED 'gun.glb'", 2), "the reload installed again, flushing again");
    check(rig_count_lines("brennik: sga_flush ignoring") == 1, "the host's version was asked once per process");
    check(calls_of("tiln_refresh") == 0, "tiln_refresh was never called");
    alive_to_the_end();
}

// tiln_refresh faults: the guard lands, routes 1 and 2 are switched off for the process, and the
// buffer goes on to route 3 (the vertex buffer has a view) or route 4 (the index store has none).
SCENARIO(flush_host_refresh_faults) {
    Flushed f = start(Setup{RefreshMode::Faults});
    std::string calls = install_once();
    check(rig_count_lines(strf("brennik: sga_flush tiln_refresh faulted %s disabled", DASH)) == 1,
          "the fault is logged and the fast routes switched off");
    check(rig_count_lines(summary("weapon_install", "sga_map_wc", 0, 1, 1, 1)) == 1,
          "the install's summary: one buffer's resource remade (with its view), one mapped and unmapped");
    check_text(calls,
               call("tiln_refresh", f.vertex_data, f.vertex_size) + call("recreate", f.vertex_buffer, 0) +
                   call("make_view", f.view, f.vertex_size) + call("map", f.index_store, 2) +
                   call("unmap", f.index_store, 2),
               "the faulting refresh, then route 3 for the vertex buffer and route 4 for the index store");
    check(rig_count_lines("brennik: APPLIED 'gun.glb'") == 1, "the install itself completed");
    calls = restore_once();
    check(rig_count_lines(summary("weapon_restore", "sga_map_wc", 0, 1, 1, 1)) == 1, "the restore's summary");
    check_text(calls,
               call("recreate", f.vertex_buffer, 0) + call("make_view", f.view, f.vertex_size) +
                   call("map", f.index_store, 2) + call("unmap", f.index_store, 2),
               "the restore skipped routes 1 and 2: no refresh, no copy path");
    dll().queue_action("reload_weapon_models", 20);  // the restore holds until then
    check(rig_frames_until("brennik: APPLIED 'gun.glb'", 2), "the reload installed again");
    check(calls_of("tiln_refresh") == 0 && calls_of("copy_path") == 0, "and that flush skipped them too");
    check(rig_count_lines("tiln_refresh faulted") == 1 && rig_count_lines("Layer 2") == 0,
          "one fault line in all; the copy path never probed");
    alive_to_the_end();
}

// No host export; the game's copy-path callback faults and so does route 3's resource routine:
// route 2 is switched off for the process, route 3 only logs (it is tried again per buffer) and
// route 4 maps both buffers.
SCENARIO(flush_copy_path_and_recreate_fault) {
    RouteFaults faults;
    faults.copy_path = true;
    faults.recreate = true;
    Flushed f = start(Setup{RefreshMode::Absent, false, faults});
    std::string calls = install_once();
    check(rig_count_lines(strf("brennik: sga_flush 0x009B_1CC0 direct callback faulted %s disabled", DASH)) == 1,
          "the copy path's fault is logged and the route switched off");
    check(rig_count_lines(strf("brennik: sga_flush[weapon_install_vb] Layer 3 gbuf_create_resource faulted on buf=0x%llx",
                               (unsigned long long)f.vertex_buffer)) == 1,
          "the resource routine's fault is logged with the buffer's label");
    check(rig_count_lines(summary("weapon_install", "sga_map_wc", 0, 2, 0, 0)) == 1,
          "the install's summary: both buffers mapped and unmapped");
    check_text(calls,
               call("copy_path", f.vertex_data, f.vertex_size) + call("recreate", f.vertex_buffer, 0) +
                   call("map", f.vertex_buffer, 2) + call("unmap", f.vertex_buffer, 2) + call("map", f.index_store, 2) +
                   call("unmap", f.index_store, 2),
               "vertex buffer: copy path (faults), resource (faults), map; index store: map");
    calls = restore_once();
    check(rig_count_lines(summary("weapon_restore", "sga_map_wc", 0, 2, 0, 0)) == 1, "the restore's summary");
    check_text(calls,
               call("recreate", f.vertex_buffer, 0) + call("map", f.vertex_buffer, 2) + call("unmap", f.vertex_buffer, 2) +
                   call("map", f.index_store, 2) + call("unmap", f.index_store, 2),
               "the restore skipped the copy path but tried the resource routine again");
    check(rig_count_lines("brennik: sga_flush[weapon_restore_vb] Layer 3 gbuf_create_resource faulted") == 1,
          "whose fault is logged again, under the restore's label");
    check(rig_count_lines("direct callback faulted") == 1, "the copy path's fault was logged once");
    alive_to_the_end();
}
