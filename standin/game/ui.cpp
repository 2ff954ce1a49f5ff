/*
 * Runs a small imitation of the game's movie UI: a store and loader for movie files, views with a
 * script interface, scenes and display nodes, and a thread that advances the shown movies. A file
 * normally passes from load_file into a store slot, is parsed by view_construct, and is then
 * reached through the interface methods, which record each call in memory and in a file. The UI
 * thread enters the patched Advance routine with known registers, and standin_advance_seen checks
 * that they arrive unchanged. All of it shares g_ui, which ui_setup creates before placing stubs
 * and starting the thread.
 */
#include "game/ui.h"

#include <windows.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "game/game.h"
#include "lib/scenario.h"
#include "game/code_values.h"

using namespace standin;

// ---- the Advance routine's body, the other party's hook, and what arrived ----

extern "C" {
// rcx, rdx, r8, r9, xmm0-xmm3 (low and high halves), then rdi (set from rcx by the prologue).
alignas(16) uint64_t standin_advance_regs[13];
uint64_t standin_other_hook_count = 0;
uint64_t standin_advance_resume = 0;  // Advance + 5, where the other hook continues
// Called from the assembly body with the movie still in rcx. Its C linkage keeps the name that the
// assembly refers to.
uint64_t standin_advance_seen(uint64_t movie);
// The 0x20 bytes reserved by the prologue serve as shadow space for the call to
// standin_advance_seen. After they are given back and rdi is popped, rsp points at the return
// address again, so rbx and rsi come back from the slots at +0x08 and +0x10.
void standin_advance_body();
// Repeats the instruction that the chained jump overwrites, saving rbx at +0x08, and then
// continues at Advance + 5. It leaves the argument registers and the stack pointer alone, so the
// rest of the prologue works as if entered normally.
void standin_other_hook();
void standin_enter_handler(void* handler, const InputRegs* regs);
}

// The Advance routine continues here after its 18-byte prologue (push rdi; sub rsp, 0x20; rdi =
// movie): it notes the argument registers, does its work, and undoes the prologue.
asm(R"(
    .text
    .globl standin_advance_body
    .p2align 4
standin_advance_body:
    movq %rcx, standin_advance_regs+0x00(%rip)
    movq %rdx, standin_advance_regs+0x08(%rip)
    movq %r8, standin_advance_regs+0x10(%rip)
    movq %r9, standin_advance_regs+0x18(%rip)
    movups %xmm0, standin_advance_regs+0x20(%rip)
    movups %xmm1, standin_advance_regs+0x30(%rip)
    movups %xmm2, standin_advance_regs+0x40(%rip)
    movups %xmm3, standin_advance_regs+0x50(%rip)
    movq %rdi, standin_advance_regs+0x60(%rip)
    callq standin_advance_seen
    addq $0x20, %rsp
    popq %rdi
    movq 0x08(%rsp), %rbx
    movq 0x10(%rsp), %rsi
    ret

    .globl standin_other_hook
    .p2align 4
standin_other_hook:
    lock incq standin_other_hook_count(%rip)
    movq %rbx, 0x08(%rsp)
    jmpq *standin_advance_resume(%rip)
)");

using namespace standin::code_values;

