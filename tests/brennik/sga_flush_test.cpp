// The GPU flush: wildcard patterns, the image-region test, and the four routes in order with
// their fallbacks, over a game image built in test memory with fake routines.
#include "brennik/sga_flush.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "brennik/game_fixture.h"
#include "quarn-rt/guarded_call.h"
#include "brennik/standin_game_values.h"
#include "quarn-rt/win32.h"
#include "quarn-rt/game/gpu.h"

using namespace brennik;
using game_fixture::get;
using game_fixture::put;
namespace sgv = brennik::standin_game_values;

// The fakes stand in for game routines, which are called with the Windows x64 convention. Without
// the attribute, a build whose default is another convention would read the arguments from the
// wrong registers.
#define MS __attribute__((ms_abi))

TEST(FlushPatterns, MatchPattern) {
    // Patterns use 16-bit entries so that 256, which no byte can equal, can serve as the wildcard.
    const u16 pat[] = {0x48, 256, 0x05, 256};
    struct Case {
        std::vector<u8> bytes;
        bool want;
    };
    const Case cases[] = {
        {{0x48, 0x00, 0x05, 0xFF}, true},
        {{0x48, 0xAA, 0x05, 0x00, 0x99}, true},  // longer input: only the pattern's length counts
        {{0x48, 0xAA, 0x06, 0x00}, false},
        {{0x49, 0xAA, 0x05, 0x00}, false},
        {{0x48, 0xAA, 0x05}, false},             // fewer bytes than entries
    };
    for (const Case& c : cases)
        EXPECT_EQ(match_pattern(Bytes(c.bytes.data(), c.bytes.size()), CSpan<u16>(pat, 4)), c.want);
    // A pattern without entries matches anything, even an empty input with a null pointer.
    EXPECT_TRUE(match_pattern(Bytes(nullptr, 0), CSpan<u16>(pat, 0)));
}

// The stand-in game's entry forms carry their table references and calls where the flush reads
// them: lea rax, [rip+disp32] before each table displacement, a call before each routine's.
TEST(FlushPatterns, EntryFormsHaveTheirReferencesWhereTheyAreRead) {
    // z is the index of the first displacement byte. The three bytes before it must be the lea
    // opcode, and the first and last of the four displacement bytes must be wildcards.
    auto lea_at = [](CSpan<u16> p, size_t z) {
        return p[z - 3] == 0x48 && p[z - 2] == 0x8D && p[z - 1] == 0x05 && p[z] == 256 && p[z + 3] == 256;
    };
    // The same idea for a call: c is the first byte of its 32-bit displacement, right after the
    // 0xE8 opcode.
    auto call_at = [](CSpan<u16> p, size_t c) { return p[c - 1] == 0xE8 && p[c] == 256 && p[c + 3] == 256; };
    CSpan<u16> a = sgv::LAYER2_ENTRY_FORM_A.span(), b = sgv::LAYER2_ENTRY_FORM_B.span();
    // The three table references are 10 bytes apart, and form B has them 2 bytes earlier than form
    // A. plant_route2 writes its displacements at these same positions, so both places have to
    // change together.
    for (size_t z : {86, 96, 106}) EXPECT_TRUE(lea_at(a, z)) << z;
    for (size_t z : {84, 94, 104}) EXPECT_TRUE(lea_at(b, z)) << z;
    EXPECT_TRUE(call_at(a, 130));
    // Form A makes one call, at 130. Form B makes two: the copy at 138, then the callback at 150.
    EXPECT_TRUE(call_at(b, 138));
    EXPECT_TRUE(call_at(b, 150));
    // Neither form matches the other's code.
    std::vector<u8> code_b(b.len);
    // Fills form B's wildcards with 0 to turn the pattern into concrete code, which form A must
    // then reject.
    for (size_t i = 0; i < b.len; i++) code_b[i] = b[i] == 256 ? 0 : u8(b[i]);
    EXPECT_FALSE(match_pattern(Bytes(code_b.data(), code_b.size()), a));
}

namespace {

constexpr uint64_t IMAGE_SIZE = game_fixture::IMAGE_SIZE;

// The fake memory query: the whole game image is one committed image allocation of the main
// executable; the ranges listed as code are executable regions, the rest is read-write data.
struct FakeQuery {
    uint64_t image = 0;
    // Has to stay sorted, because the lookup stops at the first range that starts beyond the
    // address.
    std::vector<std::pair<uint64_t, uint64_t>> code;  // [start, end) offsets, sorted
    uint32_t code_protect = 0x20;                      // PAGE_EXECUTE_READ
    uint32_t type = 0x1000000;
};
// Global because the fake query is a plain function called through the game's import cell.
FakeQuery g_query;

// VirtualQueryEx as the game's import cell serves it: FakeQuery inside the image, the process's
// own mappings elsewhere.
__attribute__((ms_abi)) uint64_t fake_virtual_query_ex(void* process, const void* address, void* out, uint64_t size) {
    uint64_t a = reinterpret_cast<uint64_t>(address);
    // Addresses outside the image go to the fixture's query, since the code under test also
    // touches memory allocated elsewhere in the process.
    if (a < g_query.image || a >= g_query.image + IMAGE_SIZE)
        return game_fixture::fake_virtual_query_ex(process, address, out, size);
    // Finds the region around the offset. With code at 0x1000 to 0x3000, offset 0x800 gives data
    // from 0 to 0x1000, offset 0x2000 gives the code range, and offset 0x3000 gives data from
    // there to the image's end.
    uint64_t off = a - g_query.image, start = 0, end = IMAGE_SIZE;
    // 0x04 is PAGE_READWRITE, the answer for all that is not listed as code.
    uint32_t protect = 0x04;
    for (auto [s, e] : g_query.code) {
        if (off >= s && off < e) { start = s; end = e; protect = g_query.code_protect; break; }
        if (s > off) { end = std::min(end, s); break; }
        start = e;
    }
    // The 48 bytes of a MEMORY_BASIC_INFORMATION as six 64-bit words: base, allocation base,
    // allocation protection, region size, then state (MEM_COMMIT) in the low half with the
    // protection in the high half, and last the type.
    uint64_t info[6] = {g_query.image + start, g_query.image, 0x80, end - start, 0x1000 | (uint64_t(protect) << 32),
                        g_query.type};
    std::memcpy(out, info, 48);
    // VirtualQueryEx returns the number of bytes it wrote; 0 would mean failure.
    return 48;
}

// Points the game's VirtualQueryEx cell at the fake above (on) or back at the fixture's (off).
void use_fake_query(const game_fixture::GameImage& g, bool on) {
    auto fn = on ? &fake_virtual_query_ex : &game_fixture::fake_virtual_query_ex;
    // The cell is switched before guard_forget, so whatever is queried after that comes from the
    // new function.
    put<uint64_t>(g.at(game_fixture::CELL_VIRTUAL_QUERY_EX), reinterpret_cast<uint64_t>(fn));
    quarn_rt::guard_forget();
}

}  // namespace

