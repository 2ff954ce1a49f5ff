// The UI-movie layer over a fake game: an image as long as the measured build's, whose routines
// at their offsets jump into the functions below, and a fake Windows whose VirtualAlloc hands out
// pages where it is asked to. The movie Advance routine is real machine code (the planted
// prologue, then an epilogue answering 0x77), so the detour's trampoline and continuation run.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "brennik/game_fixture.h"
#include "fake_windows.h"
#include "quarn-rt/game/ui.h"
#include "quarn-rt/game_build.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/movie.h"
#include "quarn-rt/movie_detour.h"
#include "quarn-rt/standin_game_values.h"
#include "support/test_host.h"

using namespace quarn_rt;
namespace sgv = quarn_rt::standin_game_values;
using base::u64;
using base::u32;
using base::u8;

// The game's routines follow the Windows x64 convention, with the first arguments in rcx, rdx, r8
// and r9. The test runs on a system with another convention, so a fake without this attribute
// would take its arguments from the wrong registers.
#define WINAPI_ __attribute__((ms_abi))

namespace {

constexpr u64 IMAGE_SIZE = 0xB100000;
constexpr u64 OTHER_HOOK = 0xB080000;  // another party's hook, inside the image
// The record given to the view carries this base plus the slot number: with slot 0 the first test
// sees 50000100, whose low part is 0x100.
constexpr u32 BASE_INDEX = 0x100;

// All that the fake game remembers. The fakes below are plain functions entered through machine
// code, so they reach this state through the pointer g. The log keeps the order of loading, scene
// and release calls; as3 keeps the script calls apart, so a test can tell a queued call from one
// that ran.
struct Game {
    u64 base = 0;
    std::vector<std::string> log;  // calls in order
    // store
    std::map<u32, u64> slots;      // slot -> file
    u32 next_slot = 0;
    std::vector<u32> given_back;
    bool no_entry = false;
    // objects
    u64 root = 0, loader = 0;
    std::map<u32, u64> scenes;     // id -> scene
    std::map<u64, int> views;      // live views
    bool load_fails = false, refuse_scene = false;
    // The allocation of exactly this size fails. Picking the view's or the scene's size lets a
    // test break one step of creation and leave the ones before it working.
    u64 alloc_fails_size = 0;
    // The depth must be back at 0 after a call, which shows that takes and releases pair up; the
    // maximum shows whether the lock was taken at all.
    int root_lock_depth = 0, root_lock_max = 0;
    // the ActionScript interface
    u64 iface = 0;
    std::vector<std::string> functions = {"root.quarn_set", "root.speech_frame"};
    std::map<std::string, std::string> variables;
    std::map<std::string, int32_t> answers;  // an integer a function answers with
    std::vector<std::string> as3;  // what reached it
    u64 other_hook_calls = 0;
    std::vector<void*> allocs;  // everything the game allocator gave out, freed with the game
    ~Game() {
        for (void* p : allocs) free(p);
    }
};
Game* g = nullptr;

// Texts the game hands out sit at the start of a page of their own: the layer reads game strings
// a piece of a page at a time (which the game's pages allow), and a sanitizer would count a read
// past a short heap string as an overflow.
const char* game_text(const std::string& s) {
    alignas(4096) static char pages[32][4096];
    static int next = 0;
    // The 32 pages are used in turn, so the 33rd text overwrites the first. A text must not be
    // needed for longer than that.
    char* p = pages[next++ % 32];
    std::memset(p, 0, 4096);
    // At most 4095 bytes are copied, so the zeroed page still ends the text.
    std::memcpy(p, s.data(), std::min<size_t>(s.size(), 4095));
    return p;
}

// Prints one script value the way the fake interface sees it: the type number lies at byte 24 and
// the payload at byte 32. The mask 0x3F drops the flag bits, so a type of 0x46 is still printed as
// text. Each kind has its own look, for example -3, 7u and 'Brennik', so a wrong type shows in the
// compared string.
std::string value_text(const u8* v) {
    u32 type;
    u64 raw;
    std::memcpy(&type, v + 24, 4);
    std::memcpy(&raw, v + 32, 8);
    switch (type & 0x3F) {
        case 1: return "null";
        // Only the low byte of the payload is the truth value; the bytes above it may hold
        // anything.
        case 2: return raw & 0xFF ? "true" : "false";
        case 3: return std::to_string(int32_t(u32(raw)));
        case 4: return std::to_string(u32(raw)) + "u";
        case 5: {
            double d;
            std::memcpy(&d, &raw, 8);
            char b[32];
            snprintf(b, sizeof b, "%g", d);
            return b;
        }
        case 6: return "'" + std::string(reinterpret_cast<const char*>(raw)) + "'";
        default: return "?";
    }
}

WINAPI_ u64 as3_invoke(u64 iface, const char* method, u8* result, u8* args, u64 n) {
    std::string s = std::string("invoke ") + method + "(";
    // Arguments lie one after another in records of 48 bytes, so the second one starts at args +
    // 48.
    for (u64 i = 0; i < n; i++) s += (i ? "," : "") + value_text(args + 48 * i);
    g->as3.push_back(s + ")");
    auto answer = g->answers.find(method);
    if (answer != g->answers.end()) {
        u32 type = 3;
        // Through u32 the upper half of the payload stays zero: -1 is stored as
        // 0x00000000FFFFFFFF.
        u64 raw = u32(answer->second);
        std::memcpy(result + 24, &type, 4);
        std::memcpy(result + 32, &raw, 8);
    }
    // The call has been noted by now even when the function is unknown. A missing function
    // therefore appears in as3 and is told apart by the 0 returned.
    for (const std::string& f : g->functions)
        if (f == method) return 1;
    return 0;
}
WINAPI_ u64 as3_set(u64 iface, const char* path, u8* value, u64 one) {
    g->as3.push_back(std::string("set ") + path + "=" + value_text(value));
    return 1;
}
WINAPI_ u64 as3_get(u64 iface, u8* result, const char* path) {
    g->as3.push_back(std::string("get ") + path);
    auto it = g->variables.find(path);
    if (it == g->variables.end()) return 0;
    u32 type = 6;
    u64 raw = reinterpret_cast<u64>(game_text(it->second));
    std::memcpy(result + 24, &type, 4);
    std::memcpy(result + 32, &raw, 8);
    return 1;
}

WINAPI_ u64 find_scene(u64 root, u64 id) {
    auto it = g->scenes.find(u32(id));
    // A missing scene is answered with an address inside the root, not with 0, so a caller that
    // tested for null would take it for a scene.
    return it == g->scenes.end() ? root + game::UI_ROOT_NO_SCENE : it->second;
}
WINAPI_ u64 file_descriptor(u8* buf, u64 size, const u8* bytes, u64 len, u64 zero, const char* name) {
    g->log.push_back(std::string("descriptor ") + name + " " + std::to_string(len));
    return 0;
}
WINAPI_ u64 load_file(u64 a, u64 b, u8* descriptor) {
    // The two numbers come from the fake loader object: 0x5151 is logged as 20817, followed by the
    // 9 at +0x18.
    g->log.push_back("load " + std::to_string(a) + " " + std::to_string(b));
    return g->load_fails ? 0 : 0xF11E0000;
}
// The hash depends on the length alone, which makes it easy to predict: quarn_menu_0 has 12
// characters and gives 0xABC0000C.
WINAPI_ u64 name_hash(u64 one, const char* name) { return 0xABC00000u + std::strlen(name); }
WINAPI_ u64 store_slot(u64 store, u32* out, u64 hash, u64 zero) {
    *out = g->next_slot++;
    return 1;
}
u64 g_entry[4];
WINAPI_ u64 store_entry(u64 store, u64 slot) {
    // This failure comes after a slot number has been handed out but before the slot is marked as
    // taken, so the slot map stays empty.
    if (g->no_entry) return 0;
    g->slots[u32(slot)] = 0;
    return reinterpret_cast<u64>(g_entry);
}
WINAPI_ u64 store_give_back(u64 store, u64 slot) {
    g->given_back.push_back(u32(slot));
    g->slots.erase(u32(slot));
    g->log.push_back("give back " + std::to_string(slot));
    return 0;
}
// Memory comes zeroed and is noted in the game's list, because no fake frees it; reset_game and
// the destructor do.
WINAPI_ u64 game_alloc(u64 size) {
    if (size == g->alloc_fails_size) return 0;
    g->allocs.push_back(calloc(1, size_t(size)));
    return reinterpret_cast<u64>(g->allocs.back());
}
u64 g_view_methods[1];
u64 g_iface_holder[4];
WINAPI_ u64 view_destroy(u64 view, u64 one) {
    g->log.push_back("destroy view");
    g->views.erase(view);
    return 0;
}
// Builds as much of a view as the movie layer uses. It logs the store record and parameters for
// comparison, gives the view a one-entry method table whose first routine is view_destroy, hangs
// the script interface in the holder's fourth word and sets the state to 1, which counts as ready.
// The view is then listed as live until view_destroy takes it off.
WINAPI_ u64 view_construct(u64 view, const u64* ref, const u32* params) {
    const u32* record = reinterpret_cast<const u32*>(ref[0]);
    char b[128];
    float w, h;
    std::memcpy(&w, params + 4, 4);
    std::memcpy(&h, params + 5, 4);
    snprintf(b, sizeof b, "view record %x %x %u params %gx%g %x %u %u %u %u", record[0], record[1], record[2], w, h,
             params[8], params[9], params[10], params[11], params[12]);
    g->log.push_back(b);
    g_view_methods[0] = reinterpret_cast<u64>(&view_destroy);
    u64 table = reinterpret_cast<u64>(g_view_methods);
    std::memcpy(reinterpret_cast<void*>(view), &table, 8);
    u64 holder = reinterpret_cast<u64>(g_iface_holder);
    std::memcpy(reinterpret_cast<void*>(view + game::MOVIE_VIEW_AS3_HOLDER), &holder, 8);
    g_iface_holder[3] = g->iface;
    u32 ready = 1;
    std::memcpy(reinterpret_cast<void*>(view + game::MOVIE_VIEW_STATE), &ready, 4);
    g->views[view] = 1;
    return view;
}
WINAPI_ u64 scene_construct(u64 scene, u64 word, const u32* id, u64 two) {
    // The id goes into the first four bytes, where root_add_scene reads it again.
    std::memcpy(reinterpret_cast<void*>(scene), id, 4);
    return scene;
}
WINAPI_ u64 scene_put_view(u64 scene, u64 view) { return 0; }
WINAPI_ u64 root_add_scene(u64 root, u64 scene) {
    u32 layer, id;
    std::memcpy(&layer, reinterpret_cast<void*>(scene + game::UI_SCENE_LAYER), 4);
    std::memcpy(&id, reinterpret_cast<void*>(scene), 4);
    g->log.push_back("add scene " + std::to_string(id) + " layer " + std::to_string(layer));
    // The attempt is logged before the refusal, and a refused scene is never entered in the map.
    if (g->refuse_scene) return 0;
    g->scenes[id] = scene;
    return 1;
}
WINAPI_ u64 root_remove_scene(u64 root, u64 id) {
    g->log.push_back("remove scene " + std::to_string(u32(id)));
    auto it = g->scenes.find(u32(id));
    if (it != g->scenes.end()) g->scenes.erase(it);
    return 0;
}
WINAPI_ u64 node_construct(u64 node) { return node; }
WINAPI_ u64 node_show(u64 node, u64 zero) {
    g->log.push_back("show node");
    return 0;
}
WINAPI_ u64 node_hide(u64 node) {
    g->log.push_back("hide node");
    return 0;
}
WINAPI_ u64 node_release(u64 node) {
    g->log.push_back("release node");
    return 0;
}
WINAPI_ u64 lock_take(u64 word) {
    // This checks that the lock belongs to this root. Nothing is really locked; the depth is just
    // counted.
    EXPECT_EQ(word, g->root + game::UI_ROOT_LOCK_WORD);
    g->root_lock_max = std::max(g->root_lock_max, ++g->root_lock_depth);
    return 0;
}
WINAPI_ u64 lock_release(u64 word) {
    g->root_lock_depth--;
    return 0;
}
// Texts live in the static pages of game_text, so there is nothing to give back.
WINAPI_ u64 value_release(u8* v) { return 0; }

// ---- fake Windows: pages where asked, protection and cache calls noted ----

std::vector<u64> g_pages;
int g_protects = 0, g_flushes = 0;
WINAPI_ void* fake_virtual_alloc(void* at, u64 n, u32 type, u32 protect) {
    // The page must be executable because the trampoline in it really runs. MAP_FIXED_NOREPLACE
    // refuses an address that is in use instead of replacing what is mapped there.
    void* p = mmap(at, n, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // A kernel that doesn't know the flag treats the address as a hint and may map elsewhere. That
    // counts as a failure here, since the caller asked for this address.
    if (p != at) {
        munmap(p, n);
        return nullptr;
    }
    g_pages.push_back(reinterpret_cast<u64>(p));
    return p;
}
// Windows wants a size of 0 when a whole allocation is released, and munmap refuses 0, so the page
// size is used in place of n.
WINAPI_ int fake_virtual_free(void* p, u64 n, u32 type) { return munmap(p, 4096) == 0; }
// The pages are writable and executable from the start, so this counts the call and fills in an
// old protection for the caller to put back.
WINAPI_ int fake_virtual_protect(void* a, u64 n, u32 protect, u32* old) {
    g_protects++;
    *old = 0x20;
    return 1;
}
WINAPI_ int fake_flush(void*, const void*, u64) {
    g_flushes++;
    return 1;
}
WINAPI_ void* fake_current_process() { return reinterpret_cast<void*>(-1); }
WINAPI_ int other_fn() { return 0; }
// The handle just has to be non-null, which is how Windows reports that the handler was added.
WINAPI_ void* fake_add_veh(u32 first, void* handler) { return reinterpret_cast<void*>(0x1234); }
WINAPI_ u32 fake_remove_veh(void* handle) { return 1; }

// The image is made once: 177 MiB of lazily mapped memory.
fake_windows::Block& image() {
    static fake_windows::Block b(IMAGE_SIZE);
    return b;
}

// Overwrites 12 bytes of the image with an absolute jump to a test function. rax carries no
// argument in the Windows convention, and a jump leaves the stack as it is, so the function sees
// the caller's arguments and returns straight to the caller.
void stub(u64 off, const void* fn) {
    u8* p = image().data() + off;
    p[0] = 0x48, p[1] = 0xB8;  // movabs rax, fn; jmp rax
    u64 a = reinterpret_cast<u64>(fn);
    std::memcpy(p + 2, &a, 8);
    p[10] = 0xFF, p[11] = 0xE0;
}

// The Advance routine: the prologue, then undo it and answer 0x77.
void plant_advance() {
    // Writing the prologue again also wipes any patch an earlier test or case left at the site.
    u8* p = image().data() + game::MOVIE_ADVANCE;
    std::memcpy(p, sgv::ADVANCE_PROLOGUE, sgv::ADVANCE_PROLOGUE_LEN);
    const u8 tail[] = {0xB8, 0x77, 0, 0, 0,         // mov eax, 0x77
                       0x48, 0x83, 0xC4, 0x20,       // add rsp, 0x20
                       0x5F,                         // pop rdi
                       0x48, 0x8B, 0x5C, 0x24, 0x08, // mov rbx, [rsp+8]
                       0x48, 0x8B, 0x74, 0x24, 0x10, // mov rsi, [rsp+0x10]
                       0xC3};
    std::memcpy(p + sgv::ADVANCE_PROLOGUE_LEN, tail, sizeof tail);
}

// Another party's hook: counts, runs the displaced instruction, goes on at Advance + 5.
void plant_other_hook() {
    u8* h = image().data() + OTHER_HOOK;
    // The counter's address is built into the code, so this must run after g points to the test's
    // Game, and that object must stay where it is.
    u64 count = reinterpret_cast<u64>(&g->other_hook_calls), resume = image().addr() + game::MOVIE_ADVANCE + 5;
    u8 code[] = {0x49, 0xBB, 0, 0, 0, 0, 0, 0, 0, 0,  // movabs r11, &count
                 0xF0, 0x49, 0xFF, 0x03,              // lock inc qword [r11]
                 0x48, 0x89, 0x5C, 0x24, 0x08,        // mov [rsp+8], rbx
                 0x49, 0xBB, 0, 0, 0, 0, 0, 0, 0, 0,  // movabs r11, resume
                 0x41, 0xFF, 0xE3};                   // jmp r11
    std::memcpy(code + 2, &count, 8);
    // The second address follows 10 + 4 + 5 bytes of code and the two opcode bytes of its own
    // movabs, hence 21.
    std::memcpy(code + 21, &resume, 8);
    std::memcpy(h, code, sizeof code);
    u8* site = image().data() + game::MOVIE_ADVANCE;
    // A near jump counts from the end of its five bytes, hence the + 5. Both ends lie inside the
    // image, so the distance fits in 32 bits.
    int32_t rel = int32_t(int64_t(OTHER_HOOK) - int64_t(game::MOVIE_ADVANCE + 5));
    site[0] = 0xE9;
    std::memcpy(site + 1, &rel, 4);
}

u64 advance(u64 movie) {
    using Fn = WINAPI_ u64 (*)(u64, u64);
    // The call goes through the image's bytes, so it takes whatever path is patched in at the
    // time: the plain routine, the detour or a chained hook.
    return reinterpret_cast<Fn>(image().addr() + game::MOVIE_ADVANCE)(movie, 0);
}

std::vector<u8> site_bytes(size_t n = 8) {
    const u8* p = image().data() + game::MOVIE_ADVANCE;
    return std::vector<u8>(p, p + n);
}
std::vector<u8> prologue(size_t n = 8) { return std::vector<u8>(sgv::ADVANCE_PROLOGUE, sgv::ADVANCE_PROLOGUE + n); }

std::string text(base::Str s) { return std::string(s.ptr, s.len); }

// The fake loader never looks at the content; the length 64 is what turns up in the log.
std::vector<u8> g_bytes(64, 0x47);

// Gives each test a fake Windows with two modules and a fake game in the shared image. SetUp
// builds the Windows side once per test and reset_game the game side, which a test can call again
// for a fresh start. The fixture owns the memory behind the game's objects, whose addresses are
// written into the image, so those buffers must not be resized while a test runs.
class Movies : public ::testing::Test {
public:
    void SetUp() override {
        test_host::install();
        // These forget state that lives in the library rather than in the fixture, and addresses
        // in it would otherwise point into the fakes of the test before.
        movie_layer_forget();
        fake_windows::forget_all();
        win32_table_forget();
        g = &game_;
        g_protects = g_flushes = 0;
        for (size_t i = 0; i < WIN32_TABLE_COUNT; i++) {
            std::string name(WIN32_TABLE_NAMES[i].ptr, WIN32_TABLE_NAMES[i].len);
            const void* fn = name == "VirtualAlloc"            ? (const void*)&fake_virtual_alloc
                             : name == "VirtualFree"           ? (const void*)&fake_virtual_free
                             : name == "VirtualProtect"        ? (const void*)&fake_virtual_protect
                             : name == "FlushInstructionCache" ? (const void*)&fake_flush
                             : name == "GetCurrentProcess"     ? (const void*)&fake_current_process
                                                               : (const void*)&other_fn;
            (i < 7 ? kernelbase_ : user32_).export_fn(name, fn);
        }
        // The fault handler makes every read a guarded copy, as in the game.
        kernelbase_.export_fn("AddVectoredExceptionHandler", (const void*)&fake_add_veh);
        kernelbase_.export_fn("RemoveVectoredExceptionHandler", (const void*)&fake_remove_veh);
        kernelbase_.build();
        user32_.build();
        loader_.add(u"kernelbase.dll", kernelbase_.base());
        loader_.add(u"user32.dll", user32_.base());
        loader_.install();
        guard_forget();
        // The handler's routines are exported by the fake kernelbase, so the loader has to be in
        // place first.
        ASSERT_TRUE(veh_install());
        reset_game();
    }
    // A fresh game and movie layer (the Windows side stays).
    void reset_game() {
        movie_layer_forget();
        // A page left mapped would make the next request for the same address fail, because
        // fake_virtual_alloc doesn't replace mappings.
        for (u64 p : g_pages) munmap(reinterpret_cast<void*>(p), 4096);
        g_pages.clear();
        // Assigning a new Game replaces the list without running the old object's destructor, so
        // the blocks have to be freed before that.
        for (void* p : game_.allocs) free(p);
        game_.allocs.clear();
        game_ = Game();
        std::fill(root_.begin(), root_.end(), 0);
        game_.base = image().addr();
        QUARN_LINK.game_base = game_.base;
        QUARN_LINK.game_timestamp = MEASURED_GAME_TIMESTAMP;
        // The store's first word points to its method table, which lies in the image too; the
        // give-back routine is put into that table directly instead of being reached through a
        // stub.
        put<u64>(game::MOVIE_STORE, game_.base + game::MOVIE_STORE_METHODS);
        put<u64>(game::MOVIE_STORE_METHODS + game::MOVIE_STORE_GIVE_BACK, reinterpret_cast<u64>(&store_give_back));
        put<u32>(game::MOVIE_STORE_BASE_INDEX, BASE_INDEX);
        put<u32>(game::MOVIE_STORE_FULL_MARKER, 0);
        // The memory query that game writes ask first: this process's own mappings.
        put<u64>(game_fixture::CELL_VIRTUAL_QUERY_EX, reinterpret_cast<u64>(&game_fixture::fake_virtual_query_ex));
        put<u64>(game_fixture::CELL_GET_CURRENT_PROCESS, reinterpret_cast<u64>(&game_fixture::fake_get_current_process));
        game_.loader = reinterpret_cast<u64>(loader_obj_);
        loader_obj_[1] = 0x5151;  // +0x8
        loader_obj_[3] = 9;       // +0x18
        put<u64>(game::MOVIE_LOADER, game_.loader);
        // A root with one 1280x720 view.
        game_.root = reinterpret_cast<u64>(root_.data());
        // The offsets are in bytes and the array holds floats, so 0xA0 / 4 is index 40 for the
        // width and 0xA4 / 4 is index 41 for the height.
        viewport_[0xA0 / 4] = 1280.0f, viewport_[0xA4 / 4] = 720.0f;
        u64 port = reinterpret_cast<u64>(viewport_);
        std::memcpy(view_.data() + game::UI_VIEW_VIEWPORT, &port, 8);
        view_list_[0] = reinterpret_cast<u64>(view_.data());
        u32 one = 1;
        std::memcpy(root_.data() + game::UI_ROOT_VIEW_COUNT, &one, 4);
        u64 list = reinterpret_cast<u64>(view_list_);
        std::memcpy(root_.data() + game::UI_ROOT_VIEWS, &list, 8);
        put<u64>(game::UI_ROOT, game_.root);
        // The interface and its method table.
        game_.iface = reinterpret_cast<u64>(iface_);
        // The interface's first word must be the table at the game's own offset. A test changes
        // this word to show that another table is refused.
        iface_[0] = game_.base + game::AS3_METHODS;
        put<u64>(game::AS3_METHODS + game::AS3_INVOKE, reinterpret_cast<u64>(&as3_invoke));
        put<u64>(game::AS3_METHODS + game::AS3_SET_VARIABLE, reinterpret_cast<u64>(&as3_set));
        put<u64>(game::AS3_METHODS + game::AS3_GET_VARIABLE, reinterpret_cast<u64>(&as3_get));

        const std::pair<u64, const void*> routines[] = {
            {game::UI_FIND_SCENE, (const void*)&find_scene},
            {game::MOVIE_FILE_DESCRIPTOR, (const void*)&file_descriptor},
            {game::MOVIE_LOAD_FILE, (const void*)&load_file},
            {game::MOVIE_NAME_HASH, (const void*)&name_hash},
            {game::MOVIE_STORE_SLOT, (const void*)&store_slot},
            {game::MOVIE_STORE_ENTRY, (const void*)&store_entry},
            {game::GAME_ALLOC, (const void*)&game_alloc},
            {game::MOVIE_VIEW_CONSTRUCT, (const void*)&view_construct},
            {game::UI_SCENE_CONSTRUCT, (const void*)&scene_construct},
            {game::UI_SCENE_PUT_VIEW, (const void*)&scene_put_view},
            {game::UI_ROOT_ADD_SCENE, (const void*)&root_add_scene},
            {game::UI_ROOT_REMOVE_SCENE, (const void*)&root_remove_scene},
            {game::DISPLAY_NODE_CONSTRUCT, (const void*)&node_construct},
            {game::DISPLAY_NODE_SHOW, (const void*)&node_show},
            {game::DISPLAY_NODE_HIDE, (const void*)&node_hide},
            {game::DISPLAY_NODE_RELEASE, (const void*)&node_release},
            {game::UI_ROOT_LOCK_TAKE, (const void*)&lock_take},
            {game::UI_ROOT_LOCK_RELEASE, (const void*)&lock_release},
            {game::GFX_VALUE_RELEASE, (const void*)&value_release},
        };
        // Each of these offsets now jumps to its fake, so the library can call base plus offset as
        // it would in the game.
        for (auto& [off, fn] : routines) stub(off, fn);
        plant_advance();
    }
    void TearDown() override {
        // The layer lets go of its entries and its trampoline page before the pages are unmapped
        // below.
        movie_layer_forget();
        for (u64 p : g_pages) munmap(reinterpret_cast<void*>(p), 4096);
        guard_forget();
        fake_windows::forget_all();
        win32_table_forget();
        QUARN_LINK.game_timestamp = 0;
        g = nullptr;
    }
    template <class T>
    void put(u64 off, T v) { std::memcpy(image().data() + off, &v, sizeof v); }

    MovieHandle create(const char* name = "quarn_menu_0", u32 scene = 0x51554152) {
        auto r = movie_create(base::CSpan<u8>(g_bytes.data(), g_bytes.size()), name, scene);
        // EXPECT is used because ASSERT can't appear in a function that returns a value. After a
        // failure the caller gets an empty handle.
        EXPECT_TRUE(r.is_ok()) << (r.is_ok() ? "" : text(r.error().str()));
        return r.is_ok() ? r.value() : MovieHandle{};
    }
    // One release takes the scene away and a further one frees the view, so a movie is gone after
    // two calls.
    static void gone(MovieHandle& h) {
        movie_release(h);
        movie_release(h);
    }
    std::string fails_with() {
        auto r = movie_create(base::CSpan<u8>(g_bytes.data(), g_bytes.size()), "quarn_menu_0", 0x51554152);
        return r.is_ok() ? "ok" : text(r.error().str());
    }

    Game game_;
    fake_windows::Image kernelbase_, user32_;
    fake_windows::Loader loader_;
    u64 loader_obj_[4] = {};
    std::vector<u8> root_ = std::vector<u8>(0x1500);
    std::vector<u8> view_ = std::vector<u8>(0x1340);
    alignas(8) float viewport_[64] = {};
    u64 view_list_[1] = {};
    u64 iface_[4] = {};
};

TEST_F(Movies, CreateQueueRunOnTheUiThreadAndReleaseInTwoCalls) {
    MovieHandle h = create();
    EXPECT_EQ(h.state, 1u);
    EXPECT_EQ(game_.log[0], "descriptor quarn_menu_0 64");
    EXPECT_EQ(game_.log[1], "load 20817 9");
    // The store record and the view parameters.
    EXPECT_EQ(game_.log[2], "view record abc0000c 50000100 6 params 1280x720 abc0000c 134 0 1 1");
    // 1364541778 is 0x51554152, the scene id that create uses by default.
    EXPECT_EQ(game_.log[3], "add scene 1364541778 layer 10");
    EXPECT_EQ(movie_registry().entries.len(), 1u);

    // The detour: the 5-byte jump to the trampoline page, bytes 5 to 7 unchanged.
    ASSERT_EQ(movie_hook_state(), 1u);
    EXPECT_FALSE(movie_hook_chained());
    u64 page = movie_trampoline_page();
    ASSERT_NE(page, 0u);
    // Our image fills the candidates above its end, so the page lies below its start.
    EXPECT_LT(page, game_.base);
    // Windows places allocations on 64 KiB boundaries, so the candidates lie a multiple of 0x10000
    // from the image's start.
    EXPECT_EQ((game_.base - page) % 0x10000, 0u);
    std::vector<u8> site = site_bytes();
    EXPECT_EQ(site[0], 0xE9);
    int32_t rel;
    std::memcpy(&rel, site.data() + 1, 4);
    // The page lies below the image, so the distance is negative; it is sign-extended before the
    // addition so that the sum wraps round to the page's address.
    EXPECT_EQ(game_.base + game::MOVIE_ADVANCE + 5 + u64(int64_t(rel)), page);
    std::vector<u8> first8 = prologue(8);
    EXPECT_EQ(std::vector<u8>(site.begin() + 5, site.end()), std::vector<u8>(first8.begin() + 5, first8.end()));
    const u8* t = reinterpret_cast<const u8*>(page);
    // FF 25 with a zero offset jumps through the eight bytes right behind it. The instruction
    // takes bytes 0 to 5, so the target lies at byte 6.
    EXPECT_EQ(t[0], 0xFF);
    EXPECT_EQ(t[1], 0x25);
    u64 target;
    std::memcpy(&target, t + 6, 8);
    EXPECT_EQ(target, movie_detour_entry_address());
    EXPECT_EQ(std::vector<u8>(t + 0x10, t + 0x15), prologue(5));
    // The five displaced bytes end at 0x15 and a second six-byte jump ends at 0x1B, where its
    // target is kept: the first byte of the routine behind the patch.
    std::memcpy(&target, t + 0x1B, 8);
    EXPECT_EQ(target, game_.base + game::MOVIE_ADVANCE + 5);
    EXPECT_EQ(t[0x0E], 0xCC);
    EXPECT_EQ(t[0x3F], 0xCC);

    // Calls wait for the UI thread; the frame texts coalesce.
    MovieArg args[] = {MovieArg::str("Brennik"), MovieArg::int32(-3), MovieArg::uint32(7), MovieArg::number(1.5),
                       MovieArg::boolean(true), MovieArg::null(), MovieArg::str(base::Str("a\0b", 3))};
    // The text with a zero byte inside reaches the script as an empty string, as the last argument
    // in the log below shows.
    auto r = movie_invoke(h.movie, h.ui_root, "root.quarn_set", base::CSpan<MovieArg>(args, 7));
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r.value().kind, MovieValueKind::Undefined);
    EXPECT_TRUE(invoke_speech_frame(h.movie, h.ui_root, "one").is_ok());
    EXPECT_TRUE(invoke_speech_frame(h.movie, h.ui_root, "two").is_ok());
    // A queued call can't know yet that the function is missing, so it answers 1. The 0 comes once
    // the call has run and its outcome has been stored.
    EXPECT_EQ(movie_invoke_status(h.movie, h.ui_root, "root.missing", {}), 1u);
    game_.variables["root.speech_stage"] = "ready";
    auto v = movie_get_variable(h.movie, h.ui_root, "root.speech_stage");
    ASSERT_TRUE(v.is_ok());
    EXPECT_EQ(v.value().kind, MovieValueKind::Undefined);
    // Nothing may reach the script interface on the calling thread while the detour is in place.
    EXPECT_TRUE(game_.as3.empty());

    // One Advance call runs them in order and goes on into the game's routine.
    EXPECT_EQ(advance(h.movie), 0x77u);
    EXPECT_EQ(game_.as3, (std::vector<std::string>{"invoke root.quarn_set('Brennik',-3,7u,1.5,true,null,'')",
                                                   "invoke root.speech_frame('two')", "invoke root.missing()",
                                                   "get root.speech_stage"}));
    EXPECT_EQ(game_.root_lock_max, 0);  // the UI thread's calls take no lock of ours
    // One frame late: the value read, and the failure of the missing function.
    v = movie_get_variable(h.movie, h.ui_root, "root.speech_stage");
    ASSERT_TRUE(v.is_ok());
    EXPECT_EQ(v.value().kind, MovieValueKind::Str);
    EXPECT_EQ(text(v.value().text.str()), "ready");
    EXPECT_EQ(movie_invoke_status(h.movie, h.ui_root, "root.missing", {}), 0u);
    EXPECT_EQ(movie_invoke_status(h.movie, h.ui_root, "root.quarn_set", {}), 1u);
    // Another movie, or no movie, goes straight on.
    game_.as3.clear();
    EXPECT_EQ(advance(0), 0x77u);
    set_native_fault_range(0x12000, 0x1000);  // a movie whose memory faults
    EXPECT_EQ(advance(0x12340), 0x77u);
    set_native_fault_range(0, 0);
    // The calls above have queued commands for the real movie again, so an empty list proves that
    // neither Advance call ran that queue.
    EXPECT_TRUE(game_.as3.empty());

    // Shown, hidden (the queue is cleared), released in two calls.
    ASSERT_TRUE(movie_show(h).is_ok());
    // Showing a movie that is already shown succeeds and changes nothing that is checked here.
    EXPECT_TRUE(movie_show(h).is_ok());
    EXPECT_EQ(h.shown, 1);
    u64 node = h.display_node;
    float scale;
    std::memcpy(&scale, reinterpret_cast<void*>(node + game::DISPLAY_NODE_SCALE), 4);
    EXPECT_EQ(scale, 2.0f);
    u64 movie;
    std::memcpy(&movie, reinterpret_cast<void*>(node + game::DISPLAY_NODE_MOVIE), 8);
    EXPECT_EQ(movie, h.movie);
    movie_invoke(h.movie, h.ui_root, "root.quarn_set", {});
    movie_hide(h);
    EXPECT_EQ(h.shown, 0);
    EXPECT_TRUE(movie_entry(h.movie)->commands.is_empty());

    game_.log.clear();
    // The first call takes the movie off the screen but keeps the view and its registration, and
    // false says that another call is needed.
    EXPECT_FALSE(movie_release(h));
    EXPECT_EQ(game_.log, (std::vector<std::string>{"remove scene 1364541778", "release node"}));
    EXPECT_EQ(movie_invoke_status(h.movie, h.ui_root, "root.quarn_set", {}), 1u);  // still answers until gone
    // The second call: out of the registry (and the detour away) before the view goes.
    EXPECT_TRUE(movie_release(h));
    EXPECT_EQ(game_.log.back(), "give back 0");
    EXPECT_EQ(movie_registry().entries.len(), 0u);
    EXPECT_EQ(movie_hook_state(), 0u);
    // The whole prologue is compared, 18 bytes, which covers more than the five the jump replaced.
    EXPECT_EQ(site_bytes(18), prologue(18));
    EXPECT_TRUE(game_.views.empty());
    // Releasing a movie that is already gone is harmless and answers true again.
    EXPECT_TRUE(movie_release(h));
    EXPECT_EQ(h.state, 2u);

    // A new movie puts the detour back in the same page.
    MovieHandle again = create("quarn_menu_1", 0x51554153);
    EXPECT_EQ(movie_hook_state(), 1u);
    EXPECT_EQ(movie_trampoline_page(), page);
    // The page is kept when the patch goes away, so the second movie needs no new allocation.
    EXPECT_EQ(g_pages.size(), 1u);
    EXPECT_FALSE(movie_release(again));
    EXPECT_TRUE(movie_release(again));
}

TEST_F(Movies, EveryCreationFailureHasItsMessageAndLeavesNothingBehind) {
    struct Case {
        const char* message;
        // Lambdas without captures convert to this plain pointer. They reach the fixture through
        // the argument and the fake game through g.
        void (*arrange)(Movies&);
    };
    const Case cases[] = {
        {"the movie store isn't where this build keeps it", [](Movies& t) { t.put<u64>(game::MOVIE_STORE, 0); }},
        {"the game's UI isn't up yet", [](Movies& t) { t.put<u64>(game::UI_ROOT, 0); }},
        {"the movie's scene already exists", [](Movies& t) { g->scenes[0x51554152] = 0x5000; }},
        {"the game's movie store is full", [](Movies& t) { t.put<u32>(game::MOVIE_STORE_FULL_MARKER, 0xFFFFFFFE); }},
        {"the game has no movie view to take the UI size from yet", [](Movies& t) { t.viewport_[0xA0 / 4] = NAN; }},
        {"the game's movie loader isn't up yet", [](Movies& t) { t.put<u64>(game::MOVIE_LOADER, 0); }},
        {"the game couldn't load the movie", [](Movies& t) { g->load_fails = true; }},
        {"the movie store had no free slot", [](Movies& t) { g->no_entry = true; }},
        {"out of memory", [](Movies& t) { g->alloc_fails_size = game::MOVIE_VIEW_SIZE; }},
        {"out of memory", [](Movies& t) { g->alloc_fails_size = game::UI_SCENE_SIZE; }},
        {"the game refused the scene", [](Movies& t) { g->refuse_scene = true; }},
    };
    for (const Case& c : cases) {
        reset_game();
        uint64_t before = test_host::live_bytes();
        // The breakage comes after the reset, which would otherwise repair it, and after the byte
        // count is taken.
        c.arrange(*this);
        EXPECT_EQ(fails_with(), c.message);
        // The view, the store slot and the record went back; nothing was registered.
        EXPECT_TRUE(game_.views.empty()) << c.message;
        EXPECT_TRUE(game_.slots.empty()) << c.message;
        EXPECT_EQ(test_host::live_bytes(), before) << c.message;
        EXPECT_EQ(movie_registry().entries.len(), 0u) << c.message;
        EXPECT_NE(movie_hook_state(), 1u) << c.message;
    }
    reset_game();
    EXPECT_EQ(text(movie_create({}, base::Str("a\0b", 3), 1).error().str()), "bad movie name");
}

TEST_F(Movies, MenuMovieTakesTheFirstFreeSceneIdAndNamesTheRetry) {
    // With the plain id taken, the next try adds 0x10000 to the id and _r1 to the name.
    g->scenes[0x51554152 + 3] = 0x5000;
    auto r = menu_movie_create("quarn_menu_3", 3);
    // No movie is embedded natively, so the load is what fails; the name and id are what count.
    ASSERT_FALSE(game_.log.empty());
    // Searching back from position 0 makes this a test of the beginning alone, so the movie's size
    // behind the name is left open.
    EXPECT_EQ(game_.log[0].rfind("descriptor quarn_menu_3_r1 ", 0), 0u) << game_.log[0];
    if (r.is_ok()) {
        EXPECT_EQ(r.value().scene_id, 0x51554152u + 3 + 0x10000);
        movie_release(r.value());
        movie_release(r.value());
    }
    // This takes the 64 ids from k = 0 to k = 63, after which the search gives up with its own
    // message.
    for (u32 k = 0; k < 64; k++) g->scenes[0x51554152 + 3 + k * 0x10000] = 0x5000;
    EXPECT_EQ(text(menu_movie_create("quarn_menu_3", 3).error().str()), "the menu scene already exists");
    // Without a UI root there is nothing to look for scenes in, so this message wins over the one
    // for taken ids.
    put<u64>(game::UI_ROOT, 0);
    EXPECT_EQ(text(menu_movie_create("quarn_menu_3", 3).error().str()), "the game's UI isn't up yet");
}

TEST_F(Movies, AChainedDetourRunsThroughTheOtherHookAndIsNeverRemoved) {
    // The other hook has to be there before the movie is created, because the detour is placed at
    // registration and must find a jump in place of the prologue.
    plant_other_hook();
    MovieHandle h = create();
    ASSERT_EQ(movie_hook_state(), 1u);
    EXPECT_TRUE(movie_hook_chained());
    movie_invoke(h.movie, h.ui_root, "root.quarn_set", {});
    // The call runs through the patch, the trampoline page, the detour and the other hook, and
    // then on at Advance + 5. The count of 1 and the single script call show that both hooks ran
    // once.
    EXPECT_EQ(advance(h.movie), 0x77u);
    EXPECT_EQ(game_.other_hook_calls, 1u);
    EXPECT_EQ(game_.as3.size(), 1u);
    EXPECT_FALSE(movie_release(h));
    EXPECT_TRUE(movie_release(h));
    // The patch stays; the other hook still runs behind it.
    EXPECT_EQ(movie_hook_state(), 1u);
    EXPECT_EQ(site_bytes(1)[0], 0xE9);
    // The registry is empty by now, so the movie's address matches no entry and the call just
    // passes through.
    EXPECT_EQ(advance(h.movie), 0x77u);
    EXPECT_EQ(game_.other_hook_calls, 2u);
    // At unload the page jumps straight to the other hook: this library is no longer entered.
    movie_layer_let_go();
    u64 target;
    // Byte 6 of the page holds the target of its first jump, so the patched site can be sent
    // elsewhere without being touched.
    std::memcpy(&target, reinterpret_cast<void*>(movie_trampoline_page() + 6), 8);
    EXPECT_EQ(target, game_.base + OTHER_HOOK);
    EXPECT_EQ(advance(h.movie), 0x77u);
    EXPECT_EQ(game_.other_hook_calls, 3u);
}

TEST_F(Movies, UnloadTakesThePatchAwayOrLeavesAPassThrough) {
    // A movie still registered at unload: the game's own bytes come back.
    MovieHandle h = create();
    ASSERT_EQ(movie_hook_state(), 1u);
    // This empties the registry while the test still holds its handle. The handle keeps the view
    // and scene, which is why gone is called on it below.
    movie_layer_let_go();
    EXPECT_EQ(movie_registry().entries.len(), 0u);
    EXPECT_EQ(movie_hook_state(), 0u);
    EXPECT_EQ(site_bytes(18), prologue(18));

    // Someone hooked over our patch: the compare-exchange leaves their bytes, and the page becomes
    // a pass-through to the displaced instruction and the routine.
    gone(h);
    h = create("quarn_menu_1", 0x51554153);
    ASSERT_EQ(movie_hook_state(), 1u);
    u8* site = image().data() + game::MOVIE_ADVANCE;
    std::vector<u8> ours = site_bytes();
    std::vector<u8> theirs = ours;
    // The patch is compared as one eight-byte word, so a change in byte 7 is enough to make it
    // foreign even though the jump in bytes 0 to 4 is still ours.
    theirs[7] = 0x90;  // their jump lands past ours; the word is no longer our patch word
    std::memcpy(site, theirs.data(), 8);
    movie_layer_let_go();
    EXPECT_EQ(site_bytes(), theirs);
    u64 target;
    std::memcpy(&target, reinterpret_cast<void*>(movie_trampoline_page() + 6), 8);
    // Offset 0x10 holds the displaced instruction, followed by the jump to Advance + 5. A thread
    // that still enters the page therefore reaches the routine without entering this library.
    EXPECT_EQ(target, movie_trampoline_page() + 0x10);
    std::memcpy(site, ours.data(), 8);  // the pass-through still reaches the game's routine
    game_.as3.clear();
    EXPECT_EQ(advance(h.movie), 0x77u);
    EXPECT_TRUE(game_.as3.empty());
    gone(h);
}

TEST_F(Movies, TheSpeechMoviesAnswerToAFrameIsSeenOneFrameLate) {
    MovieHandle h = create();
    // Queued, the first frame has no answer yet; the UI thread runs it and the script fails (-1).
    game_.answers["root.speech_frame"] = -1;
    auto r = invoke_speech_frame(h.movie, h.ui_root, "one");
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r.value().kind, MovieValueKind::Undefined);
    advance(h.movie);
    // The next frame's call hands back what the movie answered the one before.
    r = invoke_speech_frame(h.movie, h.ui_root, "two");
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r.value().kind, MovieValueKind::Int);
    EXPECT_EQ(r.value().i, -1);
    // This answer belongs to the frame "two", which is still waiting, so it is the call for
    // "three" that returns 2.
    game_.answers["root.speech_frame"] = 2;
    advance(h.movie);
    r = invoke_speech_frame(h.movie, h.ui_root, "three");
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r.value().i, 2);
    // Other methods keep their Undefined answer.
    EXPECT_EQ(movie_invoke(h.movie, h.ui_root, "root.quarn_set", {}).value().kind, MovieValueKind::Undefined);
    gone(h);
}

