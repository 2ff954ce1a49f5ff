// Button prompts between two copies of prompt_demo.dll (the framework with a test mod that offers
// one prompt, "Open" on A with key E, from its start hook): both entries meet on the bus's prompt
// board, the copy with the smaller owner id draws the one line through the game's help text, and
// when a copy unloads its entry leaves the board and the line.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/game.h"
#include "game/world.h"
#include "host/host.h"
#include "lib/bus_peer.h"
#include "lib/record.h"
#include "lib/scenario.h"

using namespace standin;
namespace peer = standin::bus_peer;

namespace {

constexpr uint64_t HELP_OBJECT = 0x78AEF28;
constexpr uint64_t HELP_CLEAR = 0x225D2C0;
constexpr uint64_t HELP_SHOW = 0x225CAA0;
constexpr uint64_t PROMPT_BOARD = 0x3E000;

struct HelpCall {
    std::string what;
    uint64_t object;
    std::string text;
};
Recorder<HelpCall> g_help;

uint64_t help_clear(uint64_t object, uint64_t) {
    g_help.add(HelpCall{"clear", object, ""});
    return 0;
}
uint64_t help_show(uint64_t object, float, const char* text) {
    g_help.add(HelpCall{"show", object, text});
    return 0;
}

// The owners of the board's used entries, in board order.
std::vector<uint16_t> board_owners() {
    std::vector<uint16_t> out;
    for (int i = 0; i < 16; i++) {
        uint16_t owner = peer::at<uint16_t>(PROMPT_BOARD + 8 + 88 * i);
        if (owner) out.push_back(owner);
    }
    return out;
}

std::string last_shown() {
    std::string s;
    for (const HelpCall& c : g_help.all())
        if (c.what == "show") s = c.text;
    return s;
}
size_t count_of(const std::string& what) {
    size_t n = 0;
    for (const HelpCall& c : g_help.all()) n += c.what == what;
    return n;
}

}  // namespace

SCENARIO(prompts_drawn_by_one_copy_and_gone_with_their_owner) {
    SetEnvironmentVariableW(L"STANDIN_DLL", (exe_folder() + L"..\\win64\\prompt_demo.dll").c_str());
    place_stub(HELP_CLEAR, (void*)&help_clear);
    place_stub(HELP_SHOW, (void*)&help_show);
    *game_at<uint64_t>(HELP_OBJECT) = 0x1234560;
    fill_link(two_mod_link(0));
    Dll& second = load_dll_copy(L"prompt_demo-second.dll");
    fill_link_of(second, two_mod_link(1));
    start_game_thread();
    run_frames(2);
    check(peer::region_ready(), "one bus region");
    check(board_owners().empty(), "no prompt before the start hooks ran");
    check(g_help.all().empty(), "and no line drawn");

    set_player(0x7FF612340000ull);
    run_frames(3);
    std::vector<uint16_t> owners = board_owners();
    check(owners.size() == 2 && owners[0] + owners[1] == 3, "each copy's entry is on the board (%zu)", owners.size());
    check(peer::at<uint64_t>(PROMPT_BOARD) == 0x314D525052415551ull, "under the board's magic");
    check(last_shown() == "(A) Open   (A) Open", "one line holds both copies' prompts (`%s`)", last_shown().c_str());
    // The first copy to run its start hook drew its own entry alone, then the line with both.
    size_t shows = count_of("show");
    check(shows == 2, "the line is drawn as it changes (%zu)", shows);
    run_frames(5);
    check(count_of("show") == shows, "and not again while unchanged (%zu)", count_of("show"));
    for (const HelpCall& c : g_help.all()) check(c.object == 0x1234560, "on the game's help-text object");

    // The second copy unloads: its entry leaves the board, and the drawing copy's line loses it.
    check(second.unload() == 0, "the second copy unloads");
    run_frames(2);
    owners = board_owners();
    check(owners.size() == 1 && owners[0] == 1, "only the first copy's entry stays (%zu)", owners.size());
    check(last_shown() == "(A) Open", "the line holds the first copy's prompt alone (`%s`)", last_shown().c_str());
    check(count_of("show") == shows + 1, "drawn once more (%zu)", count_of("show"));

    // The first copy unloads: the board empties and its line is cleared.
    size_t clears = count_of("clear");
    check(dll().unload() == 0, "the first copy unloads");
    run_frames(2);
    check(board_owners().empty(), "the board is empty");
    check(count_of("clear") == clears + 1, "the line is cleared");
    check(count_of("show") == shows + 1, "and nothing is drawn after");
}