TEST(FlushPatterns, ImageRegionOk) {
    game_fixture::GameImage g;
    uint64_t peb = g.alloc(64);
    // The PEB keeps the main executable's base at +0x10. Regions are accepted only if their
    // allocation base equals it.
    put<uint64_t>(peb + 0x10, g.base());
    quarn_rt::set_native_peb(peb);
    use_fake_query(g, true);
    g_query = FakeQuery{g.base(), {{0x1000, 0x3000}}};

    // Starting at 0x1000, a length of 0x2000 ends exactly at the region's end and is still
    // accepted; one byte more is not.
    EXPECT_TRUE(image_region_ok(g.at(0x1000), 0x2000, true));
    EXPECT_FALSE(image_region_ok(g.at(0x1000), 0x2001, true));  // runs past the region
    EXPECT_FALSE(image_region_ok(g.at(0x1000), 16, false));     // code where data is asked for
    // The end of a code range is exclusive, so 0x3000 is already the first byte of data.
    EXPECT_TRUE(image_region_ok(g.at(0x3000), 16, false));
    EXPECT_FALSE(image_region_ok(g.at(0x3000), 16, true));
    // The four plain execute protections count as code. 0x30 combines two of them and is expected
    // to count as data, so the values are compared exactly, not by a mask. 0x21, 0x120 and 0x01
    // carry a no-access or guard bit.
    const struct {
        uint32_t protect;
        bool exec;
    } protections[] = {{0x10, true}, {0x20, true}, {0x40, true}, {0x80, true}, {0x21, true},
                       {0x30, false}, {0x02, false}, {0x120, false}, {0x01, false}};
    for (auto p : protections) {
        g_query.code_protect = p.protect;
        bool answer_exec = image_region_ok(g.at(0x1000), 16, true);
        bool answer_data = image_region_ok(g.at(0x1000), 16, false);
        // 0x101 is PAGE_GUARD together with PAGE_NOACCESS. Either bit makes the region unusable
        // for both questions, whatever else is set.
        bool blocked = p.protect & 0x101;
        EXPECT_EQ(answer_exec, !blocked && p.exec) << std::hex << p.protect;
        EXPECT_EQ(answer_data, !blocked && !p.exec) << std::hex << p.protect;
    }
    // Back to ordinary code first, so that only the type can cause the next refusal.
    g_query.code_protect = 0x20;
    g_query.type = 0x20000;  // a mapped file, not an image
    EXPECT_FALSE(image_region_ok(g.at(0x1000), 16, true));
    g_query.type = 0x1000000;
    put<uint64_t>(peb + 0x10, g.base() + 0x10000);  // another image base
    EXPECT_FALSE(image_region_ok(g.at(0x1000), 16, true));
    // Without a PEB there is no image base to compare with, and the region is refused.
    quarn_rt::set_native_peb(0);
    EXPECT_FALSE(image_region_ok(g.at(0x1000), 16, true));
    use_fake_query(g, false);
}

namespace {

// Game offsets of the routes.
constexpr uint64_t L2_ENTRY = quarn_rt::game::GPU_COPY_ENTRY;
// The first of three consecutive 64-bit globals; the tests address them as GLOBALS + 8 * k.
constexpr uint64_t GLOBALS = quarn_rt::game::GPU_UPDATE_GLOBALS[0];
constexpr uint64_t L3_CREATE = quarn_rt::game::GPU_CREATE, L3_VIEW = quarn_rt::game::GPU_MAKE_VIEW,
                   L4_MAP = quarn_rt::game::GPU_MAP, L4_UNMAP = quarn_rt::game::GPU_UNMAP;
// Where the rig puts its own code and data inside the image.
constexpr uint64_t CODE_START = 0x9B0000, CODE_END = 0x9D0000;
// All three routines lie between CODE_START and CODE_END, which the fake query reports as
// executable. The table below lies outside every listed code range and so reads as data.
constexpr uint64_t L2_TARGET = 0x9C0000, L2_CALLBACK = 0x9C1000, L2_COPY = 0x9C2000;
constexpr uint64_t L2_TABLE = 0x9E1D000;
constexpr uint64_t EXPORT_TRAMPOLINES = 0x300;
constexpr uint64_t SECOND_MODULE = 0x100000;

// Declared early so that the pointer can exist before the struct, whose static fakes use it to
// find the current rig.
struct Rig;
Rig* g_rig = nullptr;

// A game image with fake routines for all four routes. The fakes append their name, and a size
// where they get one, to calls, so a test can check which routes ran and in what order. The fields
// above the constructor choose what the fakes answer and where they fault.
struct Rig {
    game_fixture::GameImage g;
    uint64_t peb, loader;
    std::vector<std::string> calls;
    int32_t version = 1;
    int32_t refresh_result = 1;
    bool fault_version = false, fault_refresh = false, fault_l2 = false, fault_create = false;
    uint64_t create_result = 1;
    uint64_t map_result = 1;
    // Byte copies taken during the call, because the originals belong to the caller and may be
    // gone once it returns.
    std::vector<uint8_t> resource_desc, view_desc, map_request;
    uint64_t values_seen[3] = {};

