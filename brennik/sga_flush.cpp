// The GPU flush: route discovery, the per-buffer route order and the summary line.
#include "brennik/sga_flush.h"

#include "base/atomic.h"
#include "base/mem.h"
#include "brennik/game_mem.h"
#include "quarn-rt/guarded_call.h"
#include "brennik/standin_game_values.h"
#include "quarn-rt/host.h"
#include "quarn-rt/log.h"
#include "quarn-rt/win32.h"
#include "quarn-rt/game/drawables.h"
#include "quarn-rt/game/gpu.h"

namespace brennik {

using quarn_rt::guarded_call;
using quarn_rt::GuardedResult;

using namespace quarn_rt::game;

namespace sgv = standin_game_values;

namespace {

// ---- Game buffer object -------------------------------------------------------------------
constexpr u16 ELEMENT_SIZE_MASK = 0x0FFF;
constexpr u16 FLAG_ROUND_WIDTH = 0x3;  // either bit: width rounded up to 16
constexpr u16 FLAG_RAW_VIEW = 0x1;
constexpr u16 FLAG_NO_RECREATE = 0x4;
// Two bits, and both must be set before the first offset counts; one alone leaves the view
// starting at element 0.
constexpr u16 VIEW_FIRST_ELEMENT = 0x2040;
// Bits 7 to 12 hold a format code. The two special kinds below are codes in the same field: 0x1380
// >> 7 is 39 and 0x1680 >> 7 is 45.
constexpr u16 VIEW_KIND_MASK = 0x1F80;
constexpr u16 VIEW_KIND_RAW = 0x1380;
constexpr u16 VIEW_KIND_STRUCTURED = 0x1680;

// A buffer of exactly this size still takes the fast routes; a larger one goes straight to
// recreation or mapping.
constexpr u64 FAST_ROUTE_MAX_SIZE = 0x10000000;  // 256 MiB

// ---- The highest game base at which the route's game address stays below 2^47 ----------------
constexpr u64 ADDRESS_TOP = 0x7FFFFFFFFFFF;
constexpr u64 L2_MAX_GAME_BASE = ADDRESS_TOP - GPU_COPY_ENTRY;
constexpr u64 L3_MAX_GAME_BASE = ADDRESS_TOP - GPU_CREATE;

// ---- Route 2 -------------------------------------------------------------------------------
constexpr u64 L2_RETRY_MS = 2000;
// Offsets from the matched entry to 32-bit displacements inside its instructions, not to the start
// of an instruction; rel32_target expects exactly that.
constexpr u64 FORM_A_TABLE_AT = 86, FORM_A_CALLBACK_AT = 130;
constexpr u64 FORM_B_TABLE_AT = 84, FORM_B_CALLBACK_AT = 150, FORM_B_COPY_AT = 138;
constexpr u64 TABLE_SIZE = 24;
constexpr u8 JMP_REL32 = 0xE9;
// An absolute indirect jump stub: jmp [rip+0] followed by the 8-byte target.
constexpr u8 JMP_ABS_STUB[6] = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};
// The 6 instruction bytes plus the 8-byte target.
constexpr u64 JMP_ABS_STUB_SIZE = 14;

// A probe starts only from L2_WAITING. L2_PROBING doubles as an end state: a probe that finds
// differing code leaves it in place, so later flushes do not probe again.
enum : i32 { L2_WAITING = 0, L2_PROBING = -1, L2_READY = 1, L2_FAULTED = -2 };

// ---- Route 1 -------------------------------------------------------------------------------
constexpr u64 PEB_IMAGE_BASE = 0x10;
constexpr u64 PEB_LOADER = 0x18;
// The load-order links are the first member of a loader entry, so a link's address is also the
// entry's address and ENTRY_DLL_BASE counts from it.
constexpr u64 LOADER_LOAD_ORDER = 0x10;
constexpr u64 ENTRY_DLL_BASE = 0x30;
// Bounds the walk should the list not lead back to its head.
constexpr u32 MAX_MODULES = 512;

// ---- image_region_ok -------------------------------------------------------------------------
constexpr u32 PAGE_NOACCESS_OR_GUARD = 0x101;

// Process-wide flush state. Flags are bytes set by atomic exchange or release stores, addresses
// and the route-2 state word by release stores.
struct FlushStatics {
    // Set before the search starts, so route 1 is looked for once, whether or not a module is
    // found.
    u8 l1_probed;
    u8 ready_logged;     // shared by routes 1 and 2
    u8 fast_disabled;    // routes 1 and 2 off for good
    u64 l1_refresh;      // the host's tiln_refresh, 0 when none
    i32 l2_state;
    // Earliest time of the next route 2 probe, on the now_ms clock.
    u64 l2_retry_ms;
    u64 l2_copy;         // 0 for the form without a copy routine
    u64 l2_callback;
};
// All zero is the proper start: L2_WAITING with a retry time of 0 lets the first flush that
// reaches route 2 probe at once.
constinit FlushStatics g = {};

// A snapshot that read_buffer takes of the game's object. The routes decide on these values, so a
// change the game makes afterwards is not seen here.
struct BufferFields {
    u64 address;
    u32 count;
    u32 element_size;
    u16 flags;
    u16 view_bits;
    u32 first_offset;
    u64 data;
    u64 locked;
    u64 view_holder;
    u64 size;
    bool has_data;
};

// Copies the bytes instead of casting the pointer, so the offset needs no alignment. off +
// sizeof(T) must lie within raw.
template <class T>
T field(const u8* raw, u64 off) {
    T v;
    mem_copy(&v, raw + off, sizeof(T));
    return v;
}

bool link_ok() { return quarn_rt::link_valid() && plausible_ptr(quarn_rt::game_base()); }
u64 game(u64 off) { return quarn_rt::game_base() + off; }

// ---- Guarded bodies -------------------------------------------------------------------------

using VersionFn = i32(QUARN_WINAPI*)();
using RefreshFn = i32(QUARN_WINAPI*)(u64 data, u64 size);

// guarded_call hands its body a single pointer. With no arguments to pass, the function's own
// address travels as that pointer.
i32 QUARN_WINAPI version_body(void* context) { return reinterpret_cast<VersionFn>(context)(); }

// Bundles the routine and its arguments into the one pointer that a guarded body receives. It
// lives on the caller's stack, so it is valid only during the call.
struct RefreshCall {
    u64 fn, data, size;
};
i32 QUARN_WINAPI refresh_body(void* context) {
    auto* c = static_cast<RefreshCall*>(context);
    return reinterpret_cast<RefreshFn>(c->fn)(c->data, c->size);
}

using SplitCopyFn = void(QUARN_WINAPI*)(u64* values);
using SplitCallbackFn = void(QUARN_WINAPI*)(u64 data, u64 size);
using VertexCallbackFn = void(QUARN_WINAPI*)(u64* values, u64 data, u64 size);

// copy is 0 for the form whose callback does everything itself. values holds the contents of three
// game globals, read just before the call.
struct Layer2Call {
    u64 copy, callback;
    u64 values[3];
    u64 data, size;
};
i32 QUARN_WINAPI layer2_copy(void* context) {
    auto* c = static_cast<Layer2Call*>(context);
    if (c->copy) {
        // In the split form the copy routine must get the three values before the callback is
        // given the data range. In the other form one callback takes both.
        reinterpret_cast<SplitCopyFn>(c->copy)(c->values);
        reinterpret_cast<SplitCallbackFn>(c->callback)(c->data, c->size);
    } else {
        reinterpret_cast<VertexCallbackFn>(c->callback)(c->values, c->data, c->size);
    }
    return 1;
}

// D3D12_RESOURCE_DESC for a buffer.
struct ResourceDesc {
    u32 dimension;
    u32 pad0;
    u64 alignment;
    u64 width;
    u32 height;
    u16 depth_or_array_size;
    u16 mip_levels;
    u32 format;
    u32 sample_count;
    u32 sample_quality;
    u32 layout;
    u32 flags;
    u32 pad1;
};
// The struct is handed to game code as raw memory, so its size has to equal the D3D12 one; pad1
// fills 52 bytes up to 56.
static_assert(sizeof(ResourceDesc) == 56);
// D3D12_SHADER_RESOURCE_VIEW_DESC for a buffer view, followed by the resource address.
struct ViewDesc {
    u32 format;
    u32 view_dimension;
    u32 component_mapping;
    u32 pad0;
    u64 first_element;
    u32 element_count;
    u32 structure_stride;
    u32 flags;
    u32 pad1;
    u64 resource;
};
// The view description takes 40 bytes and the resource address follows directly. pad0 puts
// first_element on its 8-byte boundary at 16.
static_assert(sizeof(ViewDesc) == 48 && __builtin_offsetof(ViewDesc, first_element) == 16 &&
              __builtin_offsetof(ViewDesc, resource) == 40);

constexpr u32 DIMENSION_BUFFER = 1;
// D3D12 requires this layout for buffers, together with height, depth and mip count 1 as set in
// gbuf_recreate_resource.
constexpr u32 LAYOUT_ROW_MAJOR = 1;
constexpr u32 VIEW_DIMENSION_BUFFER = 1;
// D3D12's default mapping, in which each component reads its own channel: 0, 1 << 3, 2 << 6 and 3
// << 9, plus the marker bit 1 << 12, make 0x1688.
constexpr u32 DEFAULT_COMPONENT_MAPPING = 0x1688;
constexpr u32 FORMAT_R32_TYPELESS = 39;
constexpr u32 FORMAT_UNSUPPORTED_CODE = 45;
constexpr u32 VIEW_FLAG_RAW = 1;

using CreateFn = u64(QUARN_WINAPI*)(u64 buffer, u64* out);
using MakeViewFn = u64(QUARN_WINAPI*)(ResourceDesc* resource, ViewDesc* view, u64 view_handle, u64 gpu_resource);

// view_refreshed is written inside the guarded body and read by recreate_route once the call has
// returned.
struct RecreateCall {
    u64 create, make_view;
    BufferFields buf;
    u64 view;
    bool view_refreshed;
};

void fill_view_desc(const BufferFields& b, u64 resource, ViewDesc* v) {
    // Clearing first matters because the branches below set different fields; a stride or flag
    // left over would change the kind of view.
    mem_set(v, 0, sizeof(*v));
    v->view_dimension = VIEW_DIMENSION_BUFFER;
    v->component_mapping = DEFAULT_COMPONENT_MAPPING;
    v->resource = resource;
    bool first = (b.view_bits & VIEW_FIRST_ELEMENT) == VIEW_FIRST_ELEMENT;
    // The offset is in bytes and the view counts elements: 256 with 32-byte elements gives element
    // 8.
    u64 first_by_element = first && b.element_size ? b.first_offset / b.element_size : 0;
    u16 kind = b.view_bits & VIEW_KIND_MASK;
    // The buffer flag takes precedence over the kind in the view bits. A raw view counts 4-byte
    // words, so a size of 1024 gives 256 elements and an offset of 64 starts at element 16.
    if (b.flags & FLAG_RAW_VIEW) {
        v->format = FORMAT_R32_TYPELESS;
        v->first_element = first ? b.first_offset / 4 : 0;
        v->element_count = u32(b.size / 4);
        v->flags = VIEW_FLAG_RAW;
    } else if (kind == VIEW_KIND_RAW) {
        v->format = FORMAT_R32_TYPELESS;
        v->first_element = first_by_element;
        v->element_count = b.count;
        v->flags = VIEW_FLAG_RAW;
    } else if (kind == VIEW_KIND_STRUCTURED) {
        v->format = 0;
        v->first_element = first_by_element;
        v->element_count = b.count;
        v->structure_stride = b.element_size;
    } else {
        u32 format = (b.view_bits >> 7) & 0x3F;
        // The second test leaves out bit 7 and so covers codes 44 and 45 at once, as 0x1600 >> 7
        // is 44. A usable code passes through: 0x1500 >> 7 stays 42.
        if (format == FORMAT_UNSUPPORTED_CODE || (b.view_bits & 0x1F00) == 0x1600) format = 0;
        v->format = format;
        v->first_element = first_by_element;
        v->element_count = b.count;
    }
}

i32 QUARN_WINAPI gbuf_recreate_resource(void* context) {
    auto* c = static_cast<RecreateCall*>(context);
    u64 out = 0;
    if (reinterpret_cast<CreateFn>(c->create)(c->buf.address, &out) == 0) return 0;
    // Read after the create call, so that the view is built for the resource the object holds now.
    // Without one there is nothing to describe and the route fails.
    Option<u64> resource = read_u64(c->buf.address + GPU_BUFFER_RESOURCE);
    if (!resource || *resource == 0) return 0;
    ResourceDesc r;
    mem_set(&r, 0, sizeof(r));
    r.dimension = DIMENSION_BUFFER;
    // Rounds up to a multiple of 16 when either flag bit is set: 100 becomes 112, and 112 stays
    // 112.
    r.width = (c->buf.flags & FLAG_ROUND_WIDTH) ? (c->buf.size + 15) & ~15ull : c->buf.size;
    r.height = 1;
    r.depth_or_array_size = 1;
    r.mip_levels = 1;
    r.sample_count = 1;
    r.layout = LAYOUT_ROW_MAJOR;
    ViewDesc v;
    fill_view_desc(c->buf, *resource, &v);
    // The new view is written to the handle the buffer already had, so whatever refers to that
    // handle keeps working without being told.
    reinterpret_cast<MakeViewFn>(c->make_view)(&r, &v, c->view, *resource);
    c->view_refreshed = true;
    return 1;
}

using MapFn = u64(QUARN_WINAPI*)(u8* request, u64 buffer);
using UnmapFn = u64(QUARN_WINAPI*)(u8* request);

struct MapCall {
    u64 map, unmap, buffer;
};
constexpr u64 REQUEST_SIZE = 64, REQUEST_BUFFER = 48, REQUEST_MODE = 60;
constexpr u8 REQUEST_MODE_WRITE = 2;

i32 QUARN_WINAPI map_unmap_buffer(void* context) {
    auto* c = static_cast<MapCall*>(context);
    alignas(16) u8 request[REQUEST_SIZE];
    mem_set(request, 0, sizeof(request));
    mem_copy(request + REQUEST_BUFFER, &c->buffer, 8);
    request[REQUEST_MODE] = REQUEST_MODE_WRITE;
    // Only the low byte of the result counts. A routine that returns a bool leaves the upper bits
    // of the register undefined, so a test of all 64 bits could take a failure for success.
    if (u8(reinterpret_cast<MapFn>(c->map)(request, c->buffer)) == 0) return 0;
    // The map routine was given the request and may have written to it, so buffer and mode are set
    // again for the unmap call.
    mem_copy(request + REQUEST_BUFFER, &c->buffer, 8);
    request[REQUEST_MODE] = REQUEST_MODE_WRITE;
    reinterpret_cast<UnmapFn>(c->unmap)(request);
    return 1;
}

// ---- Route 1 discovery ---------------------------------------------------------------------

bool exports_refresh(u64 base, u64* refresh, u64* version) {
    Option<u64> r = quarn_rt::module_export(base, Str("tiln_refresh"), 0);
    Option<u64> v = quarn_rt::module_export(base, Str("tiln_refresh_version"), 0);
    // Both exports or nothing: the outputs stay untouched unless the module has the pair, so a
    // refresh routine is not used without its version check.
    if (!r || !v) return false;
    *refresh = *r;
    *version = *v;
    return true;
}

// The main image first, then the loader's modules in load order.
bool find_refresh_module(u64* refresh, u64* version) {
    u64 peb = quarn_rt::read_peb();
    if (!plausible_ptr(peb)) return false;
    u64 main_image = read_u64(peb + PEB_IMAGE_BASE).value_or(0);
    if (plausible_ptr(main_image) && exports_refresh(main_image, refresh, version)) return true;
    Option<u64> loader = read_ptr(peb + PEB_LOADER);
    if (!loader) return false;
    u64 head = *loader + LOADER_LOAD_ORDER;
    u64 link = read_u64(head).value_or(0);
    // The list is circular and ends when the link comes back to the head. A failed read gives 0
    // and ends it too.
    for (u32 i = 0; i < MAX_MODULES && link != 0 && link != head; i++) {
        u64 base = read_u64(link + ENTRY_DLL_BASE).value_or(0);
        // The main image was tried above and is skipped here, wherever it stands in the list.
        if (base != main_image && plausible_ptr(base) && exports_refresh(base, refresh, version)) return true;
        link = read_u64(link).value_or(0);
    }
    return false;
}

void discover_route1() {
    // The exchange returns the old value, so one caller goes on and the rest return, even while
    // that one is still searching.
    if (atomic_exchange(&g.l1_probed, u8(1))) return;
    u64 refresh = 0, version = 0;
    if (!find_refresh_module(&refresh, &version)) return;
    GuardedResult r = guarded_call(version_body, reinterpret_cast<void*>(uptr(version)));
    if (!r.completed) {
        // A fault turns off route 2 as well, whereas an unexpected version merely leaves route 1
        // without an address and lets route 2 be tried.
        atomic_store(&g.fast_disabled, u8(1));
        quarn_rt::log_line("brennik: sga_flush tiln_refresh_version faulted \xE2\x80\x94 disabled");
        return;
    }
    if (r.value != 1) {
        quarn_rt::log_args("brennik: sga_flush ignoring tiln_refresh_version={}", r.value);
        return;
    }
    atomic_store(&g.l1_refresh, refresh);
    // The flag is shared with route 2, so one ready line is logged, for whichever route gets there
    // first.
    if (!atomic_exchange(&g.ready_logged, u8(1)))
        quarn_rt::log_args("brennik: sga_flush ready via Layer 1 (host tiln_refresh v1 at {:#x})", refresh);
}

// ---- Route 2 probe -------------------------------------------------------------------------

Option<u64> rel32_target(u64 at) {
    Option<u32> d = read_u32(at);
    if (!d) return None;
    // The displacement is signed and counts from the end of its own 4 bytes: at 0x1000 a value of
    // 0xFFFFFFF0 (-16) leads to 0x1004 - 16 = 0xFF4.
    return at + 4 + u64(i64(i32(*d)));
}

void l2_retry() {
    // The time is stored before the state, so a thread that sees L2_WAITING again also finds the
    // new deadline.
    atomic_store(&g.l2_retry_ms, quarn_rt::now_ms() + L2_RETRY_MS);
    atomic_store(&g.l2_state, i32(L2_WAITING));
}

// Checks the three table references of a matched entry; the table's address on success.
Option<u64> l2_table(u64 target, u64 z) {
    // The three displacements stand 10 bytes apart in the code and must lead to neighbouring
    // 8-byte cells T, T + 8 and T + 16. The table must also lie in a part of the main image that
    // is not executable.
    Option<u64> t0 = rel32_target(target + z);
    Option<u64> t1 = rel32_target(target + z + 10);
    Option<u64> t2 = rel32_target(target + z + 20);
    if (!t0 || !t1 || !t2 || *t1 != *t0 + 8 || *t2 != *t0 + 16) return None;
    if (!image_region_ok(*t0, TABLE_SIZE, false)) return None;
    return t0;
}

// Route 2 is abandoned: the copy path's code is not the one the table describes. Its real bytes
// are not known here (the table holds the stand-in game's), so on the real game this is said once.
constinit u8 g_l2_differs_said = 0;
void l2_code_differs() {
    quarn_rt::log_once(&g_l2_differs_said,
                       "sga_flush: the game's buffer-copy code differs; buffers are refreshed without the copy path "
                       "(route 2)");
}

// Follows the jump at the copy entry, recognises one of two code forms, and takes the table and
// callback addresses out of it. A state that may still change calls l2_retry and waits 2 seconds;
// code that does not match ends the attempts.
void probe_route2() {
    atomic_store(&g.l2_state, i32(L2_PROBING));
    if (!link_ok() || quarn_rt::game_base() > L2_MAX_GAME_BASE) return l2_retry();
    u8 jump[5];
    if (!read_bytes(game(GPU_COPY_ENTRY), jump, 5) || jump[0] != JMP_REL32) return l2_retry();
    // A relative jump counts its signed displacement from the address after the instruction, hence
    // the entry's end as the base. The displacement follows the opcode at byte 1.
    u64 target = game(GPU_COPY_ENTRY_END) + u64(i64(field<i32>(jump, 1)));

    // A target outside the main image's code may be a jump stub. Its last 8 bytes then hold the
    // real target, which pattern_at checks in turn.
    if (!image_region_ok(target, sgv::LAYER2_ENTRY_FORM_A.len, true)) {
        u8 stub[JMP_ABS_STUB_SIZE];
        if (!read_bytes(target, stub, JMP_ABS_STUB_SIZE) || !mem_eq(stub, JMP_ABS_STUB, sizeof(JMP_ABS_STUB)))
            return l2_retry();
        target = field<u64>(stub, sizeof(JMP_ABS_STUB));
    }

    bool form_a = pattern_at(target, sgv::LAYER2_ENTRY_FORM_A.span());
    if (!form_a && !pattern_at(target, sgv::LAYER2_ENTRY_FORM_B.span())) return l2_code_differs();

    Option<u64> table = l2_table(target, form_a ? FORM_A_TABLE_AT : FORM_B_TABLE_AT);
    Option<u64> callback = rel32_target(target + (form_a ? FORM_A_CALLBACK_AT : FORM_B_CALLBACK_AT));
    if (!table || !callback) return;
    u64 copy = 0;
    if (form_a) {
        // Form A has no separate copy routine, so its callback must match one of three known
        // patterns, and copy stays 0 to tell layer2_copy which form it has.
        if (!pattern_at(*callback, sgv::LAYER2_VERTEX_CALLBACK_1.span()) &&
            !pattern_at(*callback, sgv::LAYER2_VERTEX_CALLBACK_2.span()) &&
            !pattern_at(*callback, sgv::LAYER2_VERTEX_CALLBACK_3.span()))
            return l2_code_differs();
    } else {
        Option<u64> c = rel32_target(target + FORM_B_COPY_AT);
        if (!c || !pattern_at(*c, sgv::LAYER2_SPLIT_COPY.span()) ||
            !pattern_at(*callback, sgv::LAYER2_SPLIT_CALLBACK.span()))
            return l2_code_differs();
        copy = *c;
    }

    // The cells must hold the addresses of the three globals that fast_routes will read. Other
    // contents lead to a later retry rather than to giving up.
    for (u64 k = 0; k < 3; k++) {
        Option<u64> cell = read_u64(*table + 8 * k);
        if (!cell || *cell != game(GPU_UPDATE_GLOBALS[k])) return l2_retry();
    }

    // Both addresses are stored before L2_READY, so a thread that sees the ready state can rely on
    // them.
    atomic_store(&g.l2_copy, copy);
    atomic_store(&g.l2_callback, *callback);
    atomic_store(&g.l2_state, i32(L2_READY));
    if (!atomic_exchange(&g.ready_logged, u8(1)))
        quarn_rt::log_args("brennik: sga_flush ready via Layer 2 (0x009B_1CC0 {} callback at {:#x})",
                           Str(form_a ? "vertexCopy" : "splitCopy"), *callback);
}

// ---- The routes for one buffer -------------------------------------------------------------

// Route 1 or 2; the route that succeeded, or 0.
u8 fast_routes(const BufferFields& b) {
    discover_route1();
    // Once a host refresh is known, it alone is used here. A result of 0 does not fall back to
    // route 2 but sends the buffer on to recreation.
    if (u64 refresh = atomic_load(&g.l1_refresh)) {
        RefreshCall call{refresh, b.data, b.size};
        GuardedResult r = guarded_call(refresh_body, &call);
        if (!r.completed) {
            atomic_store(&g.fast_disabled, u8(1));
            // Clearing the address, along with fast_disabled, keeps the faulting routine from
            // being called again by later flushes.
            atomic_store(&g.l1_refresh, u64(0));
            quarn_rt::log_line("brennik: sga_flush tiln_refresh faulted \xE2\x80\x94 disabled");
            return ROUTE_NONE;
        }
        return r.value != 0 ? ROUTE_HOST_REFRESH : ROUTE_NONE;
    }

    if (atomic_load(&g.l2_state) == L2_WAITING && quarn_rt::now_ms() >= atomic_load(&g.l2_retry_ms)) probe_route2();
    if (atomic_load(&g.l2_state) != L2_READY) return ROUTE_NONE;
    Layer2Call call{atomic_load(&g.l2_copy), atomic_load(&g.l2_callback), {0, 0, 0}, b.data, b.size};
    for (u64 k = 0; k < 3; k++) {
        Option<u64> v = read_u64(game(GPU_UPDATE_GLOBALS[k]));
        // A global that is unreadable or 0 skips the route for this buffer alone; the state stays
        // ready for the next one.
        if (!v || *v == 0) return ROUTE_NONE;
        call.values[k] = *v;
    }
    if (call.callback == 0) return ROUTE_NONE;
    if (!guarded_call(layer2_copy, &call).completed) {
        atomic_store(&g.fast_disabled, u8(1));
        atomic_store(&g.l2_state, i32(L2_FAULTED));
        atomic_store(&g.l2_callback, u64(0));
        quarn_rt::log_line("brennik: sga_flush 0x009B_1CC0 direct callback faulted \xE2\x80\x94 disabled");
        return ROUTE_NONE;
    }
    return ROUTE_GAME_COPY;
}

bool recreate_route(const BufferFields& b, Str label, FlushReport* report) {
    if (quarn_rt::game_base() > L3_MAX_GAME_BASE) return false;
    u8 head[sizeof(sgv::LAYER3_EMPTY_STUB)];
    // A create routine that starts with the empty stub does nothing useful, so the route is
    // declined before any call.
    if (!read_bytes(game(GPU_CREATE), head, sizeof(head)) || mem_eq(head, sgv::LAYER3_EMPTY_STUB, sizeof(head)))
        return false;
    // A locked buffer is left to map_route, which accepts it for that very reason. A flagged or
    // empty one is not recreated either.
    if (b.locked != 0 || (b.flags & FLAG_NO_RECREATE) || !b.has_data) return false;
    if (!plausible_ptr(b.view_holder) || !is_readable(b.view_holder, VIEW_HOLDER_READABLE)) return false;
    Option<u64> view = read_u64(b.view_holder + VIEW_HOLDER_VIEW);
    // The existing view handle has to be known before the create call, because the new view is
    // written to it afterwards.
    if (!view || *view == 0) return false;

    RecreateCall call{game(GPU_CREATE), game(GPU_MAKE_VIEW), b, *view, false};
    GuardedResult r = guarded_call(gbuf_recreate_resource, &call);
    if (!r.completed) {
        quarn_rt::log_args("brennik: sga_flush[{}] Layer 3 gbuf_create_resource faulted on buf={:#x}", label, b.address);
        // A fault here fails this buffer only and sets no flag, so map_route still gets its turn
        // and later buffers try this route again.
        return false;
    }
    if (r.value != 1) return false;
    report->pieces_remade++;
    if (call.view_refreshed) report->srv_refreshed++;
    return true;
}

// Accepts a locked buffer outright. Otherwise the data must start in the range given by the first
// two globals, end excluded: with start 0x1000 and size 0x100, 0x10FF is in and 0x1100 is out. A
// range that would overflow admits nothing.
bool map_route(const BufferFields& b) {
    bool admitted = b.locked != 0;
    if (!admitted && b.count != 0) {
        Option<u64> start = read_u64(game(GPU_UPDATE_GLOBALS[0]));
        Option<u64> size = read_u64(game(GPU_UPDATE_GLOBALS[1]));
        u64 end;
        if (start && size && *start != 0 && *size != 0 && !__builtin_add_overflow(*start, *size, &end))
            admitted = b.data >= *start && b.data < end;
    }
    if (!admitted) return false;
    MapCall call{game(GPU_MAP), game(GPU_UNMAP), b.address};
    GuardedResult r = guarded_call(map_unmap_buffer, &call);
    return r.completed && r.value == 1;
}

bool read_buffer(u64 address, BufferFields* b) {
    u8 raw[GPU_BUFFER_READABLE];
    // One read fetches the whole object before any field is decoded, so on failure b is left as it
    // was.
    if (!read_bytes(address, raw, GPU_BUFFER_READABLE)) return false;
    b->address = address;
    b->count = field<u32>(raw, GPU_BUFFER_COUNT);
    // The low 12 bits are the size, and 0 stands for 4 bytes: 0x3020 gives 0x20 = 32. The
    // divisions in fill_view_desc therefore get a divisor above 0.
    u32 element = field<u16>(raw, GPU_BUFFER_ELEMENT_SIZE) & ELEMENT_SIZE_MASK;
    b->element_size = element ? element : 4;
    b->flags = field<u16>(raw, GPU_BUFFER_FLAGS);
    b->view_bits = field<u16>(raw, GPU_BUFFER_VIEW_BITS);
    b->first_offset = field<u32>(raw, GPU_BUFFER_FIRST_OFFSET);
    b->data = field<u64>(raw, GPU_BUFFER_DATA);
    b->locked = field<u64>(raw, GPU_BUFFER_LOCKED);
    b->view_holder = field<u64>(raw, GPU_BUFFER_VIEW_HOLDER);
    // Widened before multiplying, since a u32 product could wrap. With elements of at most 4095
    // bytes the result stays below 2^44.
    b->size = u64(b->count) * b->element_size;
    b->has_data = plausible_ptr(b->data) && b->count != 0;
    return true;
}

}  // namespace

