// What a menu keeps between two runs of the game, through a real DLL: menu_fixture.dll (its menu
// on F7: "Level", an Int row the mod refuses above 5; "Shield", a toggle; 22 action rows) runs
// twice, one process after the other, on one game folder. The first run sets Level, puts Shield
// on F9 and "Item 1" on the pad chord LB then A, and works both with the menu closed; the second
// finds the value and the bindings again, and refuses a chord that is taken.
#include <windows.h>

#include <string>

#include "game/game.h"
#include "game/script.h"
#include "game/ui.h"
#include "game/world.h"
#include "host/host.h"
#include "host/imports.h"
#include "lib/gamepad.h"
#include "lib/keyboard.h"
#include "lib/log.h"
#include "lib/record.h"
#include "lib/scenario.h"

using namespace standin;

namespace {

constexpr uint8_t VK_F7_ = 0x76, VK_F9_ = 0x78, VK_DOWN_ = 0x28, VK_RIGHT_ = 0x27, VK_INSERT_ = 0x2D,
                  VK_ESCAPE_ = 0x1B;
constexpr uint16_t XI_LB = 0x0100, XI_A = 0x1000, XI_Y = 0x8000;
constexpr uint64_t GAME_NOTIFY_MANAGER = 0x78AEF28;
constexpr uint64_t GAME_NOTIFY = 0x225CA60;

Recorder<std::string> g_notices;
Recorder<std::wstring> g_store_writes;

// The game's MoveFileExW, through which the DLL's atomic writes put a file in place: each move
// onto store.txt is one write of the store.
BOOL WINAPI counting_move(LPCWSTR from, LPCWSTR to, DWORD flags) {
    std::wstring target(to);
    if (target.size() >= 9 && target.compare(target.size() - 9, 9, L"store.txt") == 0) g_store_writes.add(target);
    return MoveFileExW(from, to, flags);
}

uint64_t notify_routine(uint64_t, const char* text) {
    g_notices.add(std::string(text));
    return 1;
}

size_t notices(const std::string& text) {
    size_t n = 0;
    for (const std::string& t : g_notices.all()) n += t == text;
    return n;
}

// The fixture DLL with the game's UI, notifications, keyboard and pad.
void start() {
    std::wstring path = exe_folder() + L"..\\win64\\menu_fixture.dll";
    SetEnvironmentVariableW(L"STANDIN_DLL", path.c_str());
    keyboard_take_over();
    gamepad_take_over();
    plant_control_action();
    fill_imports({IMPORT_GET_FILE_ATTRIBUTES, IMPORT_CREATE_DIRECTORY, IMPORT_DELETE_FILE});
    set_import(IMPORT_MOVE_FILE, (const void*)&counting_move);
    place_stub(GAME_NOTIFY, (const void*)&notify_routine);
    *game_at<uint64_t>(GAME_NOTIFY_MANAGER) = 0x1234560;
    ui_setup();
    boot();
    run_frames(2);
}

// The last root.quarn_set the movie took, as its JSON arguments.
std::string last_set() {
    ui_wait_frames(3);
    std::string last;
    for (const MovieCall& c : movie_calls())
        if (c.call == "invoke" && c.name == "root.quarn_set" && c.ok) last = c.args;
    return last;
}

void pad_for(uint16_t buttons, int frames) {
    gamepad_set(buttons);
    run_frames(frames);
}

std::string store_text() { return read_whole_file(game_folder() + L"mods\\menu_fixture\\store.txt"); }

}  // namespace

SCENARIO(menu_memory_survives_a_restart) {
    check(run_part("menu_memory_first_run"), "the first run sets Level and binds two rows");
    std::string store = store_text();
    check_contains(store, "\nremember.p1.level\t5\n", "the store keeps Level's value (not the mod's own 4)");
    check_contains(store, "\nbind.1\tF9|p1|shield\n", "Shield's binding is stored");
    check_contains(store, "\nbind.2\tpad:LB>A|p1|~Item 1\n", "Item 1's pad chord is stored");
    check(run_part("menu_memory_second_run"), "the second run finds them again");
}