    Rig() {
        // The rig built last receives the calls. Where one test keeps several rigs alive, only the
        // newest is in use.
        g_rig = this;
        // Discovery results and disabled routes outlive a single flush, so each rig starts by
        // clearing them.
        sga_flush_reset();
        peb = g.alloc(64);
        loader = g.alloc(64);
        put<uint64_t>(peb + 0x10, g.base());
        put<uint64_t>(peb + 0x18, loader);
        // The list head points to itself, which is how a circular list looks when it is empty.
        put<uint64_t>(loader + 0x10, loader + 0x10);  // empty load-order list
        quarn_rt::set_native_peb(peb);
        use_fake_query(g, true);
        // Covers the header page that holds the export trampolines, the game routines and the
        // rig's own code. The ranges are in ascending order, as the query requires.
        g_query = FakeQuery{g.base(), {{0, 0x1000}, {0x6D000, 0x6F000}, {CODE_START, CODE_END},
                                       {0x4E8A000, 0x4ECD000}, {0x5121000, 0x5122000}}};
        // Three recognisable values, 0x1111, 0x2222 and 0x3333, so that values_seen can show which
        // global each argument came from.
        for (int k = 0; k < 3; k++) put<uint64_t>(g.at(GLOBALS + 8 * k), 0x1111 * (k + 1));
        // Routes 3 and 4 are available by default. A test that wants route 3 out of the way has to
        // call route3_is_empty_stub.
        g.place_call(L3_CREATE, reinterpret_cast<const void*>(&create));
        g.place_call(L3_VIEW, reinterpret_cast<const void*>(&make_view));
        g.place_call(L4_MAP, reinterpret_cast<const void*>(&map));
        g.place_call(L4_UNMAP, reinterpret_cast<const void*>(&unmap));
    }
    ~Rig() {
        quarn_rt::set_native_peb(0);
        use_fake_query(g, false);
        g_rig = nullptr;
    }

    // Route 1: a module image at `off` exporting tiln_refresh and tiln_refresh_version.
    void export_refresh(uint64_t off = 0) {
        // Writes the smallest PE header an export lookup needs: the MZ mark, the offset 0x80 of
        // the PE signature, the x64 machine type and a PE32+ optional header at 0x80 + 0x18 =
        // 0x98. Its first data directory points to the export table at 0x200.
        uint64_t b = g.at(off);
        put<uint16_t>(b, 0x5A4D);
        put<uint32_t>(b + 0x3C, 0x80);
        put<uint32_t>(b + 0x80, 0x4550);
        put<uint16_t>(b + 0x84, 0x8664);
        uint64_t opt = b + 0x98;
        put<uint16_t>(opt, 0x20B);
        put<uint32_t>(opt + 108, 16);
        put<uint32_t>(opt + 112, 0x200);
        put<uint32_t>(opt + 116, 0x100);
        uint64_t dir = b + 0x200;
        // Two functions and two names, followed by the offsets of the three arrays: function
        // addresses, name addresses and name ordinals.
        put<uint32_t>(dir + 20, 2);
        put<uint32_t>(dir + 24, 2);
        put<uint32_t>(dir + 28, 0x240);
        put<uint32_t>(dir + 32, 0x250);
        put<uint32_t>(dir + 36, 0x260);
        put<uint32_t>(b + 0x240, EXPORT_TRAMPOLINES);
        put<uint32_t>(b + 0x244, EXPORT_TRAMPOLINES + 0x10);
        // The names are in ascending order, as the PE format requires for export names. Ordinals 0
        // and 1 then lead from each name to its own address.
        put<uint32_t>(b + 0x250, 0x270);
        put<uint32_t>(b + 0x254, 0x280);
        put<uint16_t>(b + 0x260, 0);
        put<uint16_t>(b + 0x262, 1);
        // The first name takes 13 bytes with its zero and ends before the second starts at 0x280.
        std::strcpy(reinterpret_cast<char*>(b + 0x270), "tiln_refresh");
        std::strcpy(reinterpret_cast<char*>(b + 0x280), "tiln_refresh_version");
        // The two jumps are 16 bytes apart and must each fit in that space.
        g.place_call(off + EXPORT_TRAMPOLINES, reinterpret_cast<const void*>(&refresh));
        g.place_call(off + EXPORT_TRAMPOLINES + 0x10, reinterpret_cast<const void*>(&version_fn));
    }
    // Route 1 in a module of the loader's list (the main image exports nothing).
    void export_refresh_from_loaded_module() {
        export_refresh(SECOND_MODULE);
        uint64_t other = g.alloc(0x40), entry = g.alloc(0x40);
        // A circular list of two entries: the head leads to other, other to entry, and entry back
        // to the head. Each entry keeps its module's base at +0x30.
        put<uint64_t>(loader + 0x10, other);
        put<uint64_t>(other, entry);
        put<uint64_t>(other + 0x30, g.base());  // the main image again: skipped
        put<uint64_t>(entry, loader + 0x10);
        put<uint64_t>(entry + 0x30, g.at(SECOND_MODULE));
    }