Str flush_route_name(u8 route) {
    static constexpr const char* NAMES[5] = {"unified_mem", "tiln_refresh", "ml_direct_fill0", "gbuf_pieces",
                                             "sga_map_wc"};
    // A number outside the table gets the first name instead of reading past the array.
    return Str(route < 5 ? NAMES[route] : NAMES[0]);
}

// The bytes may be longer than the pattern but not shorter. Pattern entries are 16 bits wide,
// which leaves room for a wildcard value besides the 256 byte values.
bool match_pattern(Bytes bytes, CSpan<u16> pattern) {
    if (bytes.len < pattern.len) return false;
    for (usize i = 0; i < pattern.len; i++)
        if (pattern[i] != sgv::ANY_BYTE && pattern[i] != bytes[i]) return false;
    return true;
}

bool pattern_at(u64 a, CSpan<u16> pattern) {
    // Code has no alignment: the address need only lie in the user range.
    constexpr usize MAX_PATTERN = 256;
    // The length limit protects the local array below, and the region test confirms that the whole
    // pattern lies in executable image memory before it is read.
    if (pattern.len > MAX_PATTERN || !image_region_ok(a, pattern.len, true)) return false;
    if (a < 0x10000 || a >= 0x7FFFFFFF0000ull) return false;
    u8 code[MAX_PATTERN];
    if (!read_bytes(a, code, pattern.len)) return false;
    return match_pattern(Bytes(code, pattern.len), pattern);
}