TEST_F(Movies, WithoutTheDetourCallsRunAtOnceUnderTheRootLock) {
    // Byte 6 lies outside a five-byte jump but inside the prologue, so changing it is enough for
    // the site to be refused.
    image().data()[game::MOVIE_ADVANCE + 6] ^= 0xFF;  // not the prologue, not a chained jump
    MovieHandle h = create();
    EXPECT_EQ(movie_hook_state(), 2u);
    EXPECT_FALSE(movie_calls_queued());
    EXPECT_TRUE(movie_invoke(h.movie, h.ui_root, "root.quarn_set", {}).is_ok());
    EXPECT_EQ(game_.as3.size(), 1u);
    // The call took the root's lock once and not twice in a nested way; the depth of 0 below shows
    // that it was released.
    EXPECT_EQ(game_.root_lock_max, 1);
    EXPECT_EQ(game_.root_lock_depth, 0);
    auto r = movie_invoke(h.movie, h.ui_root, "root.missing", {});
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), MovieCallError::NoSuchMember);
    // Run at once, a missing function is known in the same call, whereas the queued way tells it
    // one frame later.
    EXPECT_EQ(movie_invoke_status(h.movie, h.ui_root, "root.missing", {}), 0u);
    EXPECT_TRUE(movie_get_variable(h.movie, h.ui_root, "root.nothing").is_err());
    game_.variables["root.speech_error"] = "none";
    EXPECT_EQ(text(movie_get_variable(h.movie, h.ui_root, "root.speech_error").value().text.str()), "none");
    // Readiness, the interface's table and the name.
    EXPECT_EQ(movie_invoke(h.movie, h.ui_root, base::Str("root.a\0b", 8), {}).error(), MovieCallError::PathWithNul);
    // An interface whose table isn't the one at the game's offset is refused before any routine is
    // taken from it.
    iface_[0] = 0x1000;
    EXPECT_EQ(movie_invoke(h.movie, h.ui_root, "root.quarn_set", {}).error(), MovieCallError::NotActionScript3);
    iface_[0] = game_.base + game::AS3_METHODS;
    std::memset(reinterpret_cast<void*>(h.movie + game::MOVIE_VIEW_STATE), 0, 4);
    // 2 means the movie isn't ready, as against 1 for a call that went well and 0 for a missing
    // function.
    EXPECT_EQ(movie_invoke_status(h.movie, h.ui_root, "root.quarn_set", {}), 2u);
    EXPECT_EQ(text(movie_show(h).error().str()), "the movie isn't ready yet");
    // The next registration tries the detour again.
    plant_advance();
    MovieHandle other = create("quarn_menu_1", 0x51554153);
    EXPECT_EQ(movie_hook_state(), 1u);
    // One byte is enough: on a little-endian machine it makes the state word 1 again, so the movie
    // is ready when it is released.
    std::memset(reinterpret_cast<void*>(h.movie + game::MOVIE_VIEW_STATE), 1, 1);
    gone(h);
    gone(other);
}

