// The byte encoding of a list of values, as carried in bus event payloads and in the arguments
// and results of calls between mods: each item is a tag byte and its little-endian payload, one
// after another; the buffer's length ends the list.
#pragma once
#include "base/option.h"
#include "base/span.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/bus.h"
#include "quarn/registry.h"
#include "quarn/value.h"

namespace quarn {

using namespace base;

inline constexpr u8 BUS_TAG_INT = 1;
inline constexpr u8 BUS_TAG_FLOAT = 2;
inline constexpr u8 BUS_TAG_BOOL = 3;
inline constexpr u8 BUS_TAG_STR = 4;
inline constexpr u8 BUS_TAG_ENTITY = 5;
// A text item is at most this long; longer text is cut back to a character boundary.
inline constexpr usize BUS_STR_MAX = 65535;

// Export kinds this mod publishes.
inline constexpr u8 EXPORT_KIND_MENU = 3;
inline constexpr u8 EXPORT_KIND_HOST = 4;
inline constexpr u8 EXPORT_KIND_SPEECH = 5;
inline constexpr u8 EXPORT_KIND_PHONE_APP = 6;
inline constexpr u8 EXPORT_KIND_PHONE_HOST = 7;

// Codes of a mod's bus entry.
inline constexpr u32 BUS_CODE_QUEUE_ACTION = 3;
inline constexpr u32 BUS_CODE_UNLOAD = 8;
inline constexpr i32 BUS_OK = 0;
inline constexpr i32 BUS_NO_NAME = -1;
inline constexpr i32 BUS_BUSY = -2;
inline constexpr i32 BUS_FAILED = -3;
inline constexpr i32 BUS_NOT_RUNNING = -4;
inline constexpr i32 BUS_NO_ROOM = -5;
inline constexpr i32 BUS_BAD_ARGS = -6;

Vec<u8> bus_encode(const Vec<Value>& values);
// The whole list, or none when any item is cut short, has an unknown tag or text that is not
// UTF-8 (never a partial list).
Option<Vec<Value>> bus_decode(Bytes bytes);

// An Int's value; a Float's when it is whole and its magnitude is below 9e15; else none.
Option<i64> value_as_i64(const Vec<Value>& values, usize index);


// This mod's export list, in publishing order: one entry per command; with a menu, its action's
// name (kind 3, the display title), pad_host "3" and pad_chord "{chord};{hold ms}"; always
// speech_host "1". (No phone app is registered by this mod.)
Vec<quarn_rt::ExportEntry> mod_export_list(const Vec<Command>& commands, Option<Str> first_menu_action, Str title,
                                 u16 pad_chord, u64 pad_hold_ms);

}  // namespace quarn
