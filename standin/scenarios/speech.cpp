// Speech lines through the real DLL: a peer on the bus sends `quarn.speech` say commands, the
// elected mod (brennik, the only one publishing `speech_host`) makes the speech movie on the
// stand-in game's UI and sends it a frame of labels every tick; a paused game or a cutscene sends
// the empty frame; a copy of the DLL loaded after the first one unloaded takes over its scene;
// without the game's UI the lines go to the game's help text.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/game.h"
#include "game/speech.h"
#include "game/ui.h"
#include "host/host.h"
#include "lib/bus_peer.h"
#include "lib/log.h"
#include "lib/scenario.h"

using namespace standin;
namespace peer = standin::bus_peer;

namespace {

// The value list of a say command: format 1, the verb, the ped, then text, seconds, name, colour,
// placement, class and size.
std::vector<uint8_t> say(const SpeakingPed& ped, const std::string& text, const std::string& name, int64_t klass = 1) {
    std::vector<uint8_t> out;
    auto i64 = [&](int64_t v) {
        out.push_back(1);
        for (int b = 0; b < 8; b++) out.push_back(uint8_t(uint64_t(v) >> (8 * b)));
    };
    auto f64 = [&](double v) {
        out.push_back(2);
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        for (int b = 0; b < 8; b++) out.push_back(uint8_t(bits >> (8 * b)));
    };
    auto str = [&](const std::string& s) {
        out.push_back(4);
        out.push_back(uint8_t(s.size()));
        out.push_back(uint8_t(s.size() >> 8));
        out.insert(out.end(), s.begin(), s.end());
    };
    i64(1);
    str("say");
    i64(int64_t(ped.address));
    i64(ped.handle);
    str(text);
    f64(0);
    str(name);
    i64(0x66CCFF);
    i64(0);
    i64(klass);
    f64(1.0);
    return out;
}

// The frames the speech movie received, as the JSON argument lists the stand-in recorded.
std::vector<std::string> frames() {
    std::vector<std::string> out;
    for (const MovieCall& c : movie_calls())
        if (c.call == "invoke" && c.name == "root.speech_frame" && c.ok) out.push_back(c.args);
    return out;
}

std::string last_frame() {
    std::vector<std::string> f = frames();
    return f.empty() ? std::string() : f.back();
}

size_t count_prefix(const std::vector<std::string>& lines, const std::string& p) {
    size_t n = 0;
    for (const std::string& l : lines) n += l.rfind(p, 0) == 0;
    return n;
}

LinkSetup long_lines() {
    LinkSetup s;
    s.settings += "[speech]\nsecs = 20\n";
    return s;
}

int g_peer = -1;  // the peer's slot, which beats every frame

// The stand-in game with its UI, the speech side, two speaking peds in front of the camera, then
// the DLL; the peer joins the bus.
struct Scene {
    SpeakingPed near_ped, far_ped;
    int peer_slot = -1;
};

Scene start(const LinkSetup& setup = long_lines(), const UiOptions& ui = {}) {
    ui_setup(ui);
    speech_game_setup();
    Scene s;
    s.near_ped = plant_speaking_ped(1, {0.5f, 8, -1});
    s.far_ped = plant_speaking_ped(2, {-2, 14, -1}, false);
    boot(setup);
    run_frames(2);
    s.peer_slot = peer::join("standin-peer", clock::now_ms());
    g_peer = s.peer_slot;
    return s;
}

void frames_then_ui(int n) {
    for (int i = 0; i < n; i++) {
        if (g_peer >= 0) peer::beat(g_peer, clock::now_ms());
        run_frames(1);
    }
    ui_wait_frames(3);
}

}  // namespace

