// The phone surface through the real framework: phone_demo.dll (the framework with a test mod
// that registers the phone app "notes") in the stand-in game, and phone_producer.exe beside it as
// the app's renderer. The game's render thread draws the 3D phone's screen once a frame through
// the draw command's method table; what the producer publishes must reach that screen, the keys
// pressed while the phone is up must reach the producer, and its messages the app.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "game/game.h"
#include "game/phone.h"
#include "host/host.h"
#include "lib/phone_pattern.h"
#include "lib/record.h"
#include "lib/render.h"
#include "lib/scenario.h"

using namespace standin;

namespace {

constexpr uint64_t NOTIFY_MANAGER = 0x78AEF28;
constexpr uint64_t NOTIFY_ROUTINE = 0x225CA60;
constexpr uint64_t GAME_KEY_BUFFER = 0x9AB17E8;
constexpr uint64_t GAME_KEY_BUFFER_INDEX = 0x9AB1AE8;
constexpr uint8_t VK_TAB_ = 0x09, VK_UP_ = 0x26, VK_DOWN_ = 0x28, VK_NUMPAD5_ = 0x65, VK_Q_ = 0x51, VK_E_ = 0x45,
                  VK_W_ = 0x57;

// The game's control-action script function: (pad, control hash, flag), through a call block.
constexpr uint64_t GAME_DISABLE_CONTROL_ACTION = 0x4BC94F0;
struct ScriptCall {
    uint64_t* args;
    uint64_t* results;
    uint32_t arg_count;
    uint32_t result_count;
};
Recorder<uint32_t> g_disabled;
void control_action(ScriptCall* c) {
    if (c && c->arg_count == 3) g_disabled.add(uint32_t(c->args[1]));
}
bool disabled(uint32_t hash) {
    auto all = g_disabled.all();
    return std::find(all.begin(), all.end(), hash) != all.end();
}

Recorder<std::string> g_notes;
uint64_t notify_routine(uint64_t, const char* text) {
    g_notes.add(text);
    return 1;
}

// Loads phone_demo.dll unless the run names another DLL.
void use_phone_demo() {
    wchar_t buf[8];
    if (GetEnvironmentVariableW(L"STANDIN_DLL", buf, 8) == 0)
        SetEnvironmentVariableW(L"STANDIN_DLL", (exe_folder() + L"..\\win64\\phone_demo.dll").c_str());
    // The game has user32.dll loaded; the framework finds its window and patching functions there.
    LoadLibraryW(L"user32.dll");
    place_stub(NOTIFY_ROUTINE, (void*)&notify_routine);
    place_stub(GAME_DISABLE_CONTROL_ACTION, (void*)&control_action);
    *game_at<uint64_t>(NOTIFY_MANAGER) = 0x1234560;
}

// The game's own key state, which the framework reads while no window of this process is in front.
void keys_down(std::initializer_list<uint8_t> vks) {
    uint8_t* buffer = game_ptr(GAME_KEY_BUFFER);
    std::memset(buffer, 0, 512);
    for (uint8_t vk : vks) buffer[vk] = 0x80;
    *game_at<uint32_t>(GAME_KEY_BUFFER_INDEX) = 0;
}
// The game's first pad record with this button word (its own bit order: 4 Y, 15 Left).
constexpr uint64_t GAME_PAD_RECORDS = 0x9AB1CE0;
constexpr uint64_t GAME_PAD_RECORD_VTABLE = 0x65F1CC0;
constexpr uint32_t GAME_PAD_Y = 1u << 4, GAME_PAD_LEFT = 1u << 15;
void game_pad(uint32_t word) {
    *game_at<uint64_t>(GAME_PAD_RECORDS) = game_addr(GAME_PAD_RECORD_VTABLE);
    *game_at<uint8_t>(GAME_PAD_RECORDS + 0x28) = 1;
    *game_at<uint32_t>(GAME_PAD_RECORDS + 0x4A8) = word;
}
// A pad press, the same way.
void pad_tap(uint32_t word) {
    game_pad(word);
    run_frames(3);
    game_pad(0);
    run_frames(5);
}

// One press: down for three frames, then up for five (a key pressed again within 49 ms of its
// release is taken as bouncing).
void tap(uint8_t vk) {
    keys_down({vk});
    run_frames(3);
    keys_down({});
    run_frames(5);
}

std::vector<std::string> messages() { return log_messages(log_text()); }
bool logged(const std::string& m) {
    auto ms = messages();
    return std::find(ms.begin(), ms.end(), m) != ms.end();
}
size_t logged_count(const std::string& m) {
    auto ms = messages();
    return size_t(std::count(ms.begin(), ms.end(), m));
}

// Runs game frames (with a short real-time pause each, for the producer) until `done` holds.
bool frames_until(const std::function<bool()>& done, uint32_t ms = 15000) {
    DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) {
        if (done()) return true;
        run_frames(1);
        Sleep(2);
    }
    return done();
}

