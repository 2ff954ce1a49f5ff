// The game's 3D phone: the method-table entries of its render target's draw command, the graphics
// layer's image routines, and the words the render thread reads (measured build, relative to
// game_base).
#pragma once
#include "base/types.h"

namespace quarn_rt::game::phone {

using namespace base;

// The draw command's method table: the two entries the surface hooks, with what they hold
// unpatched (as offsets from game_base).
inline constexpr u32 DRAW_METHOD_A_ENTRY = 0x61BB488;
inline constexpr u64 DRAW_METHOD_A = 0x23495A0;
inline constexpr u32 DRAW_METHOD_B_ENTRY = 0x61BB988;
inline constexpr u64 DRAW_METHOD_B = 0x118C10;

// The draw command: where each method finds the render target, and the flags it reads.
inline constexpr u64 COMMAND_A_TARGET_HOLDER = 0x88;
inline constexpr u64 COMMAND_A_SKIP = 0x90;
inline constexpr u64 COMMAND_B_ACTIVE = 0x34;
inline constexpr u64 COMMAND_B_TARGET_HOLDER = 0x70;
inline constexpr u64 HOLDER_TARGET = 0x8;

// An image of the graphics layer.
inline constexpr u64 IMAGE_LAST_FRAME = 0x12;  // u16
inline constexpr u64 IMAGE_WIDTH = 56;         // u16
inline constexpr u64 IMAGE_HEIGHT = 58;        // u16
inline constexpr u64 IMAGE_FORMAT = 63;        // u8
inline constexpr u8 FORMAT_RGBA8 = 28;
inline constexpr u8 FORMAT_RGBA8_SRGB = 29;

// Image routines: fill a description (desc, width, height, format), create an image (desc) ->
// image, release (image). Mapping for writing and unmapping are the GPU's (game/gpu.h).
inline constexpr u64 IMAGE_DESC_FILL = 0x501F4A0;
inline constexpr u64 IMAGE_CREATE = 0x34BEB0;
inline constexpr u64 IMAGE_RELEASE = 0x4FB0380;
inline constexpr u64 IMAGE_DESC_SIZE = 0x80;
// The map description: the data address (+0x00) and row pitch (+0x08) come back; the image goes
// at +0x30, a u32 0 at +0x38 and the access byte 2 at +0x3C.
inline constexpr u64 MAP_DESC_SIZE = 64;
inline constexpr u64 MAP_DATA = 0x00;
inline constexpr u64 MAP_PITCH = 0x08;
inline constexpr u64 MAP_IMAGE = 0x30;
inline constexpr u64 MAP_ACCESS = 0x3C;

// The thread-local array: the game's accessor is the target of the call instruction here (when
// the byte is the relative-call opcode); the graphics context sits at +0x12A8 of a block.
inline constexpr u64 TLS_ACCESSOR_CALL = 0x119AE6;
inline constexpr u64 TLS_SLOT_INDEX = 0x6E08B2C;  // u32
inline constexpr u64 TLS_BLOCK_GFX_CONTEXT = 0x12A8;
inline constexpr u64 FRAME_NUMBER = 0xA943AB8;   // u16

// Recording on the graphics context: a state transition (context, image, state, subresource mask)
// and a whole-image copy (context, destination, source); the context's dirty byte.
inline constexpr u64 RECORD_TRANSITION = 0x4DBCE00;
inline constexpr u64 RECORD_COPY = 0x52DD400;
inline constexpr u64 CONTEXT_DIRTY = 0x121A4;
inline constexpr u32 STATE_COPY_SOURCE = 280;
inline constexpr u32 STATE_COPY_DEST = 281;
inline constexpr u32 STATE_SHADER_READ = 259;
inline constexpr u64 ALL_SUBRESOURCES = 0xFFFFFFFFFFFF;

}  // namespace quarn_rt::game::phone
