// Game and entity events through event_demo.dll (the framework with a test mod that listens to
// every game event, marks out the zone "yard" around (100, 0, 0) and watches the object pool):
// the player gets into cars and out, changes seats, walks through the zone to a waypoint, is
// wanted, goes inside, dies and comes back, and objects come and go; the mod hears each change
// once and in the order the game made them.
#include <windows.h>

#include <string>
#include <vector>

#include "game/game.h"
#include "game/player.h"
#include "game/script.h"
#include "host/host.h"
#include "lib/scenario.h"

using namespace standin;

namespace {

// The test mod's lines since the last call, in order.
size_t g_read = 0;
std::vector<std::string> heard() {
    std::vector<std::string> out;
    std::vector<std::string> lines = debugger_lines();
    for (; g_read < lines.size(); g_read++) {
        const std::string& l = lines[g_read];
        size_t at = l.find("event_demo: ");
        if (at == std::string::npos) continue;
        std::string m = l.substr(at + 12);
        while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
        out.push_back(m);
    }
    return out;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : " | ") + x;
    return s;
}

// Lets the game run about 200 ms (two samples) and checks what the mod heard meanwhile.
void then_hears(const std::vector<std::string>& want, const char* what) {
    run_frames(13);
    check_text(joined(heard()), joined(want), what);
}

}  // namespace

SCENARIO(game_events_heard_in_order) {
    SetEnvironmentVariableW(L"STANDIN_DLL", (exe_folder() + L"..\\win64\\event_demo.dll").c_str());
    PlayerWorld& w = plant_player_world();
    boot();
    run_frames(20);
    check(heard().empty(), "the first samples only record the player on foot and the objects");

    seat_player(0, -1);
    then_hears({"entered_vehicle role 0 seat 0 (vehicle)"}, "into the car as its driver");
    seat_player(0, 0);
    then_hears({"switched_seat 0 0 -> 1 0"}, "over to the first passenger seat");
    seat_player(0, 2);
    then_hears({"switched_seat 1 0 -> 1 2"}, "to the last one");
    seat_player(1, 0);
    then_hears({"left_vehicle role 1 seat 2", "entered_vehicle role 1 seat 0 (vehicle)"},
               "into the van beside its driver: left, then entered");
    seat_player(-1, -1);
    then_hears({"left_vehicle role 1 seat 0"}, "out on foot");

    set_waypoint(150, 0);
    then_hears({"waypoint_set 150 0"}, "a waypoint on the map");
    set_player_position(95, 2, 0);
    then_hears({"zone_entered yard"}, "into the yard");
    set_player_position(130, 0, 0);
    then_hears({"waypoint_reached 150 0", "zone_left yard"}, "out of the yard, 20 m from the waypoint");
    set_player_position(140, 0, 0);
    then_hears({}, "closer: the waypoint was reached already");
    clear_waypoint();
    then_hears({"waypoint_cleared"}, "the waypoint taken off the map, not reached twice");

    set_wanted_level(2);
    set_interior(7);
    then_hears({"wanted_level_changed 0 -> 2", "interior_changed 0/0 -> 1/7"}, "wanted, inside");
    set_wanted_level(9);
    then_hears({"wanted_level_changed 2 -> 6"}, "a wanted level past 6 reads as 6");
    set_life_state(6);
    then_hears({"player_died"}, "dead");
    set_life_state(0);
    set_wanted_level(0);
    set_interior(0);
    then_hears({"player_spawned", "wanted_level_changed 6 -> 0", "interior_changed 1/7 -> 0/0"}, "back");

    // Objects: slot 3 taken, slot 0 freed (its model read when it was first seen).
    uint32_t old_handle = w.objects.handle(0);
    set_object(3, true);
    set_object(0, false);
    run_frames(20);
    check_text(joined(heard()),
               strf("object created, handle 0x%x | object removed, handle 0x%x, model 0x%llx", w.objects.handle(3),
                    old_handle, (unsigned long long)OBJECT_MODEL),
               "the object pool's changes");
    run_frames(20);
    check(heard().empty(), "and each once");

    check(player_world_bad_calls() == 0 && script_weapon_bad_calls() == 0,
          "every script function and routine was called as the game calls it (%llu, %llu)",
          (unsigned long long)player_world_bad_calls(), (unsigned long long)script_weapon_bad_calls());
}