    // Route 2: the entry jumps to form A or B, which references the table and the routines.
    void plant_route2(bool form_b, int callback_variant = 1) {
        const auto& form = form_b ? sgv::LAYER2_ENTRY_FORM_B.span() : sgv::LAYER2_ENTRY_FORM_A.span();
        uint8_t* t = reinterpret_cast<uint8_t*>(g.at(L2_TARGET));
        // Wildcards become 0x90 here, and the ones that matter are then overwritten with real
        // displacements.
        for (size_t i = 0; i < form.len; i++) t[i] = form[i] == 256 ? 0x90 : uint8_t(form[i]);
        // Relative operands count from the byte after their own four. From the operand at
        // L2_TARGET + 86 to the table this gives 0x9E1D000 - 0x9C005A = 0x945CFA6.
        auto rel = [&](uint64_t at, uint64_t to) { put<int32_t>(g.at(at), int32_t(int64_t(to) - int64_t(at + 4))); };
        uint64_t z = form_b ? 84 : 86;
        // The three references must yield T, T + 8 and T + 16; other spacings make the flush give
        // up the route.
        for (int k = 0; k < 3; k++) rel(L2_TARGET + z + 10 * k, L2_TABLE + 8 * k);
        rel(L2_TARGET + (form_b ? 150 : 130), L2_CALLBACK);
        if (form_b) rel(L2_TARGET + 138, L2_COPY);
        // 0xE9 is a jump with a 32-bit relative operand, so the entry only forwards to the form's
        // code.
        put<uint8_t>(g.at(L2_ENTRY), 0xE9);
        rel(L2_ENTRY + 1, L2_TARGET);
        // The table holds addresses of the globals, not their values, so the flush has to go
        // through two pointers to reach 0x1111.
        for (int k = 0; k < 3; k++) put<uint64_t>(g.at(L2_TABLE + 8 * k), g.at(GLOBALS + 8 * k));
        if (form_b) {
            // In form B the work is split: one routine takes the three values, the other the data
            // and its size. In form A a single callback takes all of them.
            plant_routine(L2_COPY, sgv::LAYER2_SPLIT_COPY.span(), reinterpret_cast<const void*>(&split_copy));
            plant_routine(L2_CALLBACK, sgv::LAYER2_SPLIT_CALLBACK.span(), reinterpret_cast<const void*>(&split_callback));
        } else {
            CSpan<u16> p = callback_variant == 1   ? sgv::LAYER2_VERTEX_CALLBACK_1.span()
                           : callback_variant == 2 ? sgv::LAYER2_VERTEX_CALLBACK_2.span()
                                                   : sgv::LAYER2_VERTEX_CALLBACK_3.span();
            plant_routine(L2_CALLBACK, p, reinterpret_cast<const void*>(&vertex_callback));
        }
    }
    // A routine whose first bytes are the pattern (wildcards as 0), then a jump to `fn`.
    void plant_routine(uint64_t off, CSpan<u16> pattern, const void* fn) {
        uint8_t* p = reinterpret_cast<uint8_t*>(g.at(off));
        for (size_t i = 0; i < pattern.len; i++) p[i] = pattern[i] == 256 ? 0 : uint8_t(pattern[i]);
        // The jump sits directly behind the pattern, so the opening bytes remain intact for
        // matching while a call still ends up in the fake.
        g.place_call(off + pattern.len, fn);
    }
    // Overwrites the jump the constructor placed, so that the route finds a routine that does
    // nothing and stays unused.
    void route3_is_empty_stub() { game_fixture::put_bytes(g.at(L3_CREATE), sgv::LAYER3_EMPTY_STUB, 5); }

    // A game buffer object with data, a view holder and a view.
    uint64_t buffer(uint32_t count = 16, uint16_t element = 8, uint16_t flags = 0, uint16_t view_bits = 0,
                    uint32_t first_offset = 0, uint64_t locked = 0) {
        // The allocation uses 4 bytes per element when the element size is 0, the same rule the
        // flush applies when it works out the size.
        uint64_t b = g.alloc(64), data = g.alloc(size_t(count) * (element ? element : 4) + 16), holder = g.alloc(32);
        put<uint32_t>(b + 8, count);
        put<uint16_t>(b + 12, element);
        put<uint16_t>(b + 14, flags);
        put<uint16_t>(b + 16, view_bits);
        put<uint32_t>(b + 20, first_offset);
        put<uint64_t>(b + 24, data);
        // A nonzero value here keeps the buffer away from route 3 and lets route 4 map it.
        put<uint64_t>(b + 32, locked);
        put<uint64_t>(b + 40, holder);
        // The view handle route 3 needs; setting it to 0 makes that route skip the buffer.
        put<uint64_t>(holder + 0x18, 0xD00D);
        return b;
    }

    // Compares whole entries, so the size belongs to the text: "refresh 128" is found, "refresh"
    // is not.
    bool called(const std::string& what) const { return std::find(calls.begin(), calls.end(), what) != calls.end(); }