TEST_F(Movies, ViewSizeTakesTheLargestPlausibleViewport) {
    struct View {
        float w, h;
        bool viewport;
    };
    struct Case {
        std::vector<View> views;
        // Views are compared by area: 1920x1080 has 2073600 against 921600 for 1280x720. Sides
        // from 1 to 16384 are accepted, both ends included, and a view without a viewport is
        // passed over however large it is.
        float w, h;  // 0: none
    };
    const Case cases[] = {
        {{{1280, 720, true}}, 1280, 720},
        {{{1280, 720, true}, {1920, 1080, true}, {800, 600, true}}, 1920, 1080},
        {{{1000, 100, true}, {100, 1000, true}}, 1000, 100},  // a tie: the first
        {{{0.5f, 720, true}, {16385, 720, true}, {NAN, 720, true}, {INFINITY, 720, true}}, 0, 0},
        {{{1, 1, true}, {16384, 16384, true}}, 16384, 16384},
        {{{4000, 4000, false}, {640, 480, true}}, 640, 480},
        {{}, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<u8>> views;
        std::vector<std::vector<float>> ports;
        std::vector<u64> list;
        for (const View& v : c.views) {
            views.emplace_back(0x1340);
            ports.emplace_back(64);
            ports.back()[0xA0 / 4] = v.w, ports.back()[0xA4 / 4] = v.h;
            u64 port = v.viewport ? reinterpret_cast<u64>(ports.back().data()) : 0;
            std::memcpy(views.back().data() + game::UI_VIEW_VIEWPORT, &port, 8);
            // Growing the outer vectors moves the inner ones but leaves their buffers where they
            // are, so addresses taken earlier in the loop stay good.
            list.push_back(reinterpret_cast<u64>(views.back().data()));
        }
        // The extra entry gives the list a real address even without views, so the count of 0 is
        // what the last case tests.
        list.push_back(0);
        u32 n = u32(c.views.size());
        std::memcpy(root_.data() + game::UI_ROOT_VIEW_COUNT, &n, 4);
        u64 l = reinterpret_cast<u64>(list.data());
        std::memcpy(root_.data() + game::UI_ROOT_VIEWS, &l, 8);
        base::Option<ViewSize> s = ui_view_size(game_.root);
        if (c.w == 0) {
            EXPECT_FALSE(s);
        } else {
            ASSERT_TRUE(s);
            EXPECT_EQ(s->width, c.w);
            EXPECT_EQ(s->height, c.h);
        }
    }
    EXPECT_FALSE(ui_view_size(0));
}

TEST_F(Movies, ValuesFromTheGameAreReadSafely) {
    // Builds a value with the same layout the fake interface reads, the type at byte 24 and the
    // payload at byte 32, over zeroed memory.
    auto record = [](u32 type, u64 raw) {
        GfxValue v;
        std::memset(v.raw, 0, sizeof v.raw);
        std::memcpy(v.raw + 24, &type, 4);
        std::memcpy(v.raw + 32, &raw, 8);
        return v;
    };
    // This text has no terminator at all, so the reader has to stop by itself; it gives 4096
    // characters of the 8192.
    std::vector<char> big(8192, 'x');
    // The literal is split because \xFFb would be read as one longer escape. The byte 0xFF isn't
    // valid UTF-8 and comes back as the replacement character EF BF BD.
    const char* bad = game_text("a\xFF" "b");
    const char* managed = game_text("held");
    // With the flag 0x40 the payload isn't the text's address but that of a cell holding it, so
    // the reader must follow one more pointer.
    u64 cell = reinterpret_cast<u64>(managed);
    struct Case {
        u32 type;
        u64 raw;
        MovieValueKind kind;
        std::string text;
    };
    const Case cases[] = {
        {0, 0, MovieValueKind::Undefined, ""},
        {1, 0, MovieValueKind::Null, ""},
        {2, 0x100, MovieValueKind::Bool, ""},  // only the byte counts: false
        {6, reinterpret_cast<u64>(game_text("hello")), MovieValueKind::Str, "hello"},
        {6, 0, MovieValueKind::Str, ""},
        {6, reinterpret_cast<u64>(bad), MovieValueKind::Str, "a\xEF\xBF\xBD" "b"},
        {6, reinterpret_cast<u64>(big.data()), MovieValueKind::Str, std::string(4096, 'x')},
        {6 | 0x40, reinterpret_cast<u64>(&cell), MovieValueKind::Str, "held"},
        {6, 0x8, MovieValueKind::Str, ""},  // an address nothing can be read at
        {9, 0, MovieValueKind::Other, ""},
    };
    for (const Case& c : cases) {
        GfxValue v = record(c.type, c.raw);
        MovieValue m = movie_value_from_gfx(v);
        EXPECT_EQ(m.kind, c.kind) << c.type;
        EXPECT_EQ(text(m.text.str()), c.text) << c.type;
    }
    GfxValue v = record(3, 0xFFFFFFFF);
    EXPECT_EQ(movie_value_from_gfx(v).i, -1);
    v = record(9, 0);
    // A type the library doesn't know keeps its number, so the caller can still tell what came
    // back.
    EXPECT_EQ(movie_value_from_gfx(v).other, 9u);
    // Arguments as the game reads them.
    MovieArg a = MovieArg::number(0.25);
    gfx_value_from_arg(v, a);
    // The record still held type 9 and zeros from before, so these bytes show that the conversion
    // fills the leading 16 bytes itself and doesn't rely on a clean record.
    for (int i = 0; i < 16; i++) EXPECT_EQ(v.raw[i], 0xFF);
    u32 type;
    double d;
    std::memcpy(&type, v.raw + 24, 4);
    std::memcpy(&d, v.raw + 32, 8);
    EXPECT_EQ(type, 5u);
    EXPECT_EQ(d, 0.25);
}

}  // namespace