struct Producer {
    PROCESS_INFORMATION pi{};
    std::wstring report;
    bool start() {
        report = game_folder() + L"producer.txt";
        std::wstring exe = exe_folder() + L"phone_producer.exe";
        std::wstring cmd = L"\"" + exe + L"\" \"" + game_folder() + L"phone_surface.shm\" \"" + report + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        return CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string text = read_whole_file(report), cur;
        for (char c : text) {
            if (c == '\n') out.push_back(cur), cur.clear();
            else if (c != '\r') cur.push_back(c);
        }
        return out;
    }
    bool has(const std::string& line) const {
        auto ls = lines();
        return std::find(ls.begin(), ls.end(), line) != ls.end();
    }
    std::vector<std::string> inputs() const {
        std::vector<std::string> out;
        for (const std::string& l : lines())
            if (l.rfind("input ", 0) == 0) out.push_back(l.substr(0, l.find(" time=")));
        return out;
    }
    bool wait_exit(uint32_t ms) { return WaitForSingleObject(pi.hProcess, ms) == WAIT_OBJECT_0; }
    // finish() ends the process without running destructors, and a producer left running would
    // keep the test's output open: every scenario stops its producer before it finishes.
    void stop() {
        if (pi.hProcess) {
            TerminateProcess(pi.hProcess, 0);
            WaitForSingleObject(pi.hProcess, 5000);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
            pi = PROCESS_INFORMATION{};
        }
    }
    ~Producer() { stop(); }
};

// The screen's pixels as a picture, and how far they are from what `expect` says each pixel is.
int worst_difference(const std::function<void(uint32_t, uint32_t, uint8_t[3])>& expect) {
    phone::Image& t = phone::target();
    int worst = 0;
    for (uint32_t y = 0; y < t.height(); y++)
        for (uint32_t x = 0; x < t.width(); x++) {
            uint8_t want[3];
            expect(x, y, want);
            const uint8_t* got = &t.pixels[(size_t(y) * t.width() + x) * 4];
            for (int c = 0; c < 3; c++) worst = std::max(worst, std::abs(int(got[c]) - int(want[c])));
            if (got[3] != 255) worst = std::max(worst, 256);
        }
    return worst;
}

void save_screen(const std::string& name) {
    phone::Image& t = phone::target();
    Image im;
    im.width = t.width();
    im.height = t.height();
    im.rgb.resize(size_t(im.width) * im.height * 3);
    for (size_t i = 0; i < size_t(im.width) * im.height; i++)
        for (int c = 0; c < 3; c++) im.rgb[i * 3 + c] = t.pixels[i * 4 + c];
    std::vector<uint8_t> png = encode_png(im);
    std::wstring path = picture_path(name);
    check(write_whole_file(path, std::string(png.begin(), png.end())), "the phone's screen is saved as %s",
          narrow(path).c_str());
}

bool entries_hold_game_methods() {
    return *game_at<uint64_t>(phone::DRAW_A_ENTRY) == game_addr(phone::DRAW_A) &&
           *game_at<uint64_t>(phone::DRAW_B_ENTRY) == game_addr(phone::DRAW_B);
}

bool in_dll(uint64_t address) {
    HMODULE m = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(address), &m) &&
           m == dll().module;
}

const char* const HOOKED = "quarn::surface: hooked 3D phone render target (UiMovieRtDrawCmd)";
const char* const SHUTDOWN = "quarn::surface: shutdown complete (vtables restored)";

}  // namespace

