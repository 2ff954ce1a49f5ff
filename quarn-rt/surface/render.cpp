/*
 * Puts the producer's newest frame onto the game's phone render target from inside two replaced
 * draw methods. Each hook runs the game's own method first, then follows the draw command to its
 * target. There surface_blit accepts only certain sizes and formats, refreshes one of two staging
 * images from the shared region and records a copy on the calling thread's graphics context. The
 * state lives in one SurfaceStatics, where blit_busy guards the staging images. Removal raises
 * stopping, restores the table entries, waits a bounded time for in_flight to drain and then
 * decides whether the images can be released.
 */
#include "quarn-rt/game/gpu.h"
#include "quarn-rt/surface/render.h"

#include "base/atomic.h"
#include "base/mem.h"
#include "quarn-rt/game/phone.h"
#include "quarn-rt/game_write.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/host.h"
#include "quarn-rt/log.h"
#include "quarn-rt/natives.h"
#include "quarn-rt/patching.h"

namespace quarn_rt::surface {

namespace g = quarn_rt::game::phone;

namespace {

// Starts all zero, so blit_enabled is 0 and the hooks copy nothing until it is set.
constinit SurfaceStatics g_surface{};

bool plausible8(u64 p) { return plausible_ptr(p) && p % 8 == 0; }

// An unreadable address gives 0, the same as a stored null; callers pass the result through
// plausible8 before following it.
u64 ptr_or0(u64 address) {
    Option<u64> v = read_u64(address);
    return v ? *v : 0;
}

// Lowest byte first, the order a pointer has in x64 memory: 0x1122 becomes 22 11 followed by six
// zero bytes.
void as_bytes(u64 v, u8 (&out)[8]) {
    for (int i = 0; i < 8; i++) out[i] = u8(v >> (8 * i));
}

// The render-thread half of one hooked call: find the render target the draw command draws into
// and blit onto it.
void after_draw(u64 command, bool method_a) {
    SurfaceStatics& s = g_surface;
    if (atomic_load(&s.stopping) || !plausible8(command)) return;
    atomic_fetch_add(&s.draws, u64(1));
    u64 holder;
    u8 skip = 0;
    if (method_a) {
        holder = ptr_or0(command + g::COMMAND_A_TARGET_HOLDER);
        Option<u8> sk = read_u8(command + g::COMMAND_A_SKIP);
        // A skip byte that cannot be read counts as set, so surface_blit returns without touching
        // the target.
        skip = sk ? *sk : 1;
    } else {
        Option<u8> active = read_u8(command + g::COMMAND_B_ACTIVE);
        if (!active || *active != 1) return;
        holder = ptr_or0(command + g::COMMAND_B_TARGET_HOLDER);
    }
    if (!plausible8(holder)) return;
    u64 target = ptr_or0(holder + g::HOLDER_TARGET);
    if (!plausible8(target)) return;
    surface_blit(target, skip);
}

using DrawMethod = u64(QUARN_WINAPI*)(u64, u64, u64, u64);

// The game's method runs before after_draw, so the copy is recorded after the game's own drawing,
// and its result is handed back unchanged. in_flight covers both steps, because
// surface_hooks_remove reads it to learn whether a thread may still be using the staging images.
u64 hooked_call(u64 saved, u64 command, u64 a2, u64 a3, u64 a4, bool method_a) {
    SurfaceStatics& s = g_surface;
    atomic_fetch_add(&s.in_flight, u32(1));
    u64 result = saved ? reinterpret_cast<DrawMethod>(uptr(saved))(command, a2, a3, a4) : 0;
    after_draw(command, method_a);
    atomic_fetch_sub(&s.in_flight, u32(1));
    return result;
}

struct TargetImage {
    u16 width;
    u16 height;
    u8 format;
};

Option<TargetImage> target_image(u64 target) {
    Option<u16> w = read_u16(target + g::IMAGE_WIDTH);
    Option<u16> h = read_u16(target + g::IMAGE_HEIGHT);
    Option<u8> f = read_u8(target + g::IMAGE_FORMAT);
    if (!w || !h || !f) return {};
    return TargetImage{*w, *h, *f};
}

bool staging_matches(const SurfaceStatics& s, u16 w, u16 h, u8 format) {
    // An empty slot counts as a mismatch, which is how the first accepted draw comes to create the
    // images.
    for (const StagingImage& im : s.staging)
        if (!im.image || im.width != w || im.height != h || im.for_format != format) return false;
    return true;
}

// Both slots are cleared even when the link is gone and the game's release routine cannot be
// called. frame_pending drops too, since the converted frame went with the images.
void release_staging(SurfaceStatics& s) {
    for (StagingImage& im : s.staging) {
        if (im.image && link_valid()) call_game_routine(g::IMAGE_RELEASE, im.image);
        im = StagingImage{};
    }
    s.frame_pending = 0;
}

u64 create_image(u16 w, u16 h, u8 format) {
    alignas(16) u8 desc[g::IMAGE_DESC_SIZE] = {};
    call_game_routine(g::IMAGE_DESC_FILL, reinterpret_cast<u64>(desc), w, h, format);
    u64 image = call_game_routine(g::IMAGE_CREATE, reinterpret_cast<u64>(desc));
    return plausible8(image) ? image : 0;
}

// Nothing is stored until both images exist, so the ring holds either two images or none; a lone
// first image is released again. `format` is what the images are made with, `for_format` what
// staging_matches later compares.
bool try_staging(SurfaceStatics& s, u16 w, u16 h, u8 format, u8 for_format) {
    u64 a = create_image(w, h, format);
    u64 b = a ? create_image(w, h, format) : 0;
    if (a && b) {
        s.staging[0] = {a, w, h, format, for_format};
        s.staging[1] = {b, w, h, format, for_format};
        s.shown = 0;
        s.frame_pending = 0;
        return true;
    }
    if (a) call_game_routine(g::IMAGE_RELEASE, a);
    return false;
}

// Two images of the target's size and format; an sRGB format the game refuses falls back to the
// linear one. The ring remembers the target format it was made for, so a fallback ring is kept
// for that target instead of being made again at every draw.
bool create_staging(SurfaceStatics& s, u16 w, u16 h, u8 format) {
    release_staging(s);
    u8 made = format;
    bool ok = try_staging(s, w, h, format, format);
    if (!ok && format == g::FORMAT_RGBA8_SRGB) {
        made = g::FORMAT_RGBA8;
        ok = try_staging(s, w, h, made, format);
    }
    if (!ok) {
        log_args("quarn::surface: SgaImage_Create failed ({}x{} fmt={:#x})", u64(w), u64(h), u64(format));
        return false;
    }
    log_args("quarn::surface: staging ring ready ({}x{} fmt={:#x})", u64(w), u64(h), u64(made));
    return true;
}

}  // namespace

SurfaceStatics& surface_statics() { return g_surface; }

u64 QUARN_WINAPI phone_draw_hook_a(u64 command, u64 a2, u64 a3, u64 a4) {
    return hooked_call(atomic_load(&g_surface.saved_a), command, a2, a3, a4, true);
}
u64 QUARN_WINAPI phone_draw_hook_b(u64 command, u64 a2, u64 a3, u64 a4) {
    return hooked_call(atomic_load(&g_surface.saved_b), command, a2, a3, a4, false);
}

// Called with the target of the draw that has just run. last_draw_ms is stamped for a matching
// target even while blitting is disabled, so it tells when such a target was last drawn, not when
// it was last copied to.
void surface_blit(u64 target, u8 skip) {
    SurfaceStatics& s = g_surface;
    if (skip) return;
    Option<TargetImage> t = target_image(target);
    if (!t || t->width != 512 || (t->height != 1024 && t->height != 512) ||
        (t->format != g::FORMAT_RGBA8 && t->format != g::FORMAT_RGBA8_SRGB))
        return;
    atomic_store(&s.last_draw_ms, now_ms());
    if (!atomic_load(&s.blit_enabled)) return;
    u32 free = 0;
    // A thread that finds another blit in progress drops its own instead of waiting, so the render
    // thread never blocks here.
    if (!atomic_cas(&s.blit_busy, free, u32(1))) return;
    if (link_valid() && (staging_matches(s, t->width, t->height, t->format) ||
                         create_staging(s, t->width, t->height, t->format))) {
        // The result is not needed: frame_pending stays set after the first converted frame, so
        // draws that bring no new frame copy the last one again.
        surface_take_frame();
        if (s.frame_pending) {
            u64 ctx = read_tls_gfx_ctx();
            if (ctx) {
                u64 ok = record_staging_copy(ctx, s.staging[s.shown].image, target);
                atomic_fetch_add(&s.blits, u64(1));
                if (!s.logged_first_blit) {
                    s.logged_first_blit = 1;
                    log_args("quarn::surface: live 3D phone glass blit active (ok={}, {}x{} fmt={:#x}, seq={})", ok,
                             u64(t->width), u64(t->height), u64(t->format), s.last_sequence);
                }
            }
        }
    }
    atomic_store(&s.blit_busy, u32(0));
}

// The header is checked again on each call because another process can write it at any time.
// take_frame's exchange consumes the new-frame flag, so if a later step fails that frame is gone
// and the previously shown image stays in use.
bool surface_take_frame() {
    SurfaceStatics& s = g_surface;
    if (!atomic_load(&s.mapped) || !region_valid(s.view)) return false;
    TakenFrame f;
    if (!take_frame(s.view, f)) return false;
    // With shown at 0 this fills image 1, and the other way round, so the image last copied from
    // is not overwritten.
    u32 next = s.shown ^ 1;
    StagingImage& im = s.staging[next];
    if (!im.image) return false;
    alignas(16) u8 map[g::MAP_DESC_SIZE] = {};
    // One descriptor serves both directions: the image goes in before the call, the data address
    // and row pitch are read out after it, and the same block is passed on to the unmap.
    mem_copy(map + g::MAP_IMAGE, &im.image, 8);
    map[g::MAP_ACCESS] = 2;
    call_game_routine(quarn_rt::game::GPU_MAP, reinterpret_cast<u64>(map));
    u64 data;
    u32 pitch;
    mem_copy(&data, map + g::MAP_DATA, 8);
    mem_copy(&pitch, map + g::MAP_PITCH, 4);
    if (!plausible_ptr(data) || pitch == 0) {
        if (s.map_failures < 5) log_line("quarn::surface: SgaImage_Map failed");
        s.map_failures++;
        return false;
    }
    // The destination size is the staging image's, so a frame of another size is scaled: 1024
    // pixels across onto 512 steps two source pixels at a time.
    convert_frame_pixels(f.pixels, FRAME_STRIDE * f.height, f.width, f.height, FRAME_STRIDE,
                         reinterpret_cast<u8*>(uptr(data)), im.width, im.height, pitch);
    call_game_routine(quarn_rt::game::GPU_UNMAP, reinterpret_cast<u64>(map));
    // Switched only once the image is filled and unmapped, so each earlier return leaves shown on
    // a complete image.
    s.shown = next;
    s.frame_pending = 1;
    s.last_sequence = f.sequence;
    atomic_fetch_add(&s.frames, u64(1));
    return true;
}

// Finds the calling thread's graphics context, so it has to run on the thread that is drawing. The
// block in slot 0 of the storage array is tried first, then the one at the game's slot index; 0
// means neither led to a plausible context.
u64 read_tls_gfx_ctx() {
    u64 array = 0;
    Option<u8> op = read_u8(game_base() + g::TLS_ACCESSOR_CALL);
    Option<u32> rel = read_u32(game_base() + g::TLS_ACCESSOR_CALL + 1);
    if (op && *op == 0xE8 && rel) {
        // 0xE8 is a near call whose signed 32-bit offset counts from the end of the five-byte
        // instruction. An offset of 0xFFFFFFF0 is -16, so the accessor lies at the call site + 5 -
        // 16, 11 bytes before it.
        u64 accessor = game_base() + g::TLS_ACCESSOR_CALL + 5 + u64(i64(i32(*rel)));
        array = reinterpret_cast<u64(QUARN_WINAPI*)()>(uptr(accessor))();
    } else {
        array = read_thread_tls_array();
    }
    if (plausible8(array)) {
        u64 first = ptr_or0(array);
        u64 ctx = plausible8(first) ? ptr_or0(first + g::TLS_BLOCK_GFX_CONTEXT) : 0;
        if (plausible8(ctx)) return ctx;
        Option<u32> index = read_u32(game_base() + g::TLS_SLOT_INDEX);
        // Index 0 was covered above, and the upper bound keeps the read within the first 64
        // eight-byte slots; index 3 reads at array + 24.
        if (index && *index >= 1 && *index <= 63) {
            u64 block = ptr_or0(array + u64(*index) * 8);
            ctx = plausible8(block) ? ptr_or0(block + g::TLS_BLOCK_GFX_CONTEXT) : 0;
            if (plausible8(ctx)) return ctx;
        }
    }
    SurfaceStatics& s = g_surface;
    if (!s.logged_no_context) {
        s.logged_no_context = 1;
        log_args("quarn::surface: read_tls_gfx_ctx returned NULL (tls_array={:#x})", array);
    }
    return 0;
}

u64 record_staging_copy(u64 context, u64 staging, u64 target) {
    Option<u16> frame = read_u16(game_base() + g::FRAME_NUMBER);
    u16 now = frame ? *frame : 0;
    auto stale = [&](u64 image) {
        Option<u16> last = read_u16(image + g::IMAGE_LAST_FRAME);
        // True when the image's frame number is between 1 and the current one. At frame 100, a
        // value of 100 gives 99 < 100 and is stale, 101 is not, and 0 wraps to 65535 and is not.
        // An unreadable frame number makes `now` 0, so nothing is stale.
        return last && u16(*last - 1) < now;
    };
    // The context is marked before a transition is recorded on it; a context whose mark cannot
    // be written is not one the game records on, and nothing is recorded.
    if (!is_writable(context + g::CONTEXT_DIRTY, 1)) return 0;
    auto transition = [&](u64 image, u32 state) {
        game_write_value<u8>(context + g::CONTEXT_DIRTY, 1);
        call_game_routine(g::RECORD_TRANSITION, context, image, state, g::ALL_SUBRESOURCES);
    };
    if (stale(staging)) transition(staging, g::STATE_COPY_SOURCE);
    // Kept from before the copy, so the move back to the shader-read state below happens exactly
    // when the target was moved here.
    bool target_moved = stale(target);
    if (target_moved) transition(target, g::STATE_COPY_DEST);
    u64 ok = call_game_routine(g::RECORD_COPY, context, target, staging);
    if (target_moved) call_game_routine(g::RECORD_TRANSITION, context, target, g::STATE_SHADER_READ,
                                        g::ALL_SUBRESOURCES);
    // Only the low byte of the routine's return value is taken as the result.
    return ok & 0xFF;
}

bool surface_hooks_install() {
    SurfaceStatics& s = g_surface;
    if (!link_valid() || !game_base()) return false;
    u64 base = game_base();
    auto hook = [&](u32 entry, u64 method, u64 replacement, u64& saved, u32& hooked) {
        u8 old[8], rep[8];
        as_bytes(base + method, old);
        as_bytes(replacement, rep);
        // Stored before the entry is patched: a render thread can come through the hook the moment
        // the patch lands, and with saved still 0 hooked_call would skip the game's method.
        atomic_store(&saved, base + method);
        if (patch_bytes(base, entry, old, rep, true).is_ok()) atomic_store(&hooked, u32(1));
        return atomic_load(&hooked) != 0;
    };
    hook(g::DRAW_METHOD_A_ENTRY, g::DRAW_METHOD_A, reinterpret_cast<u64>(&phone_draw_hook_a), s.saved_a,
         s.hooked_a);
    return hook(g::DRAW_METHOD_B_ENTRY, g::DRAW_METHOD_B, reinterpret_cast<u64>(&phone_draw_hook_b), s.saved_b,
                s.hooked_b);
}

// The order matters. stopping makes after_draw return early in calls that still arrive, then the
// entries are restored, and only after that is the wait for in_flight meaningful. The saved
// methods are not cleared, so a late call still reaches the game's code.
bool surface_hooks_remove() {
    SurfaceStatics& s = g_surface;
    atomic_store(&s.stopping, u32(1));
    atomic_store(&s.blit_enabled, u32(0));
    bool any = false;
    if (link_valid() && game_base()) {
        u64 base = game_base();
        auto unhook = [&](u32 entry, u64 hook_fn, u64 saved, u32& hooked) {
            // The exchange lets each entry be restored once; a repeated call finds the flag at 0
            // and, with nothing unhooked, returns false without waiting.
            if (!atomic_exchange(&hooked, u32(0)) || !saved) return;
            any = true;
            u8 old[8], rep[8];
            as_bytes(saved, old);
            as_bytes(hook_fn, rep);
            (void)patch_bytes(base, entry, old, rep, false);
        };
        unhook(g::DRAW_METHOD_A_ENTRY, reinterpret_cast<u64>(&phone_draw_hook_a), s.saved_a, s.hooked_a);
        unhook(g::DRAW_METHOD_B_ENTRY, reinterpret_cast<u64>(&phone_draw_hook_b), s.saved_b, s.hooked_b);
    }
    if (!any) return false;
    for (int i = 0; i < 200 && atomic_load(&s.in_flight) != 0; i++) host_sleep(1);
    // in_flight covers only the span inside hooked_call, so this pause leaves time for threads
    // just entering or leaving a hook.
    host_sleep(30);
    // A render-thread call still inside the hooks may be using the staging images: they are left
    // to the game rather than released under it.
    u32 free = 0;
    if (atomic_load(&s.in_flight) != 0) {
        log_line("quarn::surface: a render-thread call is still inside the phone hooks; staging images left in place");
    } else if (atomic_cas(&s.blit_busy, free, u32(1))) {
        release_staging(s);
        atomic_store(&s.blit_busy, u32(0));
    }
    log_line("quarn::surface: shutdown complete (vtables restored)");
    return true;
}

#if defined(QUARN_NATIVE)
void surface_statics_reset() { g_surface = SurfaceStatics{}; }
#endif

}  // namespace quarn_rt::surface
