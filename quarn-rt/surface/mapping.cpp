/*
 * Maps a file in the game's directory as a shared memory region and releases it again.
 * surface_map_region looks up the kernel32 functions at run time, opens file, mapping and view in
 * that order, then adopts a valid region or initializes a new one. The handles and the view live
 * in the surface statics, where `mapped` says whether they may be used: it is set last when
 * mapping and cleared first when unmapping.
 */
#include "quarn-rt/surface/mapping.h"

#include "base/atomic.h"
#include "quarn-rt/files.h"
#include "quarn-rt/host_link.h"
#include "quarn-rt/log.h"
#include "quarn-rt/surface/region.h"
#include "quarn-rt/surface/render.h"
#include "quarn-rt/win32.h"

namespace quarn_rt::surface {

namespace {

constexpr u32 OPEN_ALWAYS = 4;
// Read, write and delete sharing, so another process can open the file while it is open here.
constexpr u32 FILE_SHARE_ALL = 7;
constexpr u32 FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr u32 PAGE_READWRITE = 4;
constexpr u32 FILE_MAP_ALL_ACCESS = 0xF001F;
// CreateFileW reports failure with this value, whereas CreateFileMappingW and MapViewOfFile report
// it with 0.
constexpr u64 INVALID_HANDLE = ~u64(0);

using CreateFileWFn = u64(QUARN_WINAPI*)(const u16*, u32, u32, void*, u32, u32, u64);
using CreateFileMappingWFn = u64(QUARN_WINAPI*)(u64, void*, u32, u32, u32, const u16*);
using MapViewOfFileFn = u64(QUARN_WINAPI*)(u64, u32, u32, u32, u64);
using CloseHandleFn = i32(QUARN_WINAPI*)(u64);
using UnmapViewOfFileFn = i32(QUARN_WINAPI*)(u64);

template <class Fn>
Fn kernel32_function(u64 kernel32, Str name) {
    Option<u64> f = module_export(kernel32, name, 0);
    return f ? reinterpret_cast<Fn>(uptr(*f)) : nullptr;
}

}  // namespace

OpenedRegion surface_map_region(u32 width, u32 height, u64 now_ms) {
    SurfaceStatics& s = surface_statics();
    // A repeated call succeeds without touching the region: the new width, height and time are not
    // written.
    if (atomic_load(&s.mapped)) return {true, false};
    Option<u64> k32 = module_base("kernel32.dll");
    if (!k32) {
        log_line("quarn::surface: kernel32.dll not found");
        return {false, false};
    }
    auto create_file = kernel32_function<CreateFileWFn>(*k32, "CreateFileW");
    auto create_mapping = kernel32_function<CreateFileMappingWFn>(*k32, "CreateFileMappingW");
    auto map_view = kernel32_function<MapViewOfFileFn>(*k32, "MapViewOfFile");
    auto close = kernel32_function<CloseHandleFn>(*k32, "CloseHandle");
    WString path = path_join_wide(game_dir(), WString(), Str(REGION_FILE_NAME));
    u64 file = create_file ? create_file(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_ALL, nullptr,
                                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0)
                           : INVALID_HANDLE;
    if (file == 0 || file == INVALID_HANDLE) {
        log_args("quarn::surface: CreateFileW({}) failed", Str(REGION_FILE_NAME));
        return {false, false};
    }
    // The size goes in as two 32-bit halves, high first. A file shorter than this is extended to
    // the full size, which is how a newly created, empty file gets its space.
    u64 mapping = create_mapping ? create_mapping(file, nullptr, PAGE_READWRITE, u32(SURFACE_REGION_SIZE >> 32),
                                                  u32(SURFACE_REGION_SIZE), nullptr)
                                 : 0;
    if (!mapping) {
        if (close) close(file);
        log_line("quarn::surface: CreateFileMappingW failed");
        return {false, false};
    }
    u64 view = map_view ? map_view(mapping, FILE_MAP_ALL_ACCESS, 0, 0, SURFACE_REGION_SIZE) : 0;
    if (!view) {
        if (close) {
            close(mapping);
            close(file);
        }
        log_line("quarn::surface: MapViewOfFile failed");
        return {false, false};
    }
    RegionView v{reinterpret_cast<u8*>(uptr(view)), SURFACE_REGION_SIZE};
    Status status{width, height, true, now_ms};
    // Validity decides between adopting and initializing, because OPEN_ALWAYS keeps the contents
    // of a file that already exists.
    bool existing = region_valid(v);
    if (existing) {
        // A producer that wrote this file earlier may be gone: it has to show itself again.
        u64 seq = v.load64(H_SEQUENCE);
        region_forget_producer(v);
        write_status(v, status);
        log_args("quarn::surface: opened existing {} ({} bytes, seq={})", Str(REGION_FILE_NAME), SURFACE_REGION_SIZE,
                 seq);
    } else if (region_init(v)) {
        write_status(v, status);
        log_args("quarn::surface: initialized {} ({}x{}, {} bytes)", Str(REGION_FILE_NAME), u64(MAX_FRAME_WIDTH),
                 u64(MAX_FRAME_HEIGHT), SURFACE_REGION_SIZE);
    } else {
        if (close) {
            close(mapping);
            close(file);
        }
        log_line("quarn::surface: Region::init failed");
        return {false, false};
    }
    s.file = file;
    s.mapping = mapping;
    s.view = v;
    // Set after the handles and the view are stored, so code that tests `mapped` first does not
    // find them half filled.
    atomic_store(&s.mapped, u32(1));
    return {true, existing};
}

void surface_unmap_region() {
    SurfaceStatics& s = surface_statics();
    // The exchange lets one caller through; a second call, or one made with nothing mapped,
    // returns here.
    if (!atomic_exchange(&s.mapped, u32(0))) return;
    // Unmapping while a render-thread call still uses the view would make its next access fault,
    // so the view and both handles are left alone.
    if (atomic_load(&s.in_flight) != 0) {
        log_line("quarn::surface: a render-thread call is still inside the phone hooks; the region stays mapped");
        return;
    }
    // The base is nulled before the view is unmapped, so a later load gets null and not a dead
    // address.
    u64 view = reinterpret_cast<u64>(atomic_exchange(&s.view.base, static_cast<u8*>(nullptr)));
    u64 mapping = atomic_exchange(&s.mapping, u64(0));
    u64 file = atomic_exchange(&s.file, u64(0));
    Option<u64> k32 = module_base("kernel32.dll");
    if (!k32) return;
    auto unmap = kernel32_function<UnmapViewOfFileFn>(*k32, "UnmapViewOfFile");
    auto close = kernel32_function<CloseHandleFn>(*k32, "CloseHandle");
    // Released in the reverse order of opening; a step is skipped when its value is zero or its
    // function was not found.
    if (view && unmap) unmap(view);
    if (mapping && close) close(mapping);
    if (file && close) close(file);
}

}  // namespace quarn_rt::surface