    static MS int32_t version_fn() {
        // Recorded before the fault, so an attempt that faults still counts as a call.
        g_rig->calls.push_back("version");
        if (g_rig->fault_version) quarn_rt::native_guard_fault();
        return g_rig->version;
    }
    static MS int32_t refresh(uint64_t data, uint64_t size) {
        g_rig->calls.push_back("refresh " + std::to_string(size));
        if (g_rig->fault_refresh) quarn_rt::native_guard_fault();
        return g_rig->refresh_result;
    }
    static MS void vertex_callback(uint64_t* values, uint64_t data, uint64_t size) {
        g_rig->calls.push_back("vertex_callback " + std::to_string(size));
        std::copy(values, values + 3, g_rig->values_seen);
        if (g_rig->fault_l2) quarn_rt::native_guard_fault();
    }
    static MS void split_copy(uint64_t* values) {
        g_rig->calls.push_back("split_copy");
        std::copy(values, values + 3, g_rig->values_seen);
    }
    static MS void split_callback(uint64_t data, uint64_t size) {
        g_rig->calls.push_back("split_callback " + std::to_string(size));
        if (g_rig->fault_l2) quarn_rt::native_guard_fault();
    }
    static MS uint64_t create(uint64_t buf, uint64_t* out) {
        g_rig->calls.push_back("create");
        EXPECT_EQ(*out, 0u);
        if (g_rig->fault_create) quarn_rt::native_guard_fault();
        // The new resource is stored in the buffer object itself at +56. The view description is
        // expected to carry this same value afterwards.
        put<uint64_t>(buf + 56, 0xBEEF000);
        return g_rig->create_result;
    }
    static MS uint64_t make_view(uint8_t* resource, uint8_t* view, uint64_t handle, uint64_t gpu) {
        g_rig->calls.push_back("make_view " + std::to_string(handle) + " " + std::to_string(gpu));
        // The sizes match what the caller passes: 56 bytes for the resource description, and for
        // the view 40 bytes of description followed by the resource address.
        g_rig->resource_desc.assign(resource, resource + 56);
        g_rig->view_desc.assign(view, view + 48);
        return 0;
    }
    static MS uint64_t map(uint8_t* request, uint64_t buf) {
        g_rig->calls.push_back("map");
        g_rig->map_request.assign(request, request + 64);
        EXPECT_EQ(get<uint64_t>(uint64_t(request) + 48), buf);
        // The upper bits are set on purpose: when the map result is 0 the full value is still
        // nonzero, so a caller that tested more than the low byte would take a refusal for
        // success.
        return 0xFFFFFF00 | g_rig->map_result;  // only the low byte counts
    }
    static MS uint64_t unmap(uint8_t* request) {
        g_rig->calls.push_back("unmap");
        EXPECT_EQ(request[60], 2);
        return 0;
    }
};

std::vector<std::string> log_lines_with(const std::string& part) {
    std::vector<std::string> out;
    for (const std::string& l : test_host::debug_lines())
        if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
}

// Takes the entries by value, so the span handed on stays valid for the whole call.
FlushReport flush(std::vector<FlushEntry> entries, const char* reason = "weapon_install") {
    return sga_flush(CSpan<FlushEntry>(entries.data(), entries.size()), Str(reason));
}

}  // namespace

TEST(Flush, EmptyListLogsUnifiedMem) {
    Rig r;
    FlushReport rep = flush({});
    // Six counters in one check: the sum is 0 when none of them was raised.
    EXPECT_EQ(rep.bufs + rep.locked + rep.range_refreshed + rep.pieces_remade + rep.srv_refreshed + rep.path, 0u);
    EXPECT_EQ(log_lines_with("brennik: gpu_flush[weapon_install] path=unified_mem bufs=0 range_refreshed=0 locked=0 "
                             "pieces_remade=0 srv_refreshed=0").size(), 1u);
}

TEST(Flush, HostRefreshFirst) {
    Rig r;
    r.export_refresh();
    // The sizes passed on are 16 * 8 = 128 and 100 * 4 = 400 bytes.
    uint64_t vb = r.buffer(16, 8), md = r.buffer(100, 0);  // element size 0 counts as 4
    // The third address is not a usable buffer. It still counts in bufs, which is why 3 buffers
    // give only 2 refreshes.
    FlushReport rep = flush({{vb, "vb"}, {md, "md"}, {0x10002, "vb"}});
    EXPECT_EQ(rep.bufs, 3u);
    EXPECT_EQ(rep.range_refreshed, 2u);
    EXPECT_EQ(rep.path, 1u);
    // The version is asked once, before the first refresh, and not again for the second buffer.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"version", "refresh 128", "refresh 400"}));
    auto ready = log_lines_with("brennik: sga_flush ready via Layer 1 (host tiln_refresh v1 at 0x");
    EXPECT_EQ(ready.size(), 1u);
    EXPECT_EQ(log_lines_with("path=tiln_refresh bufs=3 range_refreshed=2 locked=0").size(), 1u);
    // Discovery happens once; the ready line is not repeated.
    r.calls.clear();
    flush({{vb, "vb"}}, "weapon_restore");
    EXPECT_EQ(r.calls, (std::vector<std::string>{"refresh 128"}));
    EXPECT_EQ(log_lines_with("ready via").size(), 1u);
    EXPECT_EQ(log_lines_with("gpu_flush[weapon_restore] path=tiln_refresh bufs=1").size(), 1u);
}

TEST(Flush, HostRefreshFoundInTheLoaderList) {
    Rig r;
    r.export_refresh_from_loaded_module();
    FlushReport rep = flush({{r.buffer(), "vb"}});
    EXPECT_EQ(rep.path, 1u);
    EXPECT_TRUE(r.called("version"));
}

TEST(Flush, HostVersionOtherThanOneIsIgnoredForGood) {
    Rig r;
    r.export_refresh();
    r.version = 2;
    r.plant_route2(false);
    FlushReport rep = flush({{r.buffer(), "vb"}});
    // Only version 1 is accepted, so the flush moves on to the planted route 2.
    EXPECT_EQ(rep.path, 2u);
    EXPECT_EQ(log_lines_with("brennik: sga_flush ignoring tiln_refresh_version=2").size(), 1u);
    flush({{r.buffer(), "vb"}});
    // Counted over both flushes: the refused host is not asked a second time.
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "version"), 1);
    EXPECT_FALSE(r.called("refresh 128"));
    // With route 1 not ready, route 2's own ready line is logged.
    EXPECT_EQ(log_lines_with("brennik: sga_flush ready via Layer 2 (0x009B_1CC0 vertexCopy callback at 0x").size(), 1u);
}

