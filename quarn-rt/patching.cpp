#include "quarn-rt/patching.h"

#include "base/fmt.h"
#include "base/mem.h"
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
    u8* site = reinterpret_cast<u8*>(uptr(base + offset));
    u8 found[8];
    mem_copy(found, site, 8);
    if (same8(found, target)) return PatchDone{true};
    if (!same8(found, required)) {
        String msg = format("patch_bytes at {:#x} mismatch: expected ", offset);
        append_bytes(msg, required);
        msg.append(", found ");
        append_bytes(msg, found);
        return err(move(msg));
    }
    u32 old_protect = 0;
    if (!w->virtual_protect(site, 8, PAGE_EXECUTE_READWRITE, &old_protect))
        return err(format("VirtualProtect(RWX) at {:#x} failed", base + offset));
    u64 value;
    mem_copy(&value, target, 8);
    *reinterpret_cast<volatile UnalignedU64*>(site) = value;
    u32 ignored = 0;
    w->virtual_protect(site, 8, old_protect, &ignored);
    w->flush_instruction_cache(w->get_current_process(), site, 8);
    return PatchDone{false};
}

}  // namespace quarn_rt