namespace {


// Offsets of the measured build.
constexpr uint64_t STORE_METHODS = 0x65689A0;
constexpr uint64_t STORE_BASE_INDEX = 0xAB42F78;
constexpr uint64_t AS3_METHODS = 0x663E450;
constexpr uint64_t FIND_SCENE = 0x5A35620;
constexpr uint64_t FILE_DESCRIPTOR = 0x14E7EB0;
constexpr uint64_t LOAD_FILE = 0x5A99D30;
constexpr uint64_t STRING_HASH = 0x4FC1290;
constexpr uint64_t STORE_SLOT = 0x198D1D0;
constexpr uint64_t STORE_ENTRY = 0x3B530;
constexpr uint64_t GAME_ALLOC = 0x4F97130;
constexpr uint64_t VIEW_CONSTRUCT = 0x59D520;
constexpr uint64_t SCENE_CONSTRUCT = 0x1CBFCD0;
constexpr uint64_t SCENE_PUT_VIEW = 0x59CAB0;
constexpr uint64_t ROOT_ADD_SCENE = 0x1B17990;
constexpr uint64_t ROOT_REMOVE_SCENE = 0x4042C90;
constexpr uint64_t NODE_CONSTRUCT = 0x19C36E0;
constexpr uint64_t NODE_SHOW = 0x102D7C0;
constexpr uint64_t NODE_HIDE = 0x102D8E0;
constexpr uint64_t NODE_RELEASE = 0x4D9C130;
constexpr uint64_t ROOT_LOCK_TAKE = 0x4B40;
constexpr uint64_t ROOT_LOCK_RELEASE = 0x4D9DAB0;
constexpr uint64_t VALUE_RELEASE = 0xEAEC00;

// Movie records name a store entry as this base plus the slot, so entry 0x103 is slot 3. The
// store's own routines take the bare slot.
constexpr uint32_t STORE_BASE = 0x100;
constexpr uint32_t STORE_SLOTS = 64;
constexpr uint64_t OTHER_PARTY_ADVANCE_JUMP = 0;  // the chained layout's jump sits at the entry

// store_entry hands out the address of this struct, so the field order matters to callers: file
// must stay at +0x8, where view_construct later finds the FileObject.
struct StoreEntry {
    uint64_t hash;
    uint64_t file;  // +0x8: the loaded file object
    bool used;
};

struct FileObject {
    // Points into the caller's buffer without copying it, so the bytes must stay valid until
    // view_construct has read the strings.
    const uint8_t* bytes;
    uint32_t len;
    std::string name;
};

struct MovieInfo {
    std::string name;
    std::set<std::string> strings;  // of its ActionScript 3 code
    // Turned off by view_destroy while the map entry stays, which lets standin_advance_seen count
    // an advance of a destroyed view.
    bool alive = true;
};

struct SceneInfo {
    uint32_t id;
    uint64_t view;
};

struct Ui {
    // When both locks are needed, root_lock comes first: the UI thread holds it while
    // standin_advance_seen takes this one. Taking root_lock while holding this lock could
    // deadlock.
    CRITICAL_SECTION lock;  // the stand-in's own bookkeeping
    CRITICAL_SECTION root_lock;
    std::atomic<uint32_t> root_lock_depth{0};
    uint64_t root = 0, loader = 0;
    uint64_t own_movie = 0;  // the game's own HUD movie, always shown
    StoreEntry slots[STORE_SLOTS] = {};
    uint32_t given_back = 0, loads = 0, managed_released = 0;
    std::map<uint64_t, MovieInfo> views;   // movie view -> what it runs
    std::map<uint64_t, uint64_t> ifaces;   // interface -> movie view
    std::vector<uint64_t> scenes;          // on the root
    std::map<uint64_t, SceneInfo> scene_info;
    std::map<uint64_t, bool> nodes;        // node -> shown
    std::vector<std::string> loaded_names;
    std::map<std::string, std::string> variables;
    std::vector<MovieCall> calls;
    HANDLE calls_file = INVALID_HANDLE_VALUE;
    UiFaults faults;
    std::atomic<uint64_t> frames{0}, body_calls{0}, intact{0}, dead_advance{0};
    std::atomic<bool> paused{false};
    // Written by the UI thread just before it enters Advance and read back by standin_advance_seen
    // during that call.
    InputRegs expected{};
};

Ui* g_ui = nullptr;

struct Locked {
    Locked() { EnterCriticalSection(&g_ui->lock); }
    ~Locked() { LeaveCriticalSection(&g_ui->lock); }
};

uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }
template <class T>
T* ptr(uint64_t a) { return reinterpret_cast<T*>(a); }

void* game_calloc(size_t n) { return calloc(1, n); }

// ---- the movie's ActionScript 3 code: the strings of its constant pool ----

struct Reader {
    const uint8_t* p;
    size_t n, at = 0;
    // Drops to false on the first read past the end and stays false. Such reads give 0, so loops
    // driven by a count from the data also test ok to stop early.
    bool ok = true;
    uint8_t u8() { return at < n ? p[at++] : (ok = false, 0); }
    uint32_t u16() { uint32_t a = u8(); return a | (u8() << 8); }
    uint32_t u32() { uint32_t a = u16(); return a | (u16() << 16); }
    // Seven bits per byte, lowest group first, with the top bit meaning that another byte follows.
    // The bytes 0xAC 0x02 give 44 + (2 << 7) = 300. Five bytes are the limit, even if the fifth
    // still has its top bit set.
    uint32_t u30() {
        uint32_t v = 0;
        for (int i = 0; i < 5; i++) {
            uint8_t b = u8();
            v |= uint32_t(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) break;
        }
        return v;
    }
    // Comparing with the bytes left, instead of adding k to at, avoids a wrap for a huge k.
    void skip(size_t k) { if (n - at < k) ok = false, at = n; else at += k; }
};

void abc_strings(const uint8_t* p, size_t n, std::set<std::string>& out) {
    Reader r{p, n};
    // Skips the two version words. The integer pools that follow have entries of varying length,
    // so they must be read one by one to find where the next pool starts.
    r.u16(), r.u16();
    for (int pool = 0; pool < 2; pool++) {
        // Pool counts are one higher than the number of stored entries, because entry 0 is
        // implied. A count of 3 means two entries follow, and 0 or 1 means none, so the loops
        // start at 1.
        uint32_t count = r.u30();
        for (uint32_t i = 1; i < count && r.ok; i++) r.u30();
    }
    uint32_t doubles = r.u30();
    if (doubles > 1) r.skip(size_t(doubles - 1) * 8);
    uint32_t strings = r.u30();
    for (uint32_t i = 1; i < strings && r.ok; i++) {
        uint32_t len = r.u30();
        // A length beyond the data ends the parse; the strings found so far are kept.
        if (n - r.at < len) return;
        out.insert(std::string(reinterpret_cast<const char*>(p + r.at), len));
        r.at += len;
    }
}

