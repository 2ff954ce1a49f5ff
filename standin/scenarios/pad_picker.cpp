// The pad menu between two mods of the framework in one game: brennik.dll (slot 0) and
// menu_fixture.dll (slot 1) both publish a menu and the same pad_host score, so the owner of the
// first menu export, brennik, hosts the chord. Its chord shows the picker of both menus; picking
// the fixture's opens that menu in the other mod through its bus entry (code 3), and while that
// menu holds the game's input the host shares the pad's buttons on the bus.
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "game/game.h"
#include "game/ui.h"
#include "host/host.h"
#include "lib/gamepad.h"
#include "lib/bus_peer.h"
#include "lib/redirect.h"
#include "lib/scenario.h"

using namespace standin;
namespace peer = standin::bus_peer;

namespace {

constexpr uint16_t XI_DOWN = 0x0002, XI_VIEW = 0x0020, XI_A = 0x1000, XI_B = 0x2000;
constexpr uint64_t GAME_DISABLE_CONTROL_ACTION = 0x4BC94F0;
constexpr uintptr_t GAME_WINDOW = 0x10010;
constexpr uint64_t SHARED_PAD_WORD = 0x30;


SHORT WINAPI no_key_down(int) { return 0; }
HWND WINAPI game_in_front() { return reinterpret_cast<HWND>(GAME_WINDOW); }
DWORD WINAPI game_window_process(HWND, DWORD* process) {
    if (process) *process = GetCurrentProcessId();
    return 1;
}
void control_action(void*) {}

// The game's own pad record 0 (its button word: bit 12 Up): the source the host shares, beside
// GameInput; XInput every mod reads for itself.
constexpr uint64_t GAME_PAD_RECORD = 0x9AB1CE0;
constexpr uint64_t GAME_PAD_OBJECT_TABLE = 0x65F1CC0;
void game_pad_buttons(bool counts, uint32_t word) {
    *game_at<uint64_t>(GAME_PAD_RECORD) = counts ? game_addr(GAME_PAD_OBJECT_TABLE) : 0;
    *game_at<uint8_t>(GAME_PAD_RECORD + 0x28) = counts ? 1 : 0;
    *game_at<uint32_t>(GAME_PAD_RECORD + 0x4A8) = word;
}

void press(uint16_t buttons, int frames = 3, int after = 4) {
    gamepad_set(buttons);
    run_frames(frames);
    gamepad_set(0);
    run_frames(after);
}

// The texts of the last page a movie took.
std::string last_page() {
    ui_wait_frames(3);
    std::string last;
    for (const MovieCall& c : movie_calls())
        if (c.call == "invoke" && c.name == "root.quarn_set" && c.ok) last = c.args;
    return last;
}
bool shows(const std::string& page, const std::string& text) {
    return page.find("{\"t\":\"str\",\"v\":\"" + text + "\"}") != std::string::npos;
}
size_t lines_with(const std::string& part) {
    size_t n = 0;
    for (const std::string& l : debugger_lines()) n += l.find(part) != std::string::npos;
    return n;
}

}  // namespace

SCENARIO(pad_picker_opens_another_mods_menu_and_shares_the_pad) {
    gamepad_take_over();
    redirect_exports(L"user32.dll", {{"GetAsyncKeyState", (const void*)&no_key_down},
                                     {"GetForegroundWindow", (const void*)&game_in_front},
                                     {"GetWindowThreadProcessId", (const void*)&game_window_process}});
    place_stub(GAME_DISABLE_CONTROL_ACTION, (const void*)&control_action);
    ui_setup();
    SetEnvironmentVariableW(L"STANDIN_DLL", (exe_folder() + L"..\\win64\\brennik.dll").c_str());
    fill_link(two_mod_link(0));
    SetEnvironmentVariableW(L"STANDIN_DLL", (exe_folder() + L"..\\win64\\menu_fixture.dll").c_str());
    Dll& fixture = load_dll_copy(L"menu_fixture-beside.dll");
    fill_link_of(fixture, two_mod_link(1));
    start_game_thread();
    run_frames(70);  // past the first elections
    check(peer::region_ready(), "both mods on one bus");

    // The host's chord: only brennik answers it (the fixture waits for L3 + R3), with the picker.
    gamepad_set(XI_VIEW | XI_DOWN);
    run_frames(45);
    gamepad_set(0);
    run_frames(4);
    check(count_in_debugger_logs("pad menu: View + DPadDown held 600 ms") == 2,
          "the chord fired once in each mod (the host's pad_chord is every mod's chord)");
    check(count_in_debugger_logs("pad menu: picker with 2 mod menus") == 1, "the host shows the picker of both menus");
    check(count_in_debugger_logs("menu: page \"QUarn Mods\" [en]: Brennik | Menu Fixture") == 1,
          "the picker page lists Brennik, then Menu Fixture");
    check(lines_with("pad menu: opened with") == 0, "and the other mod opens nothing of its own");
    size_t opened = lines_with("menu opened; ");

    std::string page;
    // Down to the fixture's row and A: the picker closes and the other mod opens its menu.
    press(XI_DOWN);
    press(XI_A);
    run_frames(4);
    page = last_page();
    check(shows(page, "Fixture") && shows(page, "1 / 24"), "the fixture's own menu is on screen");
    check(lines_with("menu opened; ") == opened + 1 &&
              count_in_debugger_logs("menu: page \"Fixture\" [en]: Level | Shield | Item 1 | Item 2") == 1,
          "opened by that mod");
    check(lines_with("didn't open its menu") == 0, "its entry answered the call");

    // The other mod's menu holds the game's input: the host writes the game pad's buttons on the
    // bus.
    game_pad_buttons(true, 1u << 12);
    run_frames(3);
    uint64_t word = peer::at<uint64_t>(SHARED_PAD_WORD);
    uint64_t now = clock::now_ms() & 0xFFFFFFFFFFFFull;
    check((word & 0xFFFF) == 0x0001 && now - (word >> 16) <= 32,
          "the shared pad word holds Up, stamped this tick (0x%llx, now %llu)", (unsigned long long)word,
          (unsigned long long)now);
    game_pad_buttons(false, 0);
    run_frames(2);
    word = peer::at<uint64_t>(SHARED_PAD_WORD);
    check((word & 0xFFFF) == 0 && (clock::now_ms() & 0xFFFFFFFFFFFFull) - (word >> 16) <= 32,
          "no button down: the stamp alone, still fresh (0x%llx)", (unsigned long long)word);

    // B closes the fixture's menu; once its hold on the input ends the host stops sharing.
    press(XI_B);
    run_frames(40);
    uint64_t last = peer::at<uint64_t>(SHARED_PAD_WORD);
    run_frames(20);
    check(peer::at<uint64_t>(SHARED_PAD_WORD) == last && (last & 0xFFFF) == 0,
          "the menu closed: the word keeps its last stamp without buttons (0x%llx)", (unsigned long long)last);
    check(count_in_debugger_logs("fixture: closed") == 1, "the fixture heard its menu close");
}