SCENARIO(speech_lines_from_a_peer_reach_the_speech_movie) {
    Scene s = start();
    peer::send_event(s.peer_slot, "quarn.speech", say(s.near_ped, "Hello from the peer", "Vera"));
    peer::send_event(s.peer_slot, "quarn.speech", say(s.far_ped, "And a second line, a little further off", "Ott"));
    frames_then_ui(30);
    std::vector<std::string> m = log_messages(log_text());
    check(count_log_message("speech: this mod draws every mod's speech lines") == 1, "brennik is the speech host");
    check(count_prefix(m, "speech: line from standin-peer on ped 0x") == 2 &&
              count_prefix(m, "speech: line from standin-peer on ped ") == 2,
          "both say commands are logged with their outcome");
    check(count_in_debugger_logs(strf("speech: line from standin-peer on ped %#llx/%u: Started",
                                      (unsigned long long)s.near_ped.address, s.near_ped.handle)) == 1,
          "the first line started at once");
    check(count_log_message("speech: movie loaded (this mod draws every mod's speech lines)") == 1,
          "the speech movie was made");
    check(count_prefix(m, "speech: movie ready (set up: ") == 1, "and found ready");
    UiCounts c = ui_counts();
    check(c.views_live == 1 && c.scenes == 1 && c.nodes_shown == 1, "one view, scene and shown node (%u %u %u)",
          c.views_live, c.scenes, c.nodes_shown);
    std::vector<uint32_t> ids = ui_scene_ids();
    check(ids.size() == 1 && ids[0] == 0x51554152u + 256, "the scene id is the speech base for slot 0, index 0");
    std::vector<std::string> names = ui_loaded_names();
    check(names.size() == 1 && names[0].rfind("quarn_movie_0_0_", 0) == 0 && names[0].size() == 24,
          "the movie's name carries the slot, the index and the movie's hash (%s)",
          names.empty() ? "" : names[0].c_str());
    std::string f = last_frame();
    check_contains(f, "Hello from the peer", "the frame carries the first line");
    check_contains(f, "Vera", "with its speaker's name as the title");
    check_contains(f, "Ott", "and the second line's speaker");
    check(f.rfind("[{\"t\":\"str\",\"v\":\"b\\t", 0) == 0, "the first label is a bubble: %s", f.c_str());
    check(probes_started() >= 2, "each ped was probed for sight (%llu probes)", (unsigned long long)probes_started());
    check(count_prefix(m, "speech: ped 0x") >= 2, "each line's route is logged");
    size_t sent = frames().size();
    frames_then_ui(5);
    check(frames().size() == sent, "an unchanged frame is not sent again");

    // The game pauses: after 300 ms without a new frame count the empty frame goes out.
    set_game_paused(true);
    frames_then_ui(40);
    check(count_log_message("speech: hidden (game paused)") == 1, "a paused game hides the lines");
    check_text(last_frame(), "[{\"t\":\"str\",\"v\":\"\"}]", "the empty frame was sent");
    set_game_paused(false);
    frames_then_ui(25);
    check(count_log_message("speech: screen clear: lines shown") == 1, "running again, the lines come back");
    check_contains(last_frame(), "Hello from the peer", "with the same frame");

    // A cutscene: first through a cutscene object, then through the object table.
    set_cutscene_object(true);
    frames_then_ui(25);
    check(count_log_message("speech: hidden (cutscene)") == 1, "a cutscene object hides the lines");
    set_cutscene_object(false);
    frames_then_ui(25);
    uint64_t locks = object_table_locks();
    check(locks > 0 && object_table_unlocks() == locks, "the object table is walked under its lock, released each time (%llu)",
          (unsigned long long)locks);
    set_cutscene_table_entry(true);
    frames_then_ui(25);
    check(count_log_message("speech: hidden (cutscene)") == 2, "a playing cutscene entry in the object table too");
    check(object_table_unlocks() == object_table_locks(), "the lock is released when the walk finds one");
    set_cutscene_table_entry(false);
    frames_then_ui(25);

    // The peer clears the near ped's line.
    std::vector<uint8_t> clear = peer::ints({1});
    std::vector<uint8_t> verb = {4, 5, 0, 'c', 'l', 'e', 'a', 'r'};
    clear.insert(clear.end(), verb.begin(), verb.end());
    std::vector<uint8_t> key = peer::ints({int64_t(s.near_ped.address), s.near_ped.handle});
    clear.insert(clear.end(), key.begin(), key.end());
    peer::send_event(s.peer_slot, "quarn.speech", clear);
    frames_then_ui(5);
    f = last_frame();
    check(f.find("Hello from the peer") == std::string::npos && f.find("Ott") != std::string::npos,
          "a clear takes the ped's line off, the other stays");

    check(dll().unload() == 0, "quarn_unload stops the framework");
    check(ui_counts().nodes_shown == 0, "the speech movie is off the screen after unload");
}