SCENARIO_PART(menu_memory_first_run) {
    start();
    key_tap(VK_F7_, 2, 5);
    check(count_lines_with(log_text(), "menu opened; pad sources: ") == 1, "F7 opens the menu");
    // Left open and untouched for 2.4 s, the menu changes the store once: the root page's
    // (empty) way in, written a second later.
    run_frames(150);
    check(g_store_writes.size() == 1, "the open menu writes the store once (%zu writes)", g_store_writes.size());
    check_contains(store_text(), "\nnav.p1\t\n", "the root page's way in is stored");
    key_tap(VK_RIGHT_, 2, 10);
    check(count_log_message("fixture: level 5") == 1, "Right sets Level to 5");

    // Shield on a key: Insert asks, F9 is the key.
    key_tap(VK_DOWN_, 2, 10);
    key_tap(VK_INSERT_, 2, 5);
    check(count_log_message("menu: binding a key to the highlighted row") == 1, "Insert starts binding Shield");
    check_contains(last_set(), "Press the keys for \\\"Shield\\\"", "the description says how");
    key_tap(VK_F9_, 2, 5);
    check(count_log_message("menu: \"Shield\" is on F9 now.") == 1, "F9 is taken for Shield");
    check(notices("\"Shield\" is on F9 now.") == 1, "and the game's notification says so");
    check_contains(last_set(), "Shield\\t\\t0\\t\\tF9", "the row shows its key");

    // Item 1 on a pad chord: Y held asks, then LB held and A pressed.
    key_tap(VK_DOWN_, 2, 10);
    pad_for(XI_Y, 45);
    pad_for(0, 3);
    check(count_log_message("menu: binding a key to the highlighted row") == 2, "holding Y starts binding Item 1");
    pad_for(XI_LB, 3);
    pad_for(XI_LB | XI_A, 3);
    pad_for(0, 5);
    check(count_log_message("menu: \"Item 1\" is on LB+A now.") == 1, "LB then A is taken for Item 1");
    check(count_log_message("fixture: row 2") == 0, "the chord's A did not select the row");
    key_tap(VK_F7_, 2, 30);
    check(count_log_message("menu: closed") == 1, "F7 closes the menu");
    check(count_log_message("menu: 2 row(s) on keys") == 1, "two rows are on keys now");

    // With the menu closed the bound key and chord work their rows.
    key_tap(VK_F9_, 2, 5);
    check(count_log_message("menu: F9 works `shield`") == 1, "F9 works Shield with the menu closed");
    check(count_log_message("fixture: shield on") == 1, "the mod hears the toggle");
    check(notices("Shield: On") == 1, "the notice says Shield's new value");
    pad_for(XI_LB, 3);
    pad_for(XI_LB | XI_A, 3);
    pad_for(0, 3);
    check(count_log_message("menu: LB+A works `~Item 1`") == 1, "LB then A works Item 1");
    check(count_log_message("fixture: row 2") == 1, "the mod hears Item 1 selected");

    run_frames(90);  // the store is written once left alone for a second
    check_contains(store_text(), "\nremember.p1.shield\t1\n", "the shield F9 turned on is remembered too");
    finish();
}

SCENARIO_PART(menu_memory_second_run) {
    start();
    check(count_log_message("menu: 2 row(s) on keys") == 1, "the bindings are read back at once");
    check(count_log_message("fixture: level 5") == 0, "nothing is handed back before the player exists");
    set_player(1);
    run_frames(330);
    check(count_log_message("menu: remembered `level` = 5") == 1, "5 s after the player exists Level comes back");
    check(count_log_message("menu: remembered `shield` = 1") == 1, "and Shield");
    check(count_log_message("menu: 2 remembered value(s) handed back") == 1, "both handed back");
    check(count_log_message("fixture: level 5") == 1 && count_log_message("fixture: shield on") == 1,
          "the mod took them");

    key_tap(VK_F7_, 2, 5);
    std::string args = last_set();
    check_contains(args, "Level\\t5\\t", "the menu shows Level 5");
    check_contains(args, "1\\tShield\\t\\t0\\t\\tF9", "Shield on, on F9");
    check_contains(args, "Item 1\\t\\t0\\t\\tLB+A", "Item 1 on LB+A");
    // Nothing changed: the open menu never rewrites the store.
    run_frames(150);
    check(g_store_writes.size() == 0, "the menu left open writes nothing (%zu writes)", g_store_writes.size());

    // A chord another row has is refused, and the capture goes on until Esc.
    for (int i = 0; i < 3; i++) key_tap(VK_DOWN_, 2, 10);
    key_tap(VK_INSERT_, 2, 5);
    key_tap(VK_F9_, 2, 5);
    check(count_log_message("menu: F9 is taken by shield. Try another.") == 1, "F9 is refused for Item 2");
    check(notices("F9 is taken by shield. Try another.") == 1, "and the notification says so");
    check_contains(last_set(), "Press the keys for \\\"Item 2\\\"", "the capture goes on");
    key_tap(VK_ESCAPE_, 2, 5);
    check(last_set().find("Press the keys for") == std::string::npos, "Esc ends it");
    check(count_log_message("menu: closed") == 0, "without closing the menu");
    key_tap(VK_F7_, 2, 30);
    key_tap(VK_F9_, 2, 5);
    check(count_log_message("menu: F9 works `shield`") == 1, "F9 still works Shield");
    check(notices("Shield: Off") == 1, "which goes off");
    finish();
}
