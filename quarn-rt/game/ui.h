// The game's UI of the measured build: its movie player's Advance routine, the movie store and
// loader, the UI root with its views and scenes, display nodes, a movie's ActionScript 3 value
// interface, and the routines that build and release them.
#pragma once
#include "base/types.h"

namespace quarn_rt::game {

using namespace base;

// Routines and globals.
inline constexpr u64 GAME_IMAGE_END = 0xB06D000;  // the image's end (the trampoline page is looked for near it)
inline constexpr u64 MOVIE_ADVANCE = 0x530D870;
inline constexpr u64 MOVIE_STORE = 0xAB42F70;
inline constexpr u64 MOVIE_STORE_METHODS = 0x65689A0;  // the store object's first word
inline constexpr u64 MOVIE_STORE_BASE_INDEX = 0xAB42F78;
inline constexpr u64 MOVIE_STORE_FULL_MARKER = 0xAB42FC8;
inline constexpr u64 MOVIE_LOADER = 0xAB43028;
inline constexpr u64 UI_ROOT = 0x999ABA0;
inline constexpr u64 UI_FIND_SCENE = 0x5A35620;
inline constexpr u64 MOVIE_FILE_DESCRIPTOR = 0x14E7EB0;
inline constexpr u64 MOVIE_LOAD_FILE = 0x5A99D30;
inline constexpr u64 MOVIE_NAME_HASH = 0x4FC1290;
inline constexpr u64 MOVIE_STORE_SLOT = 0x198D1D0;
inline constexpr u64 MOVIE_STORE_ENTRY = 0x3B530;
inline constexpr u64 GAME_ALLOC = 0x4F97130;
inline constexpr u64 MOVIE_VIEW_CONSTRUCT = 0x59D520;
inline constexpr u64 UI_SCENE_CONSTRUCT = 0x1CBFCD0;
inline constexpr u64 UI_SCENE_PUT_VIEW = 0x59CAB0;
inline constexpr u64 UI_ROOT_ADD_SCENE = 0x1B17990;
inline constexpr u64 UI_ROOT_REMOVE_SCENE = 0x4042C90;
inline constexpr u64 DISPLAY_NODE_CONSTRUCT = 0x19C36E0;
inline constexpr u64 DISPLAY_NODE_SHOW = 0x102D7C0;
inline constexpr u64 DISPLAY_NODE_HIDE = 0x102D8E0;
inline constexpr u64 DISPLAY_NODE_RELEASE = 0x4D9C130;  // also releases a vehicle set-up's objects
inline constexpr u64 AS3_METHODS = 0x663E450;
inline constexpr u64 UI_ROOT_LOCK_TAKE = 0x4B40;
inline constexpr u64 UI_ROOT_LOCK_RELEASE = 0x4D9DAB0;
inline constexpr u64 GFX_VALUE_RELEASE = 0xEAEC00;

// Records: the UI root, its views and viewports, movie views, scenes, display nodes.
inline constexpr u64 UI_ROOT_VIEW_COUNT = 0x1C;  // u32
inline constexpr u64 UI_ROOT_VIEWS = 0x20;       // pointer to the view pointers
inline constexpr u64 UI_ROOT_NO_SCENE = 0xA8;    // find scene's answer when no scene has the id
inline constexpr u64 UI_ROOT_SCENE_WORD = 0x13F8;
inline constexpr u64 UI_ROOT_LOCK_WORD = 0x1420;
inline constexpr u64 UI_VIEW_VIEWPORT = 0x1328;
inline constexpr u64 UI_VIEWPORT_WIDTH = 0xA0;
inline constexpr u64 UI_VIEWPORT_HEIGHT = 0xA4;
inline constexpr u64 MOVIE_VIEW_STATE = 0xD0;      // u32, 1 when ready
inline constexpr u64 MOVIE_VIEW_AS3_HOLDER = 0xC0;
inline constexpr u64 AS3_HOLDER_INTERFACE = 0x18;
inline constexpr u64 AS3_SET_VARIABLE = 0x188;
inline constexpr u64 AS3_GET_VARIABLE = 0x190;
inline constexpr u64 AS3_INVOKE = 0x1C8;
inline constexpr u64 MOVIE_STORE_GIVE_BACK = 0xE8;
inline constexpr u64 MOVIE_STORE_ENTRY_FILE = 0x8;
inline constexpr u64 UI_SCENE_LAYER = 0x1324;
inline constexpr u64 UI_SCENE_VIEW = 0x1328;          // the scene's movie view
inline constexpr u64 MOVIE_VIEW_NAME_RECORD = 0xB0;   // first u32: the game's hash of the movie's name
inline constexpr usize MOVIE_VIEW_SIZE = 0x1100;
inline constexpr usize UI_SCENE_SIZE = 0x1350;
inline constexpr usize DISPLAY_NODE_SIZE = 208;
// The loader's words passed on to the load routine.
inline constexpr u64 MOVIE_LOADER_ARG_A = 0x8;   // u64
inline constexpr u64 MOVIE_LOADER_ARG_B = 0x18;  // u32
// A display node's fields set before it is shown.
inline constexpr u64 DISPLAY_NODE_MOVIE = 0x78;
inline constexpr u64 DISPLAY_NODE_LINK = 0x80;
inline constexpr u64 DISPLAY_NODE_MODE = 0xC8;    // u32, 2
inline constexpr u64 DISPLAY_NODE_FLAGS = 0xCD;   // u16, 0
inline constexpr u64 DISPLAY_NODE_FLAG_B = 0xCF;  // u8, 0
inline constexpr u64 DISPLAY_NODE_SCALE = 0x58;   // f32, 2.0

}  // namespace quarn_rt::game
