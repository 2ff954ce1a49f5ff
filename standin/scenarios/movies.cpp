// UI movies. The stand-in game's UI (game/ui.h) checked on its own: a movie view built and shown
// through the game's routines is advanced by the UI thread once a frame, with the argument
// registers arriving intact, through the planted prologue or through another party's hook in
// front of it; its ActionScript interface records calls and knows the names of its own code.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/game.h"
#include "game/ui.h"
#include "lib/scenario.h"

using namespace standin;

namespace {

constexpr uint64_t FILE_DESCRIPTOR = 0x14E7EB0, LOAD_FILE = 0x5A99D30, STRING_HASH = 0x4FC1290;
constexpr uint64_t STORE_SLOT = 0x198D1D0, STORE_ENTRY = 0x3B530, GAME_ALLOC = 0x4F97130;
constexpr uint64_t VIEW_CONSTRUCT = 0x59D520, NODE_CONSTRUCT = 0x19C36E0, NODE_SHOW = 0x102D7C0;
constexpr uint64_t NODE_HIDE = 0x102D8E0;

template <class... A>
uint64_t call(uint64_t off, A... args) {
    using Fn = uint64_t (*)(decltype(uint64_t(args))...);
    return reinterpret_cast<Fn>(game_addr(off))(uint64_t(args)...);
}

// A minimal uncompressed movie: header, one DoABC2 tag whose string pool holds `names`, End.
std::vector<uint8_t> tiny_movie(const std::vector<std::string>& names) {
    std::vector<uint8_t> abc = {0x10, 0x00, 0x2E, 0x00, 0, 0, 0};  // version, empty int/uint/double pools
    abc.push_back(uint8_t(names.size() + 1));
    for (const std::string& n : names) {
        abc.push_back(uint8_t(n.size()));
        abc.insert(abc.end(), n.begin(), n.end());
    }
    std::vector<uint8_t> tag = {0, 0, 0, 0, 'm', 0};  // flags, name
    tag.insert(tag.end(), abc.begin(), abc.end());
    std::vector<uint8_t> m = {'G', 'F', 'X', 13, 0, 0, 0, 0, 0x08, 0, 0, 24, 1, 0};  // 1-bit RECT of zeros
    uint16_t head = uint16_t((82 << 6) | 0x3F);
    m.push_back(uint8_t(head)), m.push_back(uint8_t(head >> 8));
    uint32_t len = uint32_t(tag.size());
    for (int i = 0; i < 4; i++) m.push_back(uint8_t(len >> (8 * i)));
    m.insert(m.end(), tag.begin(), tag.end());
    m.push_back(0), m.push_back(0);
    uint32_t total = uint32_t(m.size());
    std::memcpy(m.data() + 4, &total, 4);
    return m;
}

// Loads, stores and builds a movie view the way the game would be asked to, and shows it.
uint64_t show_a_movie(const std::vector<uint8_t>& bytes, const char* name) {
    uint8_t descriptor[256] = {};
    call(FILE_DESCRIPTOR, descriptor, 256, bytes.data(), bytes.size(), 0, name);
    uint64_t loader = get<uint64_t>(game_addr(MOVIE_LOADER_GLOBAL));
    uint64_t file = call(LOAD_FILE, get<uint64_t>(loader + 8), get<uint32_t>(loader + 0x18), descriptor);
    uint32_t hash = uint32_t(call(STRING_HASH, 1, name));
    uint32_t slot = 0;
    call(STORE_SLOT, game_addr(MOVIE_STORE), &slot, hash, 0);
    uint64_t entry = call(STORE_ENTRY, game_addr(MOVIE_STORE), slot);
    if (!file || !entry) return 0;
    put<uint64_t>(entry + 8, file);
    static uint32_t record[3];
    record[0] = hash, record[1] = (slot + 0x100) | 0x50000000, record[2] = 6;
    uint64_t ref[2] = {reinterpret_cast<uint64_t>(record), 0};
    uint32_t params[13] = {};
    float wh[4] = {1920, 1080, 1920, 1080};
    std::memcpy(params + 4, wh, 16);
    params[8] = hash, params[9] = 134, params[11] = 1, params[12] = 1;
    uint64_t view = call(GAME_ALLOC, 0x1100);
    call(VIEW_CONSTRUCT, view, ref, params);
    uint64_t node = call(GAME_ALLOC, 208);
    call(NODE_CONSTRUCT, node);
    put<uint64_t>(node + 0x78, view);
    call(NODE_SHOW, node, 0);
    return view;
}

// Calls the movie's interface the way the DLL's detour would.
bool invoke(uint64_t view, const char* method) {
    uint64_t iface = get<uint64_t>(get<uint64_t>(view + 0xC0) + 0x18);
    uint64_t table = get<uint64_t>(iface);
    using Fn = uint64_t (*)(uint64_t, const char*, uint8_t*, uint8_t*, uint64_t);
    uint8_t result[48] = {}, arg[48];
    std::memset(arg, 0xFF, 16);
    std::memset(arg + 16, 0, 32);
    arg[24] = 3;  // int
    arg[32] = 42;
    return reinterpret_cast<Fn>(get<uint64_t>(table + 0x1C8))(iface, method, result, arg, 1) & 0xFF;
}

void advance_runs(bool chained) {
    ui_setup(UiOptions{chained});
    check(chained ? advance_bytes_now()[0] == 0xE9 : advance_is_original(),
          chained ? "another party's jump sits at the Advance routine" : "the prologue is planted");
    uint64_t view = show_a_movie(tiny_movie({"quarn_set", "quarn_hide"}), "quarn_menu_0");
    check(view != 0, "a movie view was built and shown");
    check(ui_wait_frames(5), "the UI thread runs frames");
    check(advance_body_calls() >= 10, "Advance reached its body for both shown movies every frame (%llu calls)",
          (unsigned long long)advance_body_calls());
    check(advance_intact_calls() == advance_body_calls(), "every argument register arrived intact");
    if (chained) check(other_hook_calls() >= 5, "the other party's hook ran on the way");
    check(advance_on_dead_views() == 0, "no Advance call for a dead view");

    check(invoke(view, "root.quarn_set"), "Invoke of a function the movie's code names answers true");
    check(!invoke(view, "root.quarn_nothing"), "Invoke of a name its code lacks answers false");
    std::vector<MovieCall> calls = movie_calls();
    check(calls.size() == 2 && calls[0].movie == "quarn_menu_0" && calls[0].args == "[{\"t\":\"int\",\"v\":42}]" &&
              calls[0].ok && !calls[1].ok,
          "both calls were recorded with their arguments and answers");
    std::string file = read_whole_file(exe_folder() + L"movie-calls-" +
                                       std::wstring(scenario_name().begin(), scenario_name().end()) + L".jsonl");
    check_contains(file,
                   "{\"frame\":", "the calls file has lines");
    check_contains(file, "\"movie\":\"quarn_menu_0\",\"call\":\"invoke\",\"method\":\"root.quarn_set\",\"args\":[{\"t\":\"int\",\"v\":42}],\"ok\":true}\n",
                   "the calls file holds the Invoke");
    finish();
}

}  // namespace

SELF_CHECK(ui_advance) { advance_runs(false); }

SELF_CHECK(ui_advance_chained) { advance_runs(true); }
