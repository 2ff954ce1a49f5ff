// The phone surface's file mapping: `phone_surface.shm` in the game folder, opened (or created)
// once and mapped whole, then closed at shutdown with the functions kernel32.dll exports at that
// moment.
#pragma once
#include "base/str.h"
#include "base/types.h"

namespace quarn_rt::surface {

using namespace base;

inline constexpr const char* REGION_FILE_NAME = "phone_surface.shm";

struct OpenedRegion {
    bool mapped;
    bool existing;  // the file already held a valid region
};

// Maps the region (logging each failure once in its own words) and writes the first status
// words; a file that held no valid region is initialised. `width`/`height` are the app's size.
OpenedRegion surface_map_region(u32 width, u32 height, u64 now_ms);

// Unmaps the view and closes both handles. The view stays mapped while a render-thread call is
// still inside the hooks: it is leaked rather than pulled from under that call.
void surface_unmap_region();

}  // namespace quarn_rt::surface