SCENARIO(phone_surface_end_to_end) {
    use_phone_demo();
    phone::plant();
    boot();
    phone::start_render_thread();
    run_frames(3);

    // Set-up: the files for the player process, both hooks, the region.
    check(logged(HOOKED), "both draw methods are hooked");
    check(in_dll(*game_at<uint64_t>(phone::DRAW_A_ENTRY)) && in_dll(*game_at<uint64_t>(phone::DRAW_B_ENTRY)),
          "both method-table entries lead into the DLL");
    check(logged("quarn::surface: initialized phone_surface.shm (1024x1024, 13144064 bytes)"),
          "a fresh region is initialised");
    check_text(read_whole_file(game_folder() + L"surfaces\\active_phone.toml"),
               "# Managed by QUarn phone surface runtime. Read by quarn-play to launch the surface host.\n"
               "id = \"notes\"\ntitle = \"Notes\"\nproducer = \"cef\"\nregion = \"phone_surface.shm\"\n"
               "width = 512\nheight = 1024\napp_dir = \"surfaces/apps/notes\"\n",
               "surfaces\\active_phone.toml names the app and the region");
    check_contains(read_whole_file(game_folder() + L"surfaces\\apps\\notes\\index.html"), "<title>Notes</title>",
                   "the app's inline page is written to its folder");
    std::vector<phone::DrawCall> d = phone::draws.all();
    std::vector<uint64_t> results = phone::draw_results.all();
    bool args = !d.empty();
    for (const phone::DrawCall& c : d)
        args &= c.method == 'A' ? c.a2 == 0x1111 && c.a3 == 0x2222 && c.a4 == 0x3333
                                : c.a2 == 0x4444 && c.a3 == 0x5555 && c.a4 == 0x6666;
    check(args, "the game's own draw methods still run, with their arguments intact (%zu calls)", d.size());
    bool passed = results.size() >= 2;
    for (size_t i = 0; i < results.size(); i++)
        passed &= results[i] == (i % 2 == 0 ? phone::DRAW_A_RESULT : phone::DRAW_B_RESULT);
    check(passed, "their results come back through the hooks");
    check(!logged("phone_demo: on_open"), "with no producer the app is not opened");
    check(phone::created.size() == 0, "and no staging image is made");

    // The producer attaches: the app opens and the first frame reaches the screen unchanged.
    Producer producer;
    if (!check(producer.start(), "phone_producer.exe starts")) finish();
    check(frames_until([] { return logged("phone_demo: on_open"); }), "the app opens once a producer is attached");
    if (!check(frames_until([] { return phone::copies.size() > 0; }), "a frame is copied onto the screen")) {
        producer.stop();
        finish();
    }
    check(frames_until([&] { return producer.has("visible 1"); }), "the producer sees the app visible");
    std::vector<phone::Created> made = phone::created.all();
    check(made.size() == 3 && made[0].image == 0 && made[0].format == 29 && made[1].image && made[2].image &&
              made[1].format == 28 && made[2].format == 28,
          "sRGB staging images are refused, so both are made linear (%zu creations)", made.size());
    check(logged("quarn::surface: staging ring ready (512x1024 fmt=0x1c)"), "the staging ring is logged");
    std::vector<std::string> ms = messages();
    check(std::count_if(ms.begin(), ms.end(), [](const std::string& m) {
              return m.rfind("quarn::surface: live 3D phone glass blit active (ok=1, 512x1024 fmt=0x1d, seq=", 0) == 0;
          }) == 1,
          "the first blit is logged once");
    run_frames(2);
    int worst = worst_difference([](uint32_t x, uint32_t y, uint8_t out[3]) {
        uint8_t p[4];
        phone_pattern::first_frame(x, y, p);
        out[0] = p[2], out[1] = p[1], out[2] = p[0];
    });
    check(worst == 0, "the screen shows the producer's first picture exactly, alpha opaque (worst %d)", worst);
    save_screen("phone_1_first_frame");
    std::vector<phone::Copy> copies = phone::copies.all();
    check(copies[0].context == phone::context_address() && copies[0].destination == phone::target_address(),
          "the copy is recorded on the render thread's graphics context, onto the screen");
    std::vector<phone::Transition> tr = phone::transitions.all();
    auto has_state = [&](uint32_t s, uint64_t image) {
        return std::any_of(tr.begin(), tr.end(), [&](const phone::Transition& t) {
            return t.state == s && t.mask == 0xFFFFFFFFFFFFull && (!image || t.image == image);
        });
    };
    check(has_state(280, 0) && has_state(281, phone::target_address()) && has_state(259, phone::target_address()),
          "the images are moved to copy source, copy destination and back to shader reading");

    // While the app is up the game's own phone controls are held back, and so are the rest but
    // the ones the game keeps.
    g_disabled.clear();
    run_frames(2);
    check(disabled(0xFEFAB9B4) && disabled(0xCEFD9220), "the game's phone controls are held back");
    check(g_disabled.size() > 2 && !disabled(0xDD833287), "other controls are held back, the kept ones are not");

    // Keys while the phone is up reach the producer in order; others are not forwarded.
    tap(VK_UP_);
    tap(VK_W_);
    tap(VK_DOWN_);
    pad_tap(GAME_PAD_LEFT);
    tap(VK_NUMPAD5_);
    check(frames_until([&] { return producer.inputs().size() >= 4; }), "the producer reads the presses");
    std::vector<std::string> in = producer.inputs();
    check(in == std::vector<std::string>({"input kind=11 code=0", "input kind=11 code=1", "input kind=11 code=2",
                                          "input kind=11 code=4"}),
          "Up, Down, the pad's Left and Numpad5 arrive as codes 0, 1, 2 and 4, W not at all (%zu events)", in.size());

    // Its answer: three messages; the one that is not UTF-8 is dropped, "show:stock" hides the app.
    check(frames_until([] { return logged("phone_demo: message `show:stock`"); }), "the messages are delivered");
    check(logged_count("phone_demo: message `hello`") == 1, "\"hello\" is delivered once");
    ms = messages();
    check(std::count_if(ms.begin(), ms.end(), [](const std::string& m) { return m.rfind("phone_demo: message", 0) == 0; }) == 2,
          "the bytes that are not UTF-8 are consumed and dropped");
    check(frames_until([] { return logged("phone_demo: on_close"); }), "the app's answer shows the stock phone");
    check(frames_until([&] { return producer.has("visible 0"); }), "the producer sees the app hidden");

    // Tab toggles between the stock phone and the app, with its notifications.
    g_notes.clear();
    tap(VK_TAB_);
    check(frames_until([] { return logged_count("phone_demo: on_open") == 2; }), "Tab brings the app back");
    tap(VK_TAB_);
    check(frames_until([] { return logged_count("phone_demo: on_close") == 2; }), "Tab again shows the stock phone");
    tap(VK_TAB_);
    check(g_notes.all() == std::vector<std::string>({"Phone: Notes (Tab/Y for Stock)", "Phone: Stock UI (Tab/Y for Notes)",
                                                     "Phone: Notes (Tab/Y for Stock)"}),
          "each toggle shows its notification (%zu)", g_notes.size());
    check(frames_until([] { return logged_count("phone_demo: on_open") == 3; }), "and the app is open again");
    // The pad's Y toggles the same way.
    g_notes.clear();
    pad_tap(GAME_PAD_Y);
    check(frames_until([] { return logged_count("phone_demo: on_close") == 3; }), "the pad's Y shows the stock phone");
    pad_tap(GAME_PAD_Y);
    check(frames_until([] { return logged_count("phone_demo: on_open") == 4; }), "Y again brings the app back");
    check(g_notes.all() == std::vector<std::string>({"Phone: Stock UI (Tab/Y for Notes)", "Phone: Notes (Tab/Y for Stock)"}),
          "with the same notifications (%zu)", g_notes.size());

    // A second picture larger than the screen is scaled onto it.
    tap(VK_Q_);
    check(frames_until([&] { return producer.has("frame 2"); }), "the producer switches to its second picture");
    run_frames(10);
    Sleep(100);
    run_frames(10);
    worst = worst_difference([](uint32_t x, uint32_t y, uint8_t out[3]) {
        // Bilinear over ramps is the ramp at the sample point: source column 2x + 0.5.
        double sx = 2 * x + 0.5;
        out[0] = uint8_t(255 - sx / 4), out[1] = uint8_t((y + 0.5) / 4), out[2] = uint8_t(sx / 4);
    });
    check(worst <= 2, "the 1024 x 1024 picture is scaled onto the 512 x 1024 screen (worst %d)", worst);
    save_screen("phone_2_scaled_frame");

    // Off screen: nothing drawn for 250 ms closes the app, and Tab does nothing.
    phone::set_drawing(false);
    run_frames(20);
    check(logged_count("phone_demo: on_close") == 4, "the phone leaving the screen closes the app");
    size_t notes = g_notes.size();
    tap(VK_TAB_);
    check(g_notes.size() == notes, "Tab while the phone is off screen does nothing");
    phone::set_drawing(true);
    check(frames_until([] { return logged_count("phone_demo: on_open") == 5; }), "back on screen, the app opens again");

    // The producer exits: once no frame has arrived for five seconds it counts as gone.
    tap(VK_E_);
    check(producer.wait_exit(10000) && producer.has("bye"), "the producer exits");
    producer.stop();
    run_frames(5000 / 16 + 20);
    check(logged_count("phone_demo: on_close") == 5, "a producer that stopped sending frames is taken as gone");

    // Unload: both entries hold the game's methods again and the staging images are released.
    size_t copies_before = phone::copies.size();
    check(dll().unload() == 0, "the framework unloads");
    check(entries_hold_game_methods(), "both method-table entries hold the game's own methods again");
    check(logged(SHUTDOWN), "the shutdown is logged");
    std::vector<uint64_t> rel = phone::released.all();
    check(rel.size() == 2 && std::find(rel.begin(), rel.end(), made[1].image) != rel.end() &&
              std::find(rel.begin(), rel.end(), made[2].image) != rel.end(),
          "both staging images are released");
    run_frames(3);
    check(phone::copies.size() == copies_before, "the screen is no longer drawn on after unload");
    finish();
}

