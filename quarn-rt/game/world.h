// The world of the measured game build: the clock, weather, time scale, streaming, the ground and
// shape probes, markers, notifications and help texts, and the game's deferred commands.
#pragma once
#include "base/types.h"

namespace quarn_rt::game {

using namespace base;

// Clock, weather and time scale.
inline constexpr u64 CLOCK_PAUSED = 0x92E0031;
inline constexpr u64 CLOCK_ADD = 0x3CCD6D0;
inline constexpr u64 CURRENT_WEATHER = 0xAB461CC;
inline constexpr u64 WEATHER_SET_1 = 0x2370E20;
inline constexpr u64 WEATHER_SET_2 = 0x2371E60;
inline constexpr u64 WEATHER_INDEX = 0x1CD5210;
inline constexpr u64 WEATHER_TABLE = 0xAB45EB8;
inline constexpr u64 WEATHER_COUNT = 0xAB45E80;
inline constexpr u64 TIME_SCALE_BLOCK = 0x98F8278;
inline constexpr u64 TIME_SCALE_SET = 0x3E957B0;

// Streaming.
inline constexpr u64 STREAMING_FOCUS = 0xAB56F20;
inline constexpr u64 STREAM_AT = 0x446BD00;        // script function (x, y, z)

// Probes.
inline constexpr u64 GROUND_Z = 0x19AFE80;
inline constexpr u64 GROUND_PROBE = 0x4A87930;     // script function (x and y, height, out f32)
inline constexpr u64 SHAPE_TEST_START = 0x4462E00; // script function -> test id
inline constexpr u64 SHAPE_TEST_RESULT = 0x445F390;  // script function -> status

// The map's waypoint: a global pointing at its record, which marks a set waypoint by a non-zero
// word or flag byte and holds its ground position.
inline constexpr u64 WAYPOINT = 0x74FC268;
inline constexpr u64 WAYPOINT_ACTIVE = 0x8;  // u64
inline constexpr u64 WAYPOINT_FLAG = 0x2E;   // u8
inline constexpr u64 WAYPOINT_X = 0x14;      // f32
inline constexpr u64 WAYPOINT_Y = 0x18;      // f32

// Deferred commands.
inline constexpr u64 COMMAND_TEST = 0x3E89020;
inline constexpr u64 COMMAND_APPLY = 0x3E82A30;

// Markers, notifications and help texts.
inline constexpr u64 MARKER_MANAGER = 0x999ABD0;
inline constexpr u64 MARKER_LOOKUP = 0xC1A850;
inline constexpr u64 MARKER_OBJECT_TYPE = 0x66E0090;  // the first word of a marker's object
inline constexpr u64 MARKER_ENTRY_OBJECT = 0xB0;
inline constexpr u64 MARKER_OBJECT_POSITION = 0x10;    // four f32
inline constexpr u64 NOTIFY_MANAGER = 0x78AEF28;
inline constexpr u64 NOTIFY = 0x225CA60;
inline constexpr u64 HELP_QUEUE = 0xAB7ECA0;
inline constexpr u64 HELP_MESSAGE_FILL = 0x2A91B50;
inline constexpr u64 HELP_QUEUE_ADD = 0x1419460;
inline constexpr u64 HELP_REMOVE = 0x116F130;
// The standing help line lives in the notification manager.
inline constexpr u64 HELP_TEXT_CLEAR = 0x225D2C0;
inline constexpr u64 HELP_TEXT_SHOW = 0x225CAA0;

}  // namespace quarn_rt::game
