// The phone surface's shared region: one file mapping that a producer process and the game side
// both map. A 4096-byte header, a ring of input events (game to producer), a second ring the game
// side never reads, a ring of messages (producer to game), and three frame slots handed over as a
// triple buffer through one exchange word.
//
// Any local program can write this file, so the game side trusts nothing in it but the indices:
// where the rings lie, how large they are, how far apart rows are and how large a slot is come
// from the fixed layout below, never from the header, and every index and size read from the
// header is checked against that layout before it is used.
#pragma once
#include "base/span.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"

namespace quarn_rt::surface {

using namespace base;

inline constexpr u32 MAX_FRAME_WIDTH = 1024;
inline constexpr u32 MAX_FRAME_HEIGHT = 1024;
inline constexpr u64 FRAME_STRIDE = u64(MAX_FRAME_WIDTH) * 4;
inline constexpr u64 FRAME_SIZE = (u64(MAX_FRAME_WIDTH) * MAX_FRAME_HEIGHT * 4 + 4092) / 4096 * 4096;
inline constexpr u64 FRAME_AREA = 0x89000;
inline constexpr u64 SURFACE_REGION_SIZE = 3 * FRAME_SIZE + FRAME_AREA;
static_assert(SURFACE_REGION_SIZE == 0xC89000);

inline constexpr u32 REGION_VERSION = 1;
inline constexpr u64 HEADER_SIZE = 4096;

// Header fields.
inline constexpr u64 H_MAGIC = 0x000;
inline constexpr u64 H_VERSION = 0x004;
inline constexpr u64 H_SIZE = 0x008;
inline constexpr u64 H_MAX_WIDTH = 0x010;
inline constexpr u64 H_MAX_HEIGHT = 0x014;
inline constexpr u64 H_FRAME_AREA = 0x018;
inline constexpr u64 H_SLOTS = 0x020;  // three 32-byte slot descriptors
inline constexpr u64 H_EXCHANGE = 0x080;
inline constexpr u64 H_PRODUCER_SLOT = 0x084;
inline constexpr u64 H_GAME_SLOT = 0x088;
inline constexpr u64 H_PRODUCER = 0x098;
inline constexpr u64 H_STATUS_TIME = 0x0A0;
inline constexpr u64 H_WIDTH = 0x0A8;
inline constexpr u64 H_HEIGHT = 0x0AC;
inline constexpr u64 H_VISIBLE = 0x0B0;
inline constexpr u64 H_VISIBLE2 = 0x0B4;
inline constexpr u64 H_SEQUENCE = 0x0B8;
inline constexpr u64 H_INPUT_RING = 0x0C0;
inline constexpr u64 H_SECOND_RING = 0x0D8;
inline constexpr u64 H_MESSAGE_RING = 0x0F0;

// Slot descriptor fields (32 bytes each).
inline constexpr u64 SLOT_WIDTH = 0x00;
inline constexpr u64 SLOT_HEIGHT = 0x04;
inline constexpr u64 SLOT_SEQUENCE = 0x18;

// Ring descriptor fields (24 bytes each).
inline constexpr u64 RING_OFFSET = 0x00;
inline constexpr u64 RING_CAPACITY = 0x08;
inline constexpr u64 RING_WRITE = 0x0C;
inline constexpr u64 RING_READ = 0x10;

struct RingLayout {
    u64 header;    // where its descriptor lies in the header
    u64 data;      // where its data begins
    u32 capacity;  // records for the input ring, bytes for the others
};
inline constexpr RingLayout INPUT_RING{H_INPUT_RING, 0x1000, 1024};
inline constexpr RingLayout SECOND_RING{H_SECOND_RING, 0x9000, 0x40000};
inline constexpr RingLayout MESSAGE_RING{H_MESSAGE_RING, 0x49000, 0x40000};

inline constexpr u32 EXCHANGE_NEW_FRAME = 4;
inline constexpr u32 MESSAGE_MAX_BYTES = 65536;
inline constexpr u32 INPUT_EVENT_PRESS = 11;

struct PhoneInputEvent {
    u32 kind;
    u32 zero0;
    u32 code;
    u32 zero1;
    u64 zero2;
    u64 time;
};
static_assert(sizeof(PhoneInputEvent) == 32);

// A mapped view of the region. Every access goes through these helpers, which check the offset
// against the view's size and use atomic loads and stores for the words the other process writes.
struct RegionView {
    u8* base = nullptr;
    u64 size = 0;

    u32 load32(u64 off) const;
    u64 load64(u64 off) const;
    void store32(u64 off, u32 v) const;
    void store64(u64 off, u64 v) const;
    u32 exchange32(u64 off, u32 v) const;
};

enum class RegionFault : u8 { None, TooSmall, BadMagic, UnsupportedVersion, BadSize };

struct RegionCheck {
    RegionFault fault;
    u32 version;  // with UnsupportedVersion
};

// Writes a fresh header (and zeroes it first); false when the view is smaller than the region.
bool region_init(const RegionView& v);
// Whether the view holds a region this side can use.
RegionCheck region_check(const RegionView& v);
// "too small", "bad magic", "unsupported version 7", "bad size"
String region_fault_text(const RegionCheck& c);
inline bool region_valid(const RegionView& v) { return region_check(v).fault == RegionFault::None; }

// Opening a file a producer used before: its sequence and producer words say nothing about a
// producer that may be attached now, so both start over at zero.
void region_forget_producer(const RegionView& v);

struct Status {
    u32 width;
    u32 height;
    bool visible;
    u64 now_ms;
};
void write_status(const RegionView& v, const Status& s);

// Appends one event to the input ring; false (and the event dropped) when the ring is full.
bool input_ring_push(const RegionView& v, const PhoneInputEvent& e);

// One message taken off the message ring.
enum class MessageRead : u8 {
    Empty,       // nothing waiting
    Message,     // `bytes` holds the message
    Resynced,    // a length outside the format: every pending byte was skipped
};
MessageRead message_ring_pop(const RegionView& v, Vec<u8>& bytes);

// A frame slot the producer handed over: which slot, its size clamped to the region's limits, its
// sequence. Taken with one exchange of the game side's slot index into the exchange word.
struct TakenFrame {
    u32 slot;
    u32 width;
    u32 height;
    u64 sequence;
    const u8* pixels;  // FRAME_STRIDE bytes a row, `height` rows, inside the view
};
// None when no new frame is flagged, when the exchange word names no slot (3), or when the slot's
// width or height is 0.
bool take_frame(const RegionView& v, TakenFrame& out);

// Converts BGRA rows to RGBA (alpha 255), copying when the sizes match and sampling bilinearly in
// 16.16 fixed point otherwise. A destination pixel whose source pixels do not all lie inside
// `src_len` is left unchanged.
void convert_frame_pixels(const u8* src, u64 src_len, u32 src_w, u32 src_h, u64 src_stride, u8* dst, u32 dst_w,
                          u32 dst_h, u64 dst_pitch);

}  // namespace quarn_rt::surface
