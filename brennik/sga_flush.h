// Pushing changed game buffers to the GPU. Install and restore write vertex and cluster data
// through the buffers' CPU addresses; the game draws from GPU copies, which `sga_flush` makes
// follow. Per buffer it tries, cheapest first: the host's refresh export (route 1), the game's own
// copy path (route 2), recreating the buffer's GPU resource through the game (route 3), and
// mapping and unmapping the buffer through the game (route 4). Every call into a routine whose
// behaviour is not guaranteed runs under the fault guard; a fault switches routes 1 and 2 off for
// the process instead of crashing the game. One log line sums up each flush.
#pragma once
#include "base/span.h"
#include "base/str.h"
#include "base/types.h"

namespace brennik {

using namespace base;

// One game buffer to refresh: a vertex buffer ("vb") or an index store ("md").
struct FlushEntry {
    u64 buffer;
    Str tag;
};

// Route indices and names, as the summary line shows them.
enum FlushRoute : u8 {
    ROUTE_NONE = 0,       // "unified_mem": nothing done
    ROUTE_HOST_REFRESH = 1,   // "tiln_refresh"
    ROUTE_GAME_COPY = 2,      // "ml_direct_fill0"
    ROUTE_RECREATE = 3,       // "gbuf_pieces"
    ROUTE_MAP_UNMAP = 4,      // "sga_map_wc"
};
Str flush_route_name(u8 route);

struct FlushReport {
    u32 bufs;             // buffers seen
    u32 locked;           // route 4 successes
    u32 range_refreshed;  // route 1 or 2 successes
    u32 pieces_remade;    // route 3 successes
    u32 srv_refreshed;    // views refreshed by route 3
    u8 path;              // route of the last buffer that used one; 0 when none
};

// Refreshes every entry; reason is "weapon_install" or "weapon_restore".
FlushReport sga_flush(CSpan<FlushEntry> entries, Str reason);

// [a, a + n) lies in one committed image region of the main executable whose protection is
// executable exactly when `executable` is asked for.
bool image_region_ok(u64 a, u64 n, bool executable);
// image_region_ok for executable code, a plausible address, readable, and match_pattern.
bool pattern_at(u64 a, CSpan<u16> pattern);
// False when fewer bytes than entries; entry 256 matches any byte, others must be equal.
bool match_pattern(Bytes bytes, CSpan<u16> pattern);

#if defined(QUARN_NATIVE)
// Forgets every route decision and discovery, as in a fresh process (native tests only).
void sga_flush_reset();
#endif

}  // namespace brennik