SCENARIO(speech_goes_to_the_help_text_without_the_games_ui) {
    Scene s = start(LinkSetup(), UiOptions{false, false});
    peer::send_event(s.peer_slot, "quarn.speech", say(s.near_ped, "  Over   here! ", "Vera"));
    frames_then_ui(5);
    check(count_log_message("speech: no movie (the game's UI isn't up yet); lines go to the game's subtitles") == 1,
          "no UI root: the movie cannot be made, said once");
    std::vector<HelpText> h = help_texts();
    check(h.size() == 1 && h[0].text == "Vera: Over here!", "the line went to the help text, cleaned, with its speaker (%s)",
          h.empty() ? "" : h[0].text.c_str());
    // 15 characters: 0.055 x 15 + 1.5 = 2.325 s, nearly all of it still to come.
    check(!h.empty() && h[0].ms > 2200 && h[0].ms <= 2325, "for the line's remaining time (%llu ms)",
          h.empty() ? 0ull : (unsigned long long)h[0].ms);
    check(frames().empty(), "no frame reached any movie");
    frames_then_ui(150);
    h = help_texts();
    check(h.size() == 1 && h[0].removed, "when the line ended its help text was taken off");
}

SCENARIO(speech_reloaded_copy_takes_over_the_scene) {
    Scene s = start();
    peer::send_event(s.peer_slot, "quarn.speech", say(s.near_ped, "Before the reload", "Vera"));
    frames_then_ui(20);
    check(count_in_debugger_logs("speech: movie loaded (this mod draws every mod's speech lines)") == 1,
          "the first copy made the speech movie");
    check(dll().unload() == 0, "the first copy unloads");
    dll().input_hook = nullptr;
    check(ui_counts().scenes == 1, "its scene stays on the UI root");

    // A hot-reload host maps the new copy under the same mod slot.
    Dll& second = load_dll_copy(L"brennik-reloaded.dll");
    fill_link_of(second, long_lines());
    frames_then_ui(3);
    peer::send_event(s.peer_slot, "quarn.speech", say(s.near_ped, "After the reload", "Vera"));
    frames_then_ui(20);
    check(count_in_debugger_logs("speech: movie loaded (this mod draws every mod's speech lines)") == 2,
          "the new copy has a speech movie");
    UiCounts c = ui_counts();
    check(c.loads == 1 && c.scenes == 1 && c.views_live == 1, "it took over the scene: no second load (%u %u %u)",
          c.loads, c.scenes, c.views_live);
    check_contains(last_frame(), "After the reload", "the new copy's frames reach the movie it took over");
}

// A `quarn.speech` event is a bus event like any other: the speech board takes its line, and a
// mod that subscribed to every event ("*") hears it too.
SCENARIO(speech_event_reaches_the_board_and_every_subscriber) {
    ui_setup();
    speech_game_setup();
    SpeakingPed ped = plant_speaking_ped(1, {0.5f, 8, -1});
    LinkSetup first = two_mod_link(0);
    first.settings += "[speech]\nsecs = 20\n";
    SetEnvironmentVariableW(L"STANDIN_DLL", (exe_folder() + L"..\\win64\\brennik.dll").c_str());
    fill_link(first);
    SetEnvironmentVariableW(L"STANDIN_DLL", (exe_folder() + L"..\\win64\\event_demo.dll").c_str());
    Dll& demo = load_dll_copy(L"event_demo-beside.dll");
    fill_link_of(demo, two_mod_link(1));
    start_game_thread();
    run_frames(2);
    g_peer = peer::join("standin-peer", clock::now_ms());
    peer::send_event(g_peer, "quarn.speech", say(ped, "Heard by everyone", "Vera"));
    peer::send_event(g_peer, "peer.ping", {});
    frames_then_ui(30);
    check(count_in_debugger_logs("event_demo: heard quarn.speech from standin-peer with 11 value(s)") == 1,
          "the \"*\" subscriber heard the speech event once");
    check(count_in_debugger_logs("event_demo: heard peer.ping from standin-peer with 0 value(s)") == 1,
          "and the next event after it");
    check(count_in_debugger_logs(strf("speech: line from standin-peer on ped %#llx/%u: Started",
                                      (unsigned long long)ped.address, ped.handle)) == 1,
          "the speech host's board took the line and started it");
    check(!frames().empty() && last_frame().find("Heard by everyone") != std::string::npos,
          "the line reached the speech movie");
    g_peer = -1;
}