TEST(Flush, RefreshReturningZeroGoesStraightToRecreate) {
    Rig r;
    r.export_refresh();
    r.refresh_result = 0;
    // Route 2 is planted only to show that it is passed over: after a refresh that answers 0, the
    // buffer is recreated by route 3.
    r.plant_route2(false);
    FlushReport rep = flush({{r.buffer(), "vb"}});
    EXPECT_EQ(rep.path, 3u);
    EXPECT_EQ(rep.pieces_remade, 1u);
    EXPECT_EQ(rep.srv_refreshed, 1u);
    EXPECT_EQ(rep.range_refreshed, 0u);
    EXPECT_FALSE(r.called("vertex_callback 128"));
    EXPECT_TRUE(r.called("create"));
}

TEST(Flush, FaultsDisableTheFastRoutes) {
    {
        Rig r;
        r.export_refresh();
        r.fault_refresh = true;
        r.plant_route2(false);
        // The first buffer hits the fault and the second no longer tries the refresh, hence one
        // refresh call. Both buffers are recreated.
        FlushReport rep = flush({{r.buffer(), "vb"}, {r.buffer(), "md"}});
        EXPECT_EQ(log_lines_with("brennik: sga_flush tiln_refresh faulted \xE2\x80\x94 disabled").size(), 1u);
        EXPECT_EQ(rep.pieces_remade, 2u);
        EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "refresh 128"), 1);
        EXPECT_FALSE(r.called("vertex_callback 128"));  // route 2 is off as well
    }
    {
        Rig r;
        r.export_refresh();
        // A fault while asking for the version already rules the host out, so its refresh is never
        // called.
        r.fault_version = true;
        flush({{r.buffer(), "vb"}});
        EXPECT_EQ(log_lines_with("brennik: sga_flush tiln_refresh_version faulted \xE2\x80\x94 disabled").size(), 1u);
        EXPECT_FALSE(r.called("refresh 128"));
    }
    {
        Rig r;
        r.plant_route2(false);
        r.fault_l2 = true;
        FlushReport rep = flush({{r.buffer(), "vb"}, {r.buffer(), "vb"}});
        EXPECT_EQ(log_lines_with("brennik: sga_flush 0x009B_1CC0 direct callback faulted \xE2\x80\x94 disabled").size(), 1u);
        // One attempt for two buffers: the fault switches route 2 off at once, and route 3 takes
        // over both.
        EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "vertex_callback 128"), 1);
        EXPECT_EQ(rep.pieces_remade, 2u);
    }
}

TEST(Flush, GameCopyPathForms) {
    for (int variant : {1, 2, 3}) {
        Rig r;
        r.plant_route2(false, variant);
        // 32 elements of 4 bytes give the 128 in the recorded call.
        FlushReport rep = flush({{r.buffer(32, 4), "vb"}});
        EXPECT_EQ(rep.path, 2u) << variant;
        EXPECT_EQ(r.calls, (std::vector<std::string>{"vertex_callback 128"})) << variant;
        EXPECT_EQ(r.values_seen[0], 0x1111u);
        EXPECT_EQ(r.values_seen[2], 0x3333u);
    }
    Rig r;
    r.plant_route2(true);
    FlushReport rep = flush({{r.buffer(32, 4), "vb"}});
    EXPECT_EQ(rep.path, 2u);
    // The order matters in form B: the values are handed over before the callback gets the data.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"split_copy", "split_callback 128"}));
    EXPECT_EQ(r.values_seen[1], 0x2222u);
    EXPECT_EQ(log_lines_with("ready via Layer 2 (0x009B_1CC0 splitCopy callback at 0x").size(), 1u);
}

TEST(Flush, GameCopyPathThroughAnAbsoluteJumpStub) {
    Rig r;
    r.plant_route2(false);
    // The entry jumps to a data page holding jmp [rip+0] with the real target.
    uint64_t stub = 0x9E00000;
    // The instruction reads its target from the 8 bytes directly after itself, which is why the
    // address is stored at stub + 6.
    const uint8_t jmp[6] = {0xFF, 0x25, 0, 0, 0, 0};
    game_fixture::put_bytes(r.g.at(stub), jmp, 6);
    put<uint64_t>(r.g.at(stub + 6), r.g.at(L2_TARGET));
    // Only the operand of the entry's jump changes. It counts from L2_ENTRY + 5, the end of the
    // 5-byte instruction.
    put<int32_t>(r.g.at(L2_ENTRY + 1), int32_t(int64_t(stub) - int64_t(L2_ENTRY + 5)));
    EXPECT_EQ(flush({{r.buffer(), "vb"}}).path, 2u);
}