// Accepts a range only if all of it lies in one committed region of the main executable's own
// mapping. Other modules and private allocations fail the allocation base or type test.
bool image_region_ok(u64 a, u64 n, bool executable) {
    u64 peb = quarn_rt::read_peb();
    if (peb == 0 || a < 0x10000) return false;
    Option<u64> image = read_u64(peb + PEB_IMAGE_BASE);
    if (!image || *image == 0) return false;
    quarn_rt::RegionInfo m = quarn_rt::query_memory(a);
    if (m.committed != 1 || (m.protect & PAGE_NOACCESS_OR_GUARD)) return false;
    if (m.allocation_base != *image || m.type != quarn_rt::MEM_IMAGE) return false;
    u32 p = m.protect & ~1u;
    // The four page protections that allow execution, from execute-only to execute-write-copy.
    bool is_exec = p == 0x10 || p == 0x20 || p == 0x40 || p == 0x80;
    // The match is exact in both directions: a caller asking for data is refused a code page, just
    // as one asking for code is refused a data page.
    if (is_exec != executable) return false;
    u64 end, region_end;
    if (__builtin_add_overflow(a, n, &end) || __builtin_add_overflow(m.base, m.size, &region_end)) return false;
    // A range that runs into the next region is refused: 16 bytes at 0x10FF8 end at 0x11008,
    // beyond a region that ends at 0x11000.
    return end <= region_end;
}

