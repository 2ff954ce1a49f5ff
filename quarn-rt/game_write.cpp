/*
 * Checks a whole destination range against the memory query before copying into it. The old bytes
 * are saved between those two steps, so game_restore can send them back through the same check.
 */
#include "quarn-rt/game_write.h"

#include "base/mem.h"
#include "quarn-rt/guard.h"

namespace quarn_rt {

bool is_writable(u64 a, u64 n) {
    if (n == 0 || !in_user_range(a, n)) return false;
    u64 end = a + n, at = a;
    while (at < end) {
        RegionInfo r = query_memory(at);
        if (r.committed != 1 || (r.protect & PAGE_WRITABLE_MASK) == 0 || (r.protect & PAGE_GUARD) != 0) return false;
        u64 next;
        // A wrapped sum becomes the highest address, which ends the walk. The next test stops a
        // region that makes no progress from looping forever.
        if (__builtin_add_overflow(r.base, r.size, &next)) next = ~u64(0);
        if (next <= at) return false;
        at = next;
    }
    return true;
}

bool game_write(u64 address, const void* bytes, usize n, Replaced* replaced) {
    if (n == 0) return true;
    if (!is_writable(address, n)) return false;
    void* at = reinterpret_cast<void*>(uptr(address));
    if (replaced) {
        replaced->address = address;
        replaced->bytes.resize(n);
        mem_copy(replaced->bytes.data(), at, n);
    }
    mem_copy(at, bytes, n);
    return true;
}

bool game_restore(const Replaced& r) { return game_write(r.address, r.bytes.data(), r.bytes.len()); }

}  // namespace quarn_rt