TEST(Flush, GameCopyPathRetriesTransientFailuresOnly) {
    Rig r;
    // With route 3 emptied and the buffers not locked, a flush without route 2 ends with path 0.
    // Otherwise route 3 would step in and hide the failure.
    r.route3_is_empty_stub();
    test_host::set_now_ms(10000);
    // No relative jump at the entry yet: retried 2000 ms later, not before.
    EXPECT_EQ(flush({{r.buffer(), "vb"}}).path, 0u);
    r.plant_route2(false);
    // 1999 ms after the failed attempt the route is still waiting, although the code is now in
    // place. At 12000 the 2000 ms are over and it is found.
    test_host::set_now_ms(11999);
    EXPECT_EQ(flush({{r.buffer(), "vb"}}).path, 0u);
    test_host::set_now_ms(12000);
    EXPECT_EQ(flush({{r.buffer(), "vb"}}).path, 2u);

    // The table cells not yet filled: also retried.
    Rig t;
    // A new rig also clears the flush's state, so the retry times of the previous case do not
    // carry over.
    t.route3_is_empty_stub();
    test_host::set_now_ms(5000);
    t.plant_route2(false);
    // Clears only the middle of the three cells; one missing pointer is enough to put the route
    // off.
    put<uint64_t>(t.g.at(L2_TABLE + 8), 0);
    EXPECT_EQ(flush({{t.buffer(), "vb"}}).path, 0u);
    put<uint64_t>(t.g.at(L2_TABLE + 8), t.g.at(GLOBALS + 8));
    test_host::set_now_ms(7000);
    EXPECT_EQ(flush({{t.buffer(), "vb"}}).path, 2u);

    // Code that matches neither form: never tried again.
    Rig u;
    u.route3_is_empty_stub();
    test_host::set_now_ms(1000);
    u.plant_route2(false);
    // Changes the first byte, so neither form matches. The correct code is put back afterwards and
    // the clock moved on by 99 seconds, yet the route stays off: this failure is final.
    put<uint8_t>(u.g.at(L2_TARGET), 0xCC);
    EXPECT_EQ(flush({{u.buffer(), "vb"}}).path, 0u);
    u.plant_route2(false);
    test_host::set_now_ms(100000);
    EXPECT_EQ(flush({{u.buffer(), "vb"}}).path, 0u);

    // A callback whose prologue matches none of the three: abandoned too.
    Rig v;
    v.route3_is_empty_stub();
    v.plant_route2(false);
    // Breaks the first byte of the callback's prologue while the entry form itself still matches.
    put<uint8_t>(v.g.at(L2_CALLBACK), 0x90);
    EXPECT_EQ(flush({{v.buffer(), "vb"}}).path, 0u);
    // Table references that are not T, T+8, T+16: abandoned.
    Rig w;
    w.route3_is_empty_stub();
    w.plant_route2(true);
    // Moves the second reference up by 8, so the code names T, T + 16 and T + 16.
    put<int32_t>(w.g.at(L2_TARGET + 94), get<int32_t>(w.g.at(L2_TARGET + 94)) + 8);
    EXPECT_EQ(flush({{w.buffer(), "vb"}}).path, 0u);
}

TEST(Flush, LargeBuffersSkipTheFastRoutes) {
    Rig r;
    r.export_refresh();
    uint64_t big = r.buffer(16, 8);
    // The count is raised after the allocation, so the memory is far smaller than the stated size.
    // That works here because the fakes only record the size. This buffer claims 268435464 bytes
    // and the next one exactly 268435456, which is still allowed.
    put<uint32_t>(big + 8, 0x10000000 / 8 + 1);  // one element past 256 MiB
    put<uint16_t>(big + 12, 8);
    uint64_t edge = r.buffer(16, 8);
    put<uint32_t>(edge + 8, 0x10000000 / 8);
    FlushReport rep = flush({{big, "vb"}, {edge, "vb"}});
    // The oversized buffer is not skipped altogether: route 3 recreates it.
    EXPECT_EQ(rep.pieces_remade, 1u);
    EXPECT_EQ(rep.range_refreshed, 1u);
    EXPECT_FALSE(r.called("refresh 268435464"));
    EXPECT_TRUE(r.called("refresh 268435456"));
}

TEST(Flush, RecreateDescriptions) {
    struct Case {
        const char* what;
        uint32_t count;
        uint16_t element, flags, view_bits;
        uint32_t first_offset;
        uint32_t format, first, elements, stride, view_flags;
        uint64_t width;
    };
    // In the first row 10 * 12 = 120 bytes round up to a width of 128 and are viewed as 30 words,
    // starting at word 64 / 4 = 16. The second row lacks bit 0x2000, so its offset is ignored. In
    // the structured row the first element is 48 / 24 = 2. The typed row takes format 42 from the
    // view bits above bit 6 and keeps its width of 20, while in the last row 15 bytes become 16.
    const Case cases[] = {
        {"raw flag", 10, 12, 0x1, 0x2040, 64, 39, 16, 30, 0, 1, 128},
        {"raw flag, no offset mark", 10, 12, 0x1, 0x0040, 64, 39, 0, 30, 0, 1, 128},
        {"raw view bits", 10, 8, 0, 0x1380 | 0x2040, 64, 39, 8, 10, 0, 1, 80},
        {"structured", 6, 24, 0x2, 0x1680 | 0x2040, 48, 0, 2, 6, 24, 0, 144},
        {"typed", 5, 4, 0, u16(42 << 7), 0, 42, 0, 5, 0, 0, 20},
        {"typed 0x16xx", 5, 4, 0, 0x1600 | 0x40, 0, 0, 0, 5, 0, 0, 20},
        {"width rounded", 5, 3, 0x2, u16(10 << 7), 0, 10, 0, 5, 0, 0, 16},
    };
    for (const Case& c : cases) {
        Rig r;
        FlushReport rep = flush({{r.buffer(c.count, c.element, c.flags, c.view_bits, c.first_offset), "vb"}});
        ASSERT_EQ(rep.pieces_remade, 1u) << c.what;
        // Checked before the fields are read, since the vectors stay empty if the view was never
        // made.
        ASSERT_EQ(r.resource_desc.size(), 56u) << c.what;
        const uint64_t rd = uint64_t(r.resource_desc.data()), vd = uint64_t(r.view_desc.data());
        EXPECT_EQ(get<uint32_t>(rd), 1u) << c.what;            // buffer
        EXPECT_EQ(get<uint64_t>(rd + 16), c.width) << c.what;  // width
        EXPECT_EQ(get<uint32_t>(rd + 24), 1u);                 // height
        EXPECT_EQ(get<uint16_t>(rd + 28), 1u);
        EXPECT_EQ(get<uint16_t>(rd + 30), 1u);
        EXPECT_EQ(get<uint32_t>(rd + 36), 1u);                 // sample count
        EXPECT_EQ(get<uint32_t>(rd + 44), 1u);                 // row major
        EXPECT_EQ(get<uint32_t>(vd), c.format) << c.what;
        EXPECT_EQ(get<uint32_t>(vd + 4), 1u);
        // 0x1688 is Direct3D 12's default component mapping, which leaves the four channels in
        // their usual order.
        EXPECT_EQ(get<uint32_t>(vd + 8), 0x1688u);
        EXPECT_EQ(get<uint64_t>(vd + 16), c.first) << c.what;
        EXPECT_EQ(get<uint32_t>(vd + 24), c.elements) << c.what;
        EXPECT_EQ(get<uint32_t>(vd + 28), c.stride) << c.what;
        EXPECT_EQ(get<uint32_t>(vd + 32), c.view_flags) << c.what;
        // The address create stored in the buffer object has to reach the view, which shows that
        // the view is built after the resource.
        EXPECT_EQ(get<uint64_t>(vd + 40), 0xBEEF000u) << c.what;
        EXPECT_TRUE(r.called("make_view " + std::to_string(0xD00D) + " " + std::to_string(0xBEEF000))) << c.what;
    }
}