// Tries the routes for each buffer in turn, the fast ones first, then recreation, then mapping,
// and stops at the first success. The reported path is that of the last buffer that succeeded, not
// a summary of all.
FlushReport sga_flush(CSpan<FlushEntry> entries, Str reason) {
    FlushReport report = {};
    for (const FlushEntry& e : entries) {
        report.bufs++;
        BufferFields b;
        // A buffer that cannot be read is skipped but stays counted in bufs, so the summary can
        // show more buffers than successes.
        if (!plausible_ptr(e.buffer) || !link_ok() || !read_buffer(e.buffer, &b)) continue;
        String label = format("{}_{}", reason, e.tag);

        u8 fast = ROUTE_NONE;
        if (b.has_data && !atomic_load(&g.fast_disabled) && b.size <= FAST_ROUTE_MAX_SIZE) fast = fast_routes(b);
        if (fast != ROUTE_NONE) {
            report.range_refreshed++;
            report.path = fast;
            continue;
        }
        if (recreate_route(b, label, &report)) {
            report.path = ROUTE_RECREATE;
            continue;
        }
        // Last in line. When it declines too, no counter moves and the path keeps its earlier
        // value.
        if (map_route(b)) {
            report.locked++;
            report.path = ROUTE_MAP_UNMAP;
        }
    }
    quarn_rt::log_args("brennik: gpu_flush[{}] path={} bufs={} range_refreshed={} locked={} pieces_remade={} srv_refreshed={}",
                       reason, flush_route_name(report.path), report.bufs, report.range_refreshed, report.locked,
                       report.pieces_remade, report.srv_refreshed);
    return report;
}

#if defined(QUARN_NATIVE)
// Restores the zero start state, so the routes are discovered afresh. The flag behind the
// said-once message on differing code lies outside g and keeps its value.
void sga_flush_reset() { g = FlushStatics{}; }
#endif

}  // namespace brennik
