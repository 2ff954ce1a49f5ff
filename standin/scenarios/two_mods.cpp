// Two copies of the DLL in one process, each with its own link record (mod slots 0 and 1 of a mod
// loader holding two mods), and a third participant of the stand-in's own that knows only the bus
// tables: they meet on one bus, beat side by side, take the peer's events, and one copy unloads
// while the other keeps working.
#include <windows.h>

#include <string>
#include <vector>

#include "game/game.h"
#include "host/host.h"
#include "lib/bus_peer.h"
#include "lib/scenario.h"

using namespace standin;
namespace peer = standin::bus_peer;

namespace {

size_t count_lines_with(const std::string& part) {
    size_t n = 0;
    for (const std::string& l : debugger_lines()) n += l.find(part) != std::string::npos;
    return n;
}

bool inside(uint64_t address, const Dll& d) {
    uint64_t base = uint64_t(d.module);
    return address > base && address < base + 0x10000000;
}

const char* const LOST_44 = "events: 44 event(s) from other mods were overwritten before this mod read them";

}  // namespace

SCENARIO(two_mods_share_one_bus_with_a_peer) {
    fill_link(two_mod_link(0));
    Dll& second = load_dll_copy(L"brennik-second.dll");
    fill_link_of(second, two_mod_link(1));
    start_game_thread();
    run_frames(2);
    check(peer::region_ready(), "one bus region at the first base");
    peer::SlotView a = peer::slot(0), b = peer::slot(1);
    check(a.name == "quarn-brennik" && b.name == "quarn-brennik", "both copies hold a slot (%s, %s)", a.name.c_str(),
          b.name.c_str());
    check(a.generation == 1 && b.generation == 1, "a slot each, not one taken over (generations %u, %u)",
          a.generation, b.generation);
    check(inside(a.entry, dll()) && inside(b.entry, second) && a.entry != b.entry,
          "each slot's entry lies in its own copy");
    check(a.heartbeat == clock::now_ms() && b.heartbeat == clock::now_ms(), "both beat every frame");
    std::vector<peer::ExportView> ex = peer::exports();
    size_t mine = 0, theirs = 0;
    for (const peer::ExportView& e : ex) (e.owner == 1 ? mine : theirs) += 1;
    check(mine == 4 && theirs == 4, "four exports each (%zu, %zu)", mine, theirs);
    check(count_in_debugger_logs("bus: at 0x515550000000, mod slot 1 (generation 1), 4 export(s); 1 other mod(s) running") == 1,
          "the second copy joins the first's region and counts it running");

    // The peer joins, publishes, and floods the ring with 300 events between two frames.
    int p = peer::join("standin-peer", clock::now_ms());
    check(p == 2, "the peer takes slot 2");
    check(peer::publish(p, 4, "pad_host", "7"), "the peer publishes an export");
    for (int i = 0; i < 300; i++) peer::send_event(p, "peer.ping", peer::ints({i}));
    run_frames(1);
    check(count_in_debugger_logs(LOST_44) == 2, "each copy logs the 44 events it lost, once (%zu)", count_in_debugger_logs(LOST_44));
    peer::beat(p, clock::now_ms());
    run_frames(3);
    check(count_in_debugger_logs(LOST_44) == 2, "and not again while nothing more is lost");
    for (int i = 0; i < 100; i++) peer::send_event(p, "peer.ping", peer::ints({i}));
    run_frames(1);
    check(count_in_debugger_logs(LOST_44) == 2 && count_lines_with("overwritten") == 2,
          "100 events in one gap are all read");
    for (int i = 0; i < 300; i++) peer::send_event(p, "peer.ping", peer::ints({i}));
    run_frames(1);
    check(count_in_debugger_logs(LOST_44) == 4, "a second burst is logged again by each copy");

    // The peer reaches each copy through the entry in its slot.
    check(peer::call_entry(1, 3, "no-such-action") == 0, "code 3 through slot 1's entry is taken");
    run_frames(1);
    check(count_in_debugger_logs("no action `no-such-action` to run") == 1, "only the copy it called reports the name");

    // The second copy unloads: its slot goes quiet and nothing can call into it; the first runs on.
    check(second.unload() == 0, "the second copy unloads");
    b = peer::slot(1);
    check(b.entry == 0 && b.heartbeat == 0 && b.generation == 1, "its slot keeps its claim, without entry or heartbeat");
    ex = peer::exports();
    mine = theirs = 0;
    for (const peer::ExportView& e : ex) {
        if (e.owner == 1) mine++;
        if (e.owner == 2) theirs++;
    }
    check(mine == 4 && theirs == 0, "its exports are withdrawn, the first copy's stay (%zu, %zu)", mine, theirs);
    check(peer::call_entry(1, 3, "x") == INT32_MIN, "a caller finds no entry in its slot");
    run_frames(3);
    check(peer::slot(0).heartbeat == clock::now_ms(), "the first copy still beats");
    check(peer::slot(1).heartbeat == 0, "the unloaded one does not");
    check(peer::call_entry(0, 3, "still-here") == 0, "and the first copy's entry still answers");
    run_frames(1);
    check(count_in_debugger_logs("no action `still-here` to run") == 1, "its tick takes the request");
    print_block("debugger output", debugger_text());
}

SCENARIO(two_mods_start_in_either_order) {
    // The copy loaded second starts first and makes the bus; the first one starts later and joins.
    fill_link(two_mod_link(0));
    Dll& second = load_dll_copy(L"brennik-second.dll");
    fill_link_of(second, two_mod_link(1));
    hold_back_first_dll(true);
    start_game_thread();
    run_frames(2);
    check(peer::slot(0).heartbeat == clock::now_ms() && peer::slot(1).generation == 0, "the second copy alone holds slot 0");
    check(inside(peer::slot(0).entry, second), "slot 0's entry is the second copy's");
    hold_back_first_dll(false);
    run_frames(2);
    peer::SlotView a = peer::slot(0), b = peer::slot(1);
    check(b.name == "quarn-brennik" && inside(b.entry, dll()), "the first copy joins in slot 1");
    check(a.heartbeat == clock::now_ms() && b.heartbeat == clock::now_ms(), "both beat");
    check(inside(a.entry, second), "slot 0 stays the second copy's");
    print_block("debugger output", debugger_text());
}