TEST(Flush, RecreateConditionsAndMapUnmap) {
    {
        Rig r;  // the resource routine is an empty stub: map and unmap when the buffer is locked
        r.route3_is_empty_stub();
        uint64_t locked = r.buffer(4, 4, 0, 0, 0, 1);
        FlushReport rep = flush({{locked, "md"}});
        EXPECT_EQ(rep.locked, 1u);
        EXPECT_EQ(rep.path, 4u);
        // Exactly one map and one unmap, in that order, and no trace of the other routes.
        EXPECT_EQ(r.calls, (std::vector<std::string>{"map", "unmap"}));
        EXPECT_EQ(get<uint64_t>(uint64_t(r.map_request.data()) + 48), locked);
        EXPECT_EQ(r.map_request[60], 2);
    }
    {
        Rig r;  // +32 set excludes route 3 even when it is there
        FlushReport rep = flush({{r.buffer(4, 4, 0, 0, 0, 1), "md"}});
        EXPECT_EQ(rep.locked, 1u);
        EXPECT_FALSE(r.called("create"));
    }
    {
        Rig r;  // flag bit 2 excludes route 3; the data lies in the game's range: route 4
        uint64_t b = r.buffer(4, 4, 0x4);
        // The first global is the start of the range and the second its length. Here it runs from
        // 16 bytes before the data to 16 bytes after its start, so the data lies inside.
        put<uint64_t>(r.g.at(GLOBALS), get<uint64_t>(b + 24) - 16);
        put<uint64_t>(r.g.at(GLOBALS + 8), 32);
        EXPECT_EQ(flush({{b, "vb"}}).path, 4u);
        // With length 16 the range stops where the data begins. The end is exclusive, so the
        // buffer is refused.
        put<uint64_t>(r.g.at(GLOBALS + 8), 16);  // the range ends at the data: not admitted
        EXPECT_EQ(flush({{b, "vb"}}).path, 0u);
        r.map_result = 0;
        // The range is valid again, so the refusal can only come from the map routine's answer.
        put<uint64_t>(r.g.at(GLOBALS + 8), 32);
        FlushReport rep = flush({{b, "vb"}});  // map answered 0
        EXPECT_EQ(rep.locked, 0u);
        EXPECT_EQ(rep.path, 0u);
    }
    {
        Rig r;  // no view: route 3 is not tried
        uint64_t b = r.buffer();
        // Clears the view handle in the holder; the buffer is otherwise one that route 3 would
        // accept.
        put<uint64_t>(get<uint64_t>(b + 40) + 0x18, 0);
        flush({{b, "vb"}});
        EXPECT_FALSE(r.called("create"));
    }
    {
        Rig r;  // a fault in route 3 is logged with the label and is not sticky
        r.fault_create = true;
        uint64_t b = r.buffer();
        // The log label joins the reason and the entry's own label, giving weapon_restore_vb.
        flush({{b, "vb"}}, "weapon_restore");
        char want[128];
        snprintf(want, sizeof want, "brennik: sga_flush[weapon_restore_vb] Layer 3 gbuf_create_resource faulted on buf=0x%lx",
                 (unsigned long)b);
        EXPECT_EQ(log_lines_with(want).size(), 1u);
        r.fault_create = false;
        // The same rig and the same buffer succeed on the next flush. A fault in route 1 or 2
        // would have switched that route off.
        EXPECT_EQ(flush({{b, "vb"}}).path, 3u);
    }
    {
        Rig r;  // the create routine answers 0: nothing counted, route 4 may still serve
        r.create_result = 0;
        FlushReport rep = flush({{r.buffer(), "vb"}});
        EXPECT_EQ(rep.pieces_remade, 0u);
        // An empty view description shows that no view was made for a resource that was not
        // created.
        EXPECT_TRUE(r.view_desc.empty());
    }
    {
        Rig r;  // an invalid link record: the buffer is counted and left alone
        QUARN_LINK.host_ready = 0;
        FlushReport rep = flush({{r.buffer(), "vb"}});
        // The entry is counted before any route is considered, so bufs is 1 even though no routine
        // was called.
        EXPECT_EQ(rep.bufs, 1u);
        EXPECT_EQ(rep.path, 0u);
        EXPECT_TRUE(r.calls.empty());
    }
}
