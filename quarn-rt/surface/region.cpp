#include "quarn-rt/surface/region.h"

#include "base/atomic.h"
#include "base/fmt.h"
#include "base/mem.h"

namespace quarn_rt::surface {

namespace {

// The magic "QSRF" as a little-endian word.
constexpr u32 MAGIC = u32('Q') | u32('S') << 8 | u32('R') << 16 | u32('F') << 24;

bool fits(const RegionView& v, u64 off, u64 n) { return v.base && off <= v.size && n <= v.size - off; }

u64 slot_descriptor(u32 slot) { return H_SLOTS + u64(slot) * 32; }

void write_ring_descriptor(const RegionView& v, const RingLayout& r) {
    v.store64(r.header + RING_OFFSET, r.data);
    v.store32(r.header + RING_CAPACITY, r.capacity);
    v.store32(r.header + RING_WRITE, 0);
    v.store32(r.header + RING_READ, 0);
}

// The byte at ring position `index` of the message ring.
u8 message_byte(const RegionView& v, u32 index) {
    return v.base[MESSAGE_RING.data + index % MESSAGE_RING.capacity];
}

u32 message_u32(const RegionView& v, u32 index) {
    u32 x = 0;
    for (u32 k = 0; k < 4; k++) x |= u32(message_byte(v, index + k)) << (8 * k);
    return x;
}

}  // namespace

// Words the other process writes are read and written atomically; an offset outside the view
// reads as 0 and writes nothing (the callers only use the fixed layout, so this never happens on
// a view that passed region_check).
u32 RegionView::load32(u64 off) const {
    if (!fits(*this, off, 4) || off % 4) return 0;
    return atomic_load(reinterpret_cast<const u32*>(base + off));
}
u64 RegionView::load64(u64 off) const {
    if (!fits(*this, off, 8) || off % 8) return 0;
    return atomic_load(reinterpret_cast<const u64*>(base + off));
}
void RegionView::store32(u64 off, u32 x) const {
    if (fits(*this, off, 4) && off % 4 == 0) atomic_store(reinterpret_cast<u32*>(base + off), x);
}
void RegionView::store64(u64 off, u64 x) const {
    if (fits(*this, off, 8) && off % 8 == 0) atomic_store(reinterpret_cast<u64*>(base + off), x);
}
u32 RegionView::exchange32(u64 off, u32 x) const {
    if (!fits(*this, off, 4) || off % 4) return 0;
    return atomic_exchange(reinterpret_cast<u32*>(base + off), x);
}

bool region_init(const RegionView& v) {
    if (!v.base || v.size < SURFACE_REGION_SIZE) return false;
    mem_set(v.base, 0, HEADER_SIZE);
    v.store32(H_VERSION, REGION_VERSION);
    v.store64(H_SIZE, SURFACE_REGION_SIZE);
    v.store32(H_MAX_WIDTH, MAX_FRAME_WIDTH);
    v.store32(H_MAX_HEIGHT, MAX_FRAME_HEIGHT);
    v.store64(H_FRAME_AREA, FRAME_AREA);
    v.store32(H_PRODUCER_SLOT, 2);
    v.store32(H_GAME_SLOT, 0);
    write_ring_descriptor(v, INPUT_RING);
    write_ring_descriptor(v, SECOND_RING);
    write_ring_descriptor(v, MESSAGE_RING);
    // The magic goes last, so a producer that sees it sees a whole header.
    v.store32(H_MAGIC, MAGIC);
    return true;
}

RegionCheck region_check(const RegionView& v) {
    if (!v.base || v.size < HEADER_SIZE) return {RegionFault::TooSmall, 0};
    if (v.load32(H_MAGIC) != MAGIC) return {RegionFault::BadMagic, 0};
    u32 version = v.load32(H_VERSION);
    if (version != REGION_VERSION) return {RegionFault::UnsupportedVersion, version};
    // The layout is fixed: a header that claims other sizes or places was not written by this
    // protocol, and the view must hold all of it.
    if (v.load64(H_SIZE) != SURFACE_REGION_SIZE || v.size < SURFACE_REGION_SIZE ||
        v.load32(H_MAX_WIDTH) != MAX_FRAME_WIDTH || v.load32(H_MAX_HEIGHT) != MAX_FRAME_HEIGHT ||
        v.load64(H_FRAME_AREA) != FRAME_AREA)
        return {RegionFault::BadSize, 0};
    return {RegionFault::None, 0};
}

String region_fault_text(const RegionCheck& c) {
    switch (c.fault) {
        case RegionFault::None: return String("ok");
        case RegionFault::TooSmall: return String("too small");
        case RegionFault::BadMagic: return String("bad magic");
        case RegionFault::UnsupportedVersion: return format("unsupported version {}", c.version);
        case RegionFault::BadSize: return String("bad size");
    }
    return String("bad size");
}

void region_forget_producer(const RegionView& v) {
    v.store64(H_SEQUENCE, 0);
    v.store64(H_PRODUCER, 0);
}

void write_status(const RegionView& v, const Status& s) {
    v.store32(H_WIDTH, s.width);
    v.store32(H_HEIGHT, s.height);
    v.store32(H_VISIBLE, s.visible ? 1 : 0);
    v.store32(H_VISIBLE2, s.visible ? 1 : 0);
    v.store64(H_STATUS_TIME, s.now_ms);
}

bool input_ring_push(const RegionView& v, const PhoneInputEvent& e) {
    const RingLayout& r = INPUT_RING;
    u32 write = v.load32(r.header + RING_WRITE);
    u32 read = v.load32(r.header + RING_READ);
    if (u32(write - read) >= r.capacity) return false;
    u8* slot = v.base + r.data + u64(write % r.capacity) * sizeof(PhoneInputEvent);
    mem_copy(slot, &e, sizeof e);
    // The record is whole before the producer can see the new index.
    v.store32(r.header + RING_WRITE, write + 1);
    return true;
}

MessageRead message_ring_pop(const RegionView& v, Vec<u8>& bytes) {
    const RingLayout& r = MESSAGE_RING;
    bytes.clear();
    u32 write = v.load32(r.header + RING_WRITE);
    u32 read = v.load32(r.header + RING_READ);
    u32 pending = write - read;
    if (pending == 0) return MessageRead::Empty;
    // A length that the pending bytes cannot hold, one above the message limit, or more pending
    // bytes than the ring has room for cannot be told apart from a damaged ring: skip to the
    // writer's position, so the next message the producer writes is read from its start.
    u32 len = pending >= 4 ? message_u32(v, read) : 0;
    u64 padded = (u64(len) + 3) / 4 * 4;
    if (pending > r.capacity || pending < 4 || len > MESSAGE_MAX_BYTES || 4 + padded > pending) {
        v.store32(r.header + RING_READ, write);
        return MessageRead::Resynced;
    }
    bytes.reserve(len);
    for (u32 k = 0; k < len; k++) bytes.push(message_byte(v, read + 4 + k));
    v.store32(r.header + RING_READ, read + 4 + u32(padded));
    return MessageRead::Message;
}

bool take_frame(const RegionView& v, TakenFrame& out) {
    if ((v.load32(H_EXCHANGE) & EXCHANGE_NEW_FRAME) == 0) return false;
    u32 mine = v.load32(H_GAME_SLOT);
    if (mine > 2) mine = 0;
    u32 got = v.exchange32(H_EXCHANGE, mine) & 3;
    // 3 names no slot: no frame this time, and the game side keeps the slot it had.
    if (got > 2) return false;
    v.store32(H_GAME_SLOT, got);
    u64 d = slot_descriptor(got);
    u32 w = v.load32(d + SLOT_WIDTH);
    u32 h = v.load32(d + SLOT_HEIGHT);
    if (w == 0 || h == 0) return false;
    out.slot = got;
    out.width = w < MAX_FRAME_WIDTH ? w : MAX_FRAME_WIDTH;
    out.height = h < MAX_FRAME_HEIGHT ? h : MAX_FRAME_HEIGHT;
    out.sequence = v.load64(d + SLOT_SEQUENCE);
    out.pixels = v.base + FRAME_AREA + u64(got) * FRAME_SIZE;
    return true;
}

void convert_frame_pixels(const u8* src, u64 src_len, u32 src_w, u32 src_h, u64 src_stride, u8* dst, u32 dst_w,
                          u32 dst_h, u64 dst_pitch) {
    if (dst_w == 0 || dst_h == 0 || src_w == 0 || src_h == 0) return;
    auto inside = [&](u64 x, u64 y) { return y * src_stride + x * 4 + 4 <= src_len; };
    if (src_w == dst_w && src_h == dst_h) {
        for (u32 y = 0; y < dst_h; y++) {
            if (!inside(src_w - 1, y)) break;
            const u8* s = src + u64(y) * src_stride;
            u8* d = dst + u64(y) * dst_pitch;
            for (u32 x = 0; x < dst_w; x++, s += 4, d += 4) {
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
                d[3] = 255;
            }
        }
        return;
    }
    u64 step_x = u64(src_w) * 65536 / dst_w;
    u64 step_y = u64(src_h) * 65536 / dst_h;
    for (u32 j = 0; j < dst_h; j++) {
        u64 sy = step_y / 2 + u64(j) * step_y;
        u64 y0 = sy >> 16;
        if (y0 > src_h - 1) y0 = src_h - 1;
        u64 y1 = y0 + 1 < src_h - 1 ? y0 + 1 : src_h - 1;
        u64 fy = sy & 0xFFFF;
        u8* d = dst + u64(j) * dst_pitch;
        for (u32 i = 0; i < dst_w; i++, d += 4) {
            u64 sx = step_x / 2 + u64(i) * step_x;
            u64 x0 = sx >> 16;
            if (x0 > src_w - 1) x0 = src_w - 1;
            u64 x1 = x0 + 1 < src_w - 1 ? x0 + 1 : src_w - 1;
            u64 fx = sx & 0xFFFF;
            if (!inside(x0, y0) || !inside(x1, y0) || !inside(x0, y1) || !inside(x1, y1)) continue;
            u64 w00 = ((65536 - fx) * (65536 - fy)) >> 16;
            u64 w10 = (fx * (65536 - fy)) >> 16;
            u64 w01 = ((65536 - fx) * fy) >> 16;
            u64 sum = w00 + w10 + w01;
            u64 w11 = sum > 65536 ? 0 : 65536 - sum;
            const u8* p00 = src + y0 * src_stride + x0 * 4;
            const u8* p10 = src + y0 * src_stride + x1 * 4;
            const u8* p01 = src + y1 * src_stride + x0 * 4;
            const u8* p11 = src + y1 * src_stride + x1 * 4;
            for (int c = 0; c < 3; c++) {
                u64 v = (p00[2 - c] * w00 + p10[2 - c] * w10 + p01[2 - c] * w01 + p11[2 - c] * w11) >> 16;
                d[c] = u8(v > 255 ? 255 : v);
            }
            d[3] = 255;
        }
    }
}

}  // namespace quarn_rt::surface