namespace {

// Unload while the render thread is inside the hooked draw method for `draw_ms`.
void unload_during_draw(uint32_t draw_ms) {
    use_phone_demo();
    phone::Setup setup;
    setup.target_format = 28;
    setup.tls_through_accessor = false;
    phone::plant(setup);
    boot();
    phone::start_render_thread();
    run_frames(3);
    check(logged(HOOKED), "both draw methods are hooked");
    phone::set_slow_draw(draw_ms);
    phone::draw_async();
    check(phone::wait_draw_entered(5000), "the render thread is inside the game's draw method");
    check(dll().unload() == 0, "the framework unloads");
    check(entries_hold_game_methods(), "both method-table entries hold the game's own methods again");
    check(logged(SHUTDOWN), "the shutdown is logged");
}

const char* const LEFT_IN_USE =
    "quarn::surface: a render-thread call is still inside the phone hooks; staging images left in place";

}  // namespace

SCENARIO(phone_surface_unload_waits_for_render_thread) {
    unload_during_draw(100);
    check(phone::draw_finished(), "unload returned only after the render thread left the hook");
    check(!logged(LEFT_IN_USE), "nothing was left in use");
    finish();
}

SCENARIO(phone_surface_unload_leaves_what_a_stuck_draw_uses) {
    unload_during_draw(1500);
    check(!phone::draw_finished(), "unload gave up waiting while the draw was still running");
    check(logged(LEFT_IN_USE), "it says what it left in place");
    for (int i = 0; i < 300 && !phone::draw_finished(); i++) Sleep(10);
    Sleep(50);
    std::vector<uint64_t> results = phone::draw_results.all();
    check(phone::draw_finished() && !results.empty() && results.back() == phone::DRAW_B_RESULT &&
              results[results.size() - 2] == phone::DRAW_A_RESULT,
          "the stuck call comes back through the hook with the game's result");
    finish();
}

SCENARIO(phone_surface_other_targets_are_not_the_phone) {
    use_phone_demo();
    phone::Setup setup;
    setup.target_height = 768;
    phone::plant(setup);
    boot();
    phone::start_render_thread();
    Producer producer;
    if (!check(producer.start(), "phone_producer.exe starts")) finish();
    check(frames_until([&] { return producer.has("frame 1"); }), "the producer publishes");
    run_frames(60);
    check(!logged("phone_demo: on_open"), "a 512 x 768 target never puts the phone on screen");
    check(phone::created.size() == 0 && phone::copies.size() == 0, "and nothing is blitted onto it");
    check(dll().unload() == 0, "the framework unloads");
    check(entries_hold_game_methods(), "both entries are restored");
    producer.stop();
    finish();
}
