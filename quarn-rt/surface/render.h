// The phone surface's render-thread side: two hooked draw methods of the 3D phone's render
// target, and the blit that copies the producer's newest frame onto it through two staging
// images. The tick thread installs the hooks, maps the region, and at unload restores the hooks
// and waits for render-thread calls still inside them.
#pragma once
#include "base/types.h"
#include "quarn-rt/host_link.h"
#include "quarn-rt/surface/region.h"

namespace quarn_rt::surface {

using namespace base;

struct StagingImage {
    u64 image;
    u16 width;
    u16 height;
    u8 format;      // the format the image was made with
    u8 for_format;  // the target's format it serves (an sRGB target may get linear images)
};

// Process-wide: the mapping, the hooks, the staging images and the render-thread counters.
struct SurfaceStatics {
    // Mapping (tick thread; the render thread reads `view` once mapped is set).
    u64 file;
    u64 mapping;
    RegionView view;
    u32 mapped;
    // Hooks.
    u32 hooked_a;
    u32 hooked_b;
    u64 saved_a;  // the unpatched methods, called by the hooks
    u64 saved_b;
    u32 stopping;
    u32 blit_enabled;
    u64 last_draw_ms;
    u32 in_flight;
    u32 blit_busy;
    // Staging ring (render thread, under blit_busy).
    StagingImage staging[2];
    u32 shown;  // the staging image last filled
    u32 frame_pending;
    u64 last_sequence;
    // Counters.
    u64 draws;
    u64 frames;
    u64 blits;
    u32 map_failures;
    u32 logged_no_context;
    u32 logged_first_blit;
};
SurfaceStatics& surface_statics();

// The replacements put into the two method-table entries (the game's own convention).
u64 QUARN_WINAPI phone_draw_hook_a(u64 command, u64 a2, u64 a3, u64 a4);
u64 QUARN_WINAPI phone_draw_hook_b(u64 command, u64 a2, u64 a3, u64 a4);

void surface_blit(u64 target, u8 skip);
// Converts the newest frame into the staging image not shown last; true when one was taken.
bool surface_take_frame();
u64 read_tls_gfx_ctx();
u64 record_staging_copy(u64 context, u64 staging, u64 target);

// Hooks both entries when they hold the game's own methods; answers whether entry B was hooked
// (the one the log line speaks of).
bool surface_hooks_install();
// Restores the hooked entries, waits for calls still inside them and releases the staging images
// when no blit holds them. Answers whether either entry had been hooked.
bool surface_hooks_remove();

// The thread's own thread-local storage array (TEB +0x58 on Windows; tests set it natively).
u64 read_thread_tls_array();
#if defined(QUARN_NATIVE)
void set_native_tls_array(u64 array);
void surface_statics_reset();
#endif

}  // namespace quarn_rt::surface
