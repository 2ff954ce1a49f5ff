/*
 * Switches 8 bytes of code between two known values, in either direction. patch_bytes reads the
 * site, compares it with the wanted and then the expected bytes, and only on an exact match stores
 * the new value through write_code.
 */
#include "quarn-rt/patching.h"

#include "base/fmt.h"
#include "base/mem.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/win32.h"

namespace quarn_rt {

namespace {

// A u64 at any address, so the target bytes go out in one 8-byte store.
typedef u64 __attribute__((aligned(1))) UnalignedU64;

bool same8(const u8* a, const u8* b) {
    for (usize i = 0; i < 8; i++)
        if (a[i] != b[i]) return false;
    return true;
}

// "[0a, 0b, ...]"
void append_bytes(String& s, const u8* b) {
    s.append("[");
    for (usize i = 0; i < 8; i++) {
        if (i) s.append(", ");
        fmt_append(s, "{:02x}", b[i]);
    }
    s.append("]");
}

}  // namespace

Result<PatchDone, String> patch_bytes(u64 base, u32 offset, const u8 (&old)[8], const u8 (&replacement)[8],
                                      bool apply) {
    const Win32Table* w = win32_table();
    if (!w) return err(String("host Win32 APIs unavailable"));
    const u8* required = apply ? old : replacement;
    const u8* target = apply ? replacement : old;
    u64 site = base + offset;
    u8 found[8];
    if (!read_bytes(site, found, 8)) return err(format("patch_bytes at {:#x}: the site can't be read", offset));
    // Tested before the mismatch check, so repeating a call that already succeeded is a success
    // and not an error.
    if (same8(found, target)) return PatchDone{true};
    if (!same8(found, required)) {
        String msg = format("patch_bytes at {:#x} mismatch: expected ", offset);
        append_bytes(msg, required);
        msg.append(", found ");
        append_bytes(msg, found);
        return err(move(msg));
    }
    u64 value;
    // Copied byte for byte, so target[0] lands at the site's lowest address.
    mem_copy(&value, target, 8);
    bool wrote = write_code(*w, site, 8, [&] {
        *reinterpret_cast<volatile UnalignedU64*>(uptr(site)) = value;
        return true;
    });
    // The store itself answers true, so false here means the page protection could not be changed.
    if (!wrote) return err(format("VirtualProtect(RWX) at {:#x} failed", site));
    return PatchDone{false};
}

}  // namespace quarn_rt