// An uncompressed movie ("GFX" or "FWS"): every DoABC tag's string pool.
std::set<std::string> movie_strings(const uint8_t* p, size_t n) {
    std::set<std::string> out;
    if (n < 9 || !((p[0] == 'G' && p[1] == 'F' && p[2] == 'X') || (p[0] == 'F' && p[1] == 'W' && p[2] == 'S'))) return out;
    // The frame rectangle has a 5-bit width followed by four fields of that width, padded to whole
    // bytes. With p[8] = 0x78 the width is 15, so 5 + 60 = 65 bits take 9 bytes and reading
    // resumes at offset 17.
    size_t bits = 5 + 4 * size_t(p[8] >> 3);
    Reader r{p, n, 8 + (bits + 7) / 8};
    // Skips the frame rate and the frame count, which stand between the rectangle and the first
    // tag.
    r.u16(), r.u16();
    while (r.ok && r.at < n) {
        uint32_t head = r.u16();
        // The upper ten bits are the tag code and the lower six its length, where 0x3F announces a
        // separate 32-bit length. A head of 0x14BF is code 82 with a long length.
        uint32_t code = head >> 6, len = head & 0x3F;
        if (len == 0x3F) len = r.u32();
        if (!r.ok || n - r.at < len) break;
        const uint8_t* body = p + r.at;
        if (code == 82) {  // DoABC2: flags, name, code
            size_t k = 4;
            while (k < len && body[k]) k++;
            // If the name has no terminator inside the tag, k ends at len and the tag adds
            // nothing.
            if (k < len) abc_strings(body + k + 1, len - k - 1, out);
        } else if (code == 72) {
            abc_strings(body, len, out);
        }
        if (code == 0) break;
        r.at += len;
    }
    return out;
}

// ---- JSON of the value records ----

std::string json_text(const std::string& s) {
    std::string o = "\"";
    // Taking the bytes as unsigned keeps those from 0x80 up out of the control character case;
    // they are copied unchanged, so UTF-8 text survives.
    for (unsigned char c : s) {
        if (c == '"') o += "\\\"";
        else if (c == '\\') o += "\\\\";
        else if (c == '\n') o += "\\n";
        else if (c == '\r') o += "\\r";
        else if (c == '\t') o += "\\t";
        else if (c < 0x20) o += strf("\\u%04x", c);
        else o += char(c);
    }
    return o + "\"";
}

std::string c_text(uint64_t at) { return at ? std::string(ptr<const char>(at)) : std::string(); }

std::string json_value(const uint8_t* v) {
    // The kind is in the low six bits of the word at +24 and the payload is at +32. Bit 0x40 marks
    // a managed string.
    uint32_t type = get<uint32_t>(addr(v + 24));
    uint64_t raw = get<uint64_t>(addr(v + 32));
    switch (type & 0x3F) {
        case 0: return "{\"t\":\"undefined\"}";
        case 1: return "{\"t\":\"null\"}";
        case 2: return (raw & 0xFF) ? "{\"t\":\"bool\",\"v\":true}" : "{\"t\":\"bool\",\"v\":false}";
        case 3: return strf("{\"t\":\"int\",\"v\":%d}", int32_t(uint32_t(raw)));
        case 4: return strf("{\"t\":\"uint\",\"v\":%u}", uint32_t(raw));
        case 5: {
            double d;
            std::memcpy(&d, &raw, 8);
            // JSON has no number for these, so they are written as strings. Finite values use 17
            // significant digits, enough to read the same double back.
            if (std::isnan(d)) return "{\"t\":\"num\",\"v\":\"nan\"}";
            if (std::isinf(d)) return d > 0 ? "{\"t\":\"num\",\"v\":\"inf\"}" : "{\"t\":\"num\",\"v\":\"-inf\"}";
            return strf("{\"t\":\"num\",\"v\":%.17g}", d);
        }
        case 6: {
            uint64_t at = raw;
            // A managed string's payload is the address of a cell that holds the text's address,
            // so one more step is needed; a plain string's payload is the text's address itself.
            if (at && (type & 0x40)) at = get<uint64_t>(at);
            return "{\"t\":\"str\",\"v\":" + json_text(c_text(at)) + "}";
        }
        default: return strf("{\"t\":\"other\",\"v\":%u}", type & 0x3F);
    }
}

void set_value(uint8_t* v, uint32_t type, uint64_t raw) {
    // Rewrites the whole 48-byte record, 16 bytes and then 32, so nothing of its former value
    // remains. The type and payload go in after the fill.
    std::memset(v, 0xFF, 16);
    std::memset(v + 16, 0, 32);
    std::memcpy(v + 24, &type, 4);
    std::memcpy(v + 32, &raw, 8);
}

