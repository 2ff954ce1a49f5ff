// The pad-menu host among the mods on one bus: two copies of the DLL and the stand-in's peer,
// which publishes a menu and a higher pad_host score, then stops beating. The two copies share
// one registration name; the host is the copy whose menu export comes first, the other is a guest.
#include <windows.h>

#include <string>

#include "game/game.h"
#include "host/host.h"
#include "lib/bus_peer.h"
#include "lib/scenario.h"

using namespace standin;
namespace peer = standin::bus_peer;

namespace {

const char* const PEER_HOSTS = "pad menu: A + B held 900 ms, hosted by standin-peer";
const char* const COPY_HOSTS = "pad menu: View + DPadDown held 600 ms, hosted by quarn-brennik";
const char* const COPY_MOVED =
    "pad menu: this mod hosts the chord, View + DPadDown held 600 ms (its menu moved first on the bus for older mods)";

}  // namespace

SCENARIO(pad_host_taken_over_by_a_higher_score) {
    fill_link(two_mod_link(0));
    Dll& second = load_dll_copy(L"brennik-pad-second.dll");
    fill_link_of(second, two_mod_link(1));
    start_game_thread();
    run_frames(2);
    size_t hosted = count_in_debugger_logs(COPY_HOSTS);
    check(hosted == 1 && count_in_debugger_logs(COPY_MOVED) == 0,
          "one copy is elected host with the configured chord (its menu export is first already); the other, "
          "of the same name, uses that chord as a guest and logs nothing, for nothing changed for it");
    check(count_in_debugger_logs(PEER_HOSTS) == 0, "no other host yet");

    // The peer offers a menu with a higher score and its own chord, held longer than any mod may.
    int p = peer::join("standin-peer", clock::now_ms());
    check(p == 2, "the peer takes slot 2");
    check(peer::publish(p, 3, "peer_menu", "Peer") && peer::publish(p, 4, "pad_host", "9") &&
              peer::publish(p, 4, "pad_chord", "A + B;900"),
          "the peer publishes its menu, pad_host 9 and pad_chord A + B;900");
    uint64_t joined = clock::now_ms();
    uint64_t taken = 0, last_beat = 0;
    for (int i = 0; i < 80 && !taken; i++) {
        last_beat = clock::now_ms();
        peer::beat(p, last_beat);
        run_frames(1);
        if (count_in_debugger_logs(PEER_HOSTS) == 2) taken = clock::now_ms();
    }
    check(taken != 0 && taken - joined <= 1100, "both copies take the peer as host within a second (%llu ms)",
          (unsigned long long)(taken - joined));
    run_frames(130);
    check(count_in_debugger_logs(PEER_HOSTS) == 2, "and log it once each, not at every election");

    // The peer beat last when it took over: once it is no longer alive the copies host again.
    uint64_t back = 0;
    for (int i = 0; i < 450 && !back; i++) {
        run_frames(1);
        if (count_in_debugger_logs(COPY_HOSTS) >= hosted + 2) back = clock::now_ms();
    }
    check(back != 0 && back - last_beat >= 5000 && back - last_beat <= 6100,
          "a silent peer loses the host after the liveness window and at most one election (%llu ms)",
          (unsigned long long)(back - last_beat));
    run_frames(130);
    check(count_in_debugger_logs(COPY_HOSTS) == hosted + 2,
          "both copies log the copies' host again, once each (%zu)", count_in_debugger_logs(COPY_HOSTS) - hosted);
    check(count_in_debugger_logs(COPY_MOVED) == 0, "and neither moves its menu ahead of the other's");
    print_block("debugger output", debugger_text());
}