// Notes one call and appends its line to the file.
void record_call(uint64_t iface, const char* kind, const std::string& name, const std::string& args, bool ok) {
    // One lock spans both the list and the file, so the lines in the file stand in the same order
    // as the calls, whichever thread makes them.
    Locked l;
    auto it = g_ui->ifaces.find(iface);
    // An interface that view_construct did not register is still recorded, with "?" as its movie.
    std::string movie = it == g_ui->ifaces.end() ? "?" : g_ui->views[it->second].name;
    MovieCall c{g_ui->frames.load(), movie, kind, name, args, ok, GetCurrentThreadId()};
    g_ui->calls.push_back(c);
    std::string line = strf("{\"frame\":%llu,\"movie\":", (unsigned long long)c.frame) + json_text(movie) +
                       ",\"call\":\"" + kind + "\",";
    // args is JSON already and goes in as it is, while the name still needs escaping.
    if (c.call == "invoke") line += "\"method\":" + json_text(name) + ",\"args\":" + args;
    else if (c.call == "set") line += "\"path\":" + json_text(name) + ",\"value\":" + args;
    else line += "\"path\":" + json_text(name);
    line += ok ? ",\"ok\":true}\n" : ",\"ok\":false}\n";
    // The file is opened on the first recorded call and replaces one left by an earlier run of the
    // same scenario. If that fails, calls are still kept in memory and the next one tries to open
    // it again.
    if (g_ui->calls_file == INVALID_HANDLE_VALUE) {
        std::wstring path = exe_folder() + L"movie-calls-" +
                            std::wstring(scenario_name().begin(), scenario_name().end()) + L".jsonl";
        g_ui->calls_file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    DWORD wrote = 0;
    if (g_ui->calls_file != INVALID_HANDLE_VALUE)
        WriteFile(g_ui->calls_file, line.data(), DWORD(line.size()), &wrote, nullptr);
}

// ---- the ActionScript 3 interface ----

uint64_t as3_set_variable(uint64_t iface, const char* path, uint8_t* value, uint64_t one) {
    // The value is recorded but not stored: as3_get_variable answers from the variables that
    // set_movie_variable supplies.
    record_call(iface, "set", c_text(addr(path)), json_value(value), true);
    return 1;
}

uint64_t as3_get_variable(uint64_t iface, uint8_t* result, const char* path) {
    std::string p = c_text(addr(path));
    bool ok;
    {
        Locked l;
        auto it = g_ui->variables.find(p);
        // An unknown path leaves the result record untouched and answers 0.
        ok = it != g_ui->variables.end();
        if (ok) {
            // A managed string: the record holds the address of the string's address.
            char* text = _strdup(it->second.c_str());
            uint64_t* cell = ptr<uint64_t>(addr(calloc(1, 8)));
            *cell = addr(text);
            set_value(result, 6 | 0x40, addr(cell));
        }
    }
    record_call(iface, "get", p, "", ok);
    return ok;
}

uint64_t as3_invoke(uint64_t iface, const char* method, uint8_t* result, uint8_t* args, uint64_t count) {
    std::string m = c_text(addr(method));
    std::string list = "[";
    // Arguments lie back to back in records of 48 bytes, so argument 2 starts at +96.
    for (uint64_t i = 0; i < count; i++) list += (i ? "," : "") + json_value(args + 48 * i);
    list += "]";
    bool ok;
    {
        Locked l;
        auto it = g_ui->ifaces.find(iface);
        size_t dot = m.rfind('.');
        std::string last = dot == std::string::npos ? m : m.substr(dot + 1);
        // A function counts as present when its last name part is among the movie's strings, so
        // "root.menu.show" looks for "show". The object path before it is not checked.
        // faults.missing_function makes one name fail even when it is present.
        ok = it != g_ui->ifaces.end() && g_ui->views[it->second].strings.count(last) != 0 &&
             last != g_ui->faults.missing_function;
    }
    if (ok) set_value(result, 0, 0);
    record_call(iface, "invoke", m, list, ok);
    return ok;
}

uint64_t value_release(uint8_t* v) {
    Locked l;
    // Only counts the release, so a scenario can compare it with the managed strings handed out.
    g_ui->managed_released++;
    return 0;
}

// ---- the movie store and the loader ----

uint64_t store_give_back(uint64_t store, uint64_t slot) {
    Locked l;
    // A slot already free is ignored, so giving the same one back twice counts once. Clearing it
    // also drops the file pointer, and a later view_construct on it finds no file.
    if (slot < STORE_SLOTS && g_ui->slots[slot].used) {
        g_ui->slots[slot] = {};
        g_ui->given_back++;
    }
    return 0;
}

uint64_t store_slot(uint64_t store, uint32_t* out, uint64_t hash, uint64_t zero) {
    Locked l;
    *out = 0xFFFFFFFF;
    if (g_ui->faults.no_store_entry) return 0;
    // Looks for the hash first, so asking again for the same name gives the same slot instead of
    // using up another. Otherwise the first free slot is taken. With no slot left, the answer is 0
    // and out holds 0xFFFFFFFF.
    for (uint32_t i = 0; i < STORE_SLOTS; i++)
        if (g_ui->slots[i].used && g_ui->slots[i].hash == uint32_t(hash)) return *out = i, 1;
    for (uint32_t i = 0; i < STORE_SLOTS; i++)
        if (!g_ui->slots[i].used) {
            g_ui->slots[i].used = true;
            g_ui->slots[i].hash = uint32_t(hash);
            return *out = i, 1;
        }
    return 0;
}

uint64_t store_entry(uint64_t store, uint64_t slot) {
    Locked l;
    if (slot >= STORE_SLOTS || !g_ui->slots[slot].used) return 0;
    return addr(&g_ui->slots[slot]);
}

// The one-at-a-time hash over the name with A to Z lowered, so "Menu" and "menu" share a hash and
// therefore a store slot. The arithmetic wraps at 32 bits.
uint64_t string_hash(uint64_t one, const char* name) {
    uint32_t h = 0;
    for (const char* c = name; *c; c++) {
        h += uint8_t(*c >= 'A' && *c <= 'Z' ? *c + 32 : *c);
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

// The descriptor: bytes, length, then the name.
uint64_t file_descriptor(uint8_t* buf, uint64_t size, const uint8_t* bytes, uint64_t len, uint64_t zero,
                         const char* name) {
    put<uint64_t>(addr(buf), addr(bytes));
    put<uint64_t>(addr(buf + 8), uint32_t(len));
    // Leaves out the 16 header bytes and one byte at the end: a 64-byte buffer takes up to 47
    // characters. That last byte is not written, so a name that fills the space relies on the
    // caller having zeroed the buffer. size must be at least 17, as the subtraction is unsigned.
    strncpy(reinterpret_cast<char*>(buf + 16), name, size_t(size) - 17);
    return addr(buf);
}

uint64_t load_file(uint64_t a, uint64_t b, uint8_t* descriptor) {
    Locked l;
    // The load and its name are noted before the checks, so attempts that fail are counted too.
    g_ui->loads++;
    std::string name(reinterpret_cast<const char*>(descriptor + 16));
    g_ui->loaded_names.push_back(name);
    uint64_t len = get<uint64_t>(addr(descriptor + 8));
    // The first two arguments must match the fields at +8 and +0x18 of the planted loader, which
    // shows that the caller read them from it.
    bool loader_ok = a == get<uint64_t>(g_ui->loader + 8) && uint32_t(b) == get<uint32_t>(g_ui->loader + 0x18);
    if (g_ui->faults.load_fails || len == 0 || !loader_ok) return 0;
    return addr(new FileObject{ptr<const uint8_t>(get<uint64_t>(addr(descriptor))), uint32_t(len), name});
}

// Memory comes zeroed from calloc. Scenes and nodes are later released with free, so they have to
// be allocated here. One chosen size can be made to fail.
uint64_t game_alloc(uint64_t size) {
    {
        Locked l;
        if (g_ui->faults.alloc_fails_size == size) return 0;
    }
    return addr(game_calloc(size_t(size)));
}

// ---- movie views, scenes and display nodes ----

uint64_t g_view_methods[4];

uint64_t view_destroy(uint64_t view, uint64_t one) {
    Locked l;
    auto it = g_ui->views.find(view);
    if (it != g_ui->views.end()) it->second.alive = false;
    // The memory is kept, so a late Advance call is seen (and counted) instead of crashing.
    put<uint32_t>(view + 0xD0, 0);
    return 0;
}

uint64_t view_construct(uint64_t view, const uint64_t* record_ref, const uint32_t* params) {
    const uint32_t* record = ptr<const uint32_t>(record_ref[0]);
    // The low 22 bits hold the store index: 0x50000103 gives 0x103, less the base is slot 3. An
    // index below the base wraps to a huge number, which the slot < STORE_SLOTS test then rejects.
    uint32_t slot = (record[1] & 0x3FFFFF) - STORE_BASE;
    bool record_ok = (record[1] >> 28) == 5 && record[2] == 6 && record_ref[1] == 0;
    bool params_ok = params[8] == record[0] && params[9] == 134 && params[10] == 0 && params[11] == 1 && params[12] == 1;
    for (int i = 0; i < 4; i++) params_ok = params_ok && params[i] == 0;
    Locked l;
    MovieInfo info;
    if (record_ok && slot < STORE_SLOTS && g_ui->slots[slot].file) {
        FileObject* f = ptr<FileObject>(g_ui->slots[slot].file);
        info.name = f->name;
        info.strings = movie_strings(f->bytes, f->len);
    } else {
        info.name = "(no file)";
    }
    // The mark becomes part of the movie's name, so it shows up in each call recorded for this
    // view.
    if (!params_ok) info.name += " (bad view parameters)";
    put<uint64_t>(view, addr(g_view_methods));
    put<uint64_t>(view + 0xB0, record_ref[0]);
    uint64_t holder = addr(game_calloc(0x20));
    uint64_t iface = addr(game_calloc(0x40));
    // A caller gets from the view to its methods in three steps: view + 0xC0 to the holder, holder
    // + 0x18 to the interface, and the interface's first word to the method table. Calls then
    // arrive with the interface, which ifaces maps back to the view.
    put<uint64_t>(iface, game_addr(AS3_METHODS));
    put<uint64_t>(holder + 0x18, iface);
    put<uint64_t>(view + 0xC0, holder);
    put<uint32_t>(view + 0xD0, g_ui->faults.views_not_ready ? 0 : 1);
    g_ui->views[view] = info;
    g_ui->ifaces[iface] = view;
    return view;
}

uint64_t find_scene(uint64_t root, uint64_t id) {
    Locked l;
    for (uint64_t s : g_ui->scenes)
        if (g_ui->scene_info[s].id == uint32_t(id)) return s;
    // A miss gives the address root + 0xA8 and not 0, so a caller must compare with that address.
    return root + 0xA8;
}

uint64_t scene_construct(uint64_t scene, uint64_t word, const uint32_t* id, uint64_t two) {
    Locked l;
    g_ui->scene_info[scene] = SceneInfo{*id, 0};
    return scene;
}

uint64_t scene_put_view(uint64_t scene, uint64_t view) {
    Locked l;
    g_ui->scene_info[scene].view = view;
    put<uint64_t>(scene + 0x1328, view);
    return 0;
}

uint64_t root_add_scene(uint64_t root, uint64_t scene) {
    Locked l;
    // Scene memory starts zeroed, so the caller has to write 10 at +0x1324 before adding the
    // scene.
    if (g_ui->faults.add_scene_refused || get<uint32_t>(scene + 0x1324) != 10) return 0;
    g_ui->scenes.push_back(scene);
    return 1;
}

uint64_t root_remove_scene(uint64_t root, uint64_t id) {
    Locked l;
    for (size_t i = 0; i < g_ui->scenes.size(); i++)
        if (g_ui->scene_info[g_ui->scenes[i]].id == uint32_t(id)) {
            // The list element is the key for both the info and the memory, so it is erased last.
            // The loop must stop there, because the later elements have moved down. The scene's
            // view is not destroyed with it.
            g_ui->scene_info.erase(g_ui->scenes[i]);
            free(ptr<void>(g_ui->scenes[i]));
            g_ui->scenes.erase(g_ui->scenes.begin() + i);
            break;
        }
    return 0;
}

uint64_t node_construct(uint64_t node) {
    Locked l;
    g_ui->nodes[node] = false;
    return node;
}
uint64_t node_show(uint64_t node, uint64_t zero) {
    Locked l;
    // The count test keeps operator[] from adding an unknown node, whose memory the UI thread
    // would then read at +0x78.
    if (g_ui->nodes.count(node)) g_ui->nodes[node] = true;
    return 0;
}
uint64_t node_hide(uint64_t node) {
    Locked l;
    if (g_ui->nodes.count(node)) g_ui->nodes[node] = false;
    return 0;
}
uint64_t node_release(uint64_t node) {
    Locked l;
    // erase reports whether the node was known, so a second release of the same address does not
    // free it again.
    if (g_ui->nodes.erase(node)) free(ptr<void>(node));
    return 0;
}

uint64_t root_lock_take(uint64_t word) {
    EnterCriticalSection(&g_ui->root_lock);
    // The depth changes only while the lock is held: raised after entering and lowered before
    // leaving. The lock must be released by the thread that took it.
    g_ui->root_lock_depth++;
    return 0;
}
uint64_t root_lock_release(uint64_t word) {
    g_ui->root_lock_depth--;
    LeaveCriticalSection(&g_ui->root_lock);
    return 0;
}

// ---- the UI thread ----

InputRegs advance_regs(uint64_t movie, uint64_t frame) {
    InputRegs r = input_regs_for(7, frame);
    r.rcx = movie;
    float delta = 1.0f / 60.0f;
    uint32_t bits;
    std::memcpy(&bits, &delta, 4);
    // The frame time, 1/60 s, replaces only the low 32 bits of xmm1. The rest keeps its test
    // pattern, so a hook that disturbs the upper bits is noticed too.
    r.xmm[1][0] = (r.xmm[1][0] & ~0xFFFFFFFFull) | bits;
    return r;
}

DWORD WINAPI ui_thread_main(void*) {
    for (;;) {
        if (!g_ui->paused) {
            std::vector<uint64_t> movies = {g_ui->own_movie};
            {
                // The shown movies are copied under the lock, which is released before they are
                // advanced. A node hidden after the copy can therefore still have its movie
                // advanced once more in this frame.
                Locked l;
                for (auto& [node, shown] : g_ui->nodes)
                    if (shown) movies.push_back(get<uint64_t>(node + 0x78));
            }
            for (uint64_t movie : movies) {
                root_lock_take(g_ui->root + 0x1420);
                g_ui->expected = advance_regs(movie, g_ui->frames.load());
                standin_enter_handler(ptr<void>(game_addr(MOVIE_ADVANCE)), &g_ui->expected);
                root_lock_release(g_ui->root + 0x1420);
            }
            // Counted after the last movie, so a new frame number means that a whole round is
            // done. While paused, the number stands still.
            g_ui->frames++;
        }
        Sleep(1);
    }
}

}  // namespace

extern "C" uint64_t standin_advance_seen(uint64_t movie) {
    const uint64_t* a = standin_advance_regs;
    const InputRegs& e = g_ui->expected;
    // Words 0 to 3 are the integer arguments, words 4 to 11 are xmm0 to xmm3, and word 12 is rdi,
    // which must hold the movie if the prologue ran in full.
    bool intact = a[0] == e.rcx && a[1] == e.rdx && a[2] == e.r8 && a[3] == e.r9 &&
                  std::memcmp(a + 4, e.xmm, sizeof e.xmm) == 0 && a[12] == e.rcx && movie == e.rcx;
    g_ui->body_calls++;
    if (intact) g_ui->intact++;
    Locked l;
    auto it = g_ui->views.find(movie);
    // A movie that was not registered counts here just like a destroyed one.
    if (it == g_ui->views.end() || !it->second.alive) g_ui->dead_advance++;
    return 1;
}

namespace standin {

void ui_setup(const UiOptions& o) {
    // Handlers use g_ui without a test, so it and its locks have to exist before the first stub is
    // placed.
    g_ui = new Ui();
    InitializeCriticalSection(&g_ui->lock);
    InitializeCriticalSection(&g_ui->root_lock);
    g_view_methods[0] = addr((const void*)&view_destroy);

    // The store, its method table and its base index.
    put<uint64_t>(game_addr(MOVIE_STORE), game_addr(STORE_METHODS));
    put<uint64_t>(game_addr(STORE_METHODS + 0xE8), addr((const void*)&store_give_back));
    put<uint32_t>(game_addr(STORE_BASE_INDEX), STORE_BASE);
    put<uint32_t>(game_addr(STORE_FULL_MARKER), 0);
    // The ActionScript 3 interface's method table.
    put<uint64_t>(game_addr(AS3_METHODS + 0x188), addr((const void*)&as3_set_variable));
    put<uint64_t>(game_addr(AS3_METHODS + 0x190), addr((const void*)&as3_get_variable));
    put<uint64_t>(game_addr(AS3_METHODS + 0x1C8), addr((const void*)&as3_invoke));

    // The loader and the UI root with one 1920x1080 view (and an empty and a huge one, which
    // do not count).
    g_ui->loader = addr(game_calloc(0x40));
    put<uint64_t>(g_ui->loader + 0x8, 0x1234567890ull);
    put<uint32_t>(g_ui->loader + 0x18, 7);
    // Without this option the global is not written, so a scenario can run without a loader; the
    // root option below works the same way.
    if (o.loader) put<uint64_t>(game_addr(MOVIE_LOADER_GLOBAL), g_ui->loader);
    g_ui->root = addr(game_calloc(0x1500));
    uint64_t* list = ptr<uint64_t>(addr(game_calloc(3 * 8)));
    const float sizes[3][2] = {{0, 0}, {1920, 1080}, {20000, 20000}};
    for (int i = 0; i < 3; i++) {
        uint64_t view = addr(game_calloc(0x1340)), port = addr(game_calloc(0x100));
        put<float>(port + 0xA0, sizes[i][0]);
        put<float>(port + 0xA4, sizes[i][1]);
        put<uint64_t>(view + 0x1328, port);
        list[i] = view;
    }
    put<uint32_t>(g_ui->root + 0x1C, 3);
    put<uint64_t>(g_ui->root + 0x20, addr(list));
    if (o.root) put<uint64_t>(game_addr(UI_ROOT_GLOBAL), g_ui->root);

    struct Routine {
        uint64_t off;
        const void* fn;
    };
    const Routine routines[] = {
        {FIND_SCENE, (const void*)&find_scene},           {FILE_DESCRIPTOR, (const void*)&file_descriptor},
        {LOAD_FILE, (const void*)&load_file},             {STRING_HASH, (const void*)&string_hash},
        {STORE_SLOT, (const void*)&store_slot},           {STORE_ENTRY, (const void*)&store_entry},
        {GAME_ALLOC, (const void*)&game_alloc},           {VIEW_CONSTRUCT, (const void*)&view_construct},
        {SCENE_CONSTRUCT, (const void*)&scene_construct}, {SCENE_PUT_VIEW, (const void*)&scene_put_view},
        {ROOT_ADD_SCENE, (const void*)&root_add_scene},   {ROOT_REMOVE_SCENE, (const void*)&root_remove_scene},
        {NODE_CONSTRUCT, (const void*)&node_construct},   {NODE_SHOW, (const void*)&node_show},
        {NODE_HIDE, (const void*)&node_hide},             {NODE_RELEASE, (const void*)&node_release},
        {ROOT_LOCK_TAKE, (const void*)&root_lock_take},   {ROOT_LOCK_RELEASE, (const void*)&root_lock_release},
        {VALUE_RELEASE, (const void*)&value_release},
    };
    for (const Routine& r : routines) place_stub(r.off, r.fn);

    // The Advance routine: its prologue, then a jump to its body. Chained: another party's
    // 5-byte jump over the first instruction, into a hook that runs that instruction and comes
    // back at +5.
    make_executable(MOVIE_ADVANCE, 64);
    plant_bytes(MOVIE_ADVANCE, ADVANCE_PROLOGUE.data(), ADVANCE_PROLOGUE.size());
    // An absolute jump with the body's full 8-byte address at +2, so the body may lie at any
    // distance from the routine.
    uint8_t jump[13] = {0x49, 0xBB};
    uint64_t body = addr((const void*)&standin_advance_body);
    std::memcpy(jump + 2, &body, 8);
    jump[10] = 0x41, jump[11] = 0xFF, jump[12] = 0xE3;
    plant_bytes(MOVIE_ADVANCE + ADVANCE_PROLOGUE.size(), jump, sizeof jump);
    // Set before the chained jump is planted, because the other hook continues through this
    // address.
    standin_advance_resume = game_addr(MOVIE_ADVANCE + 5);
    if (o.chained) {
        // A relative jump counts from its own end, here Advance + 5: a hook at Advance + 0x105
        // gives 0x100. The distance must fit 32 signed bits, so the hook has to lie within 2 GB of
        // the routine.
        int64_t rel = int64_t(addr((const void*)&standin_other_hook)) - int64_t(game_addr(MOVIE_ADVANCE + 5));
        uint8_t e9[5] = {0xE9};
        int32_t rel32 = int32_t(rel);
        std::memcpy(e9 + 1, &rel32, 4);
        plant_bytes(MOVIE_ADVANCE + OTHER_PARTY_ADVANCE_JUMP, e9, 5);
    }
    // Code bytes were changed, so stale instructions must be dropped before the UI thread runs
    // them.
    FlushInstructionCache(GetCurrentProcess(), game_ptr(MOVIE_ADVANCE), 64);

    // The game's own HUD movie: ready, with no interface of ours, advanced every frame.
    g_ui->own_movie = addr(game_calloc(0x1100));
    put<uint32_t>(g_ui->own_movie + 0xD0, 1);
    MovieInfo hud;
    hud.name = "game hud";
    // Registering it keeps its advances from being counted as calls on a dead view.
    g_ui->views[g_ui->own_movie] = hud;

    // Started last, because the thread uses the root, the HUD movie and the patched routine at
    // once.
    CreateThread(nullptr, 0, ui_thread_main, nullptr, 0, nullptr);
}

UiFaults& ui_faults() { return g_ui->faults; }

std::vector<uint8_t> advance_bytes_now() {
    const uint8_t* p = game_ptr(MOVIE_ADVANCE);
    return std::vector<uint8_t>(p, p + ADVANCE_PROLOGUE.size());
}
const std::vector<uint8_t>& advance_prologue() { return ADVANCE_PROLOGUE; }
// Compares the live bytes. In the chained layout the other party's jump already covers the first
// five, so the answer right after setup is false.
bool advance_is_original() { return advance_bytes_now() == ADVANCE_PROLOGUE; }
uint64_t advance_body_calls() { return g_ui->body_calls.load(); }
uint64_t other_hook_calls() { return __atomic_load_n(&standin_other_hook_count, __ATOMIC_SEQ_CST); }
uint64_t advance_intact_calls() { return g_ui->intact.load(); }
uint64_t advance_on_dead_views() { return g_ui->dead_advance.load(); }

uint64_t ui_frames_run() { return g_ui->frames.load(); }
bool ui_wait_frames(uint64_t n, uint32_t ms) {
    // Counts completed frames from now: at frame 100 with n = 3 it waits for 103. The frame under
    // way counts as the first, so a change made just before the call may miss that one. A paused
    // UI ends in the timeout.
    uint64_t until = g_ui->frames.load() + n;
    ULONGLONG end = GetTickCount64() + ms;
    while (g_ui->frames.load() < until) {
        if (GetTickCount64() > end) return false;
        Sleep(1);
    }
    return true;
}
void ui_pause(bool paused) { g_ui->paused = paused; }

std::vector<MovieCall> movie_calls() {
    Locked l;
    return g_ui->calls;
}
void clear_movie_calls() {
    Locked l;
    g_ui->calls.clear();
}
std::string last_movie_invoke(const std::string& method) {
    // Gives calls still on their way a few frames to arrive. The latest successful match wins. An
    // empty string means there was none, since an invoke without arguments is recorded as "[]".
    ui_wait_frames(3);
    std::string last;
    for (const MovieCall& c : movie_calls())
        if (c.call == "invoke" && c.name == method && c.ok) last = c.args;
    return last;
}
void set_movie_variable(const std::string& path, const std::string& value) {
    Locked l;
    g_ui->variables[path] = value;
}

UiCounts ui_counts() {
    Locked l;
    UiCounts c{};
    for (const StoreEntry& s : g_ui->slots) c.store_slots_used += s.used;
    c.slots_given_back = g_ui->given_back;
    // Destroyed views stay in the map, so they are filtered by alive, and the game's own HUD movie
    // is left out.
    for (auto& [view, info] : g_ui->views) c.views_live += info.alive && view != g_ui->own_movie;
    c.scenes = uint32_t(g_ui->scenes.size());
    for (auto& [node, shown] : g_ui->nodes) c.nodes_shown += shown;
    c.nodes_live = uint32_t(g_ui->nodes.size());
    c.loads = g_ui->loads;
    c.root_lock_held = g_ui->root_lock_depth.load();
    c.managed_released = g_ui->managed_released;
    return c;
}

std::vector<uint32_t> ui_scene_ids() {
    Locked l;
    std::vector<uint32_t> ids;
    for (uint64_t s : g_ui->scenes) ids.push_back(g_ui->scene_info[s].id);
    return ids;
}

std::vector<std::string> ui_loaded_names() {
    Locked l;
    return g_ui->loaded_names;
}

}  // namespace standin
