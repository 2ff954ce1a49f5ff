// The game objects the movie layer calls on: a movie's state word and its ActionScript 3 value
// interface, whose Invoke, SetVariable and GetVariable methods run on whichever thread calls them
// (the UI thread inside the detour, or the tick under the UI root's lock).
#pragma once
#include "base/span.h"
#include "base/str.h"
#include "base/types.h"
#include "quarn-rt/movie.h"

namespace quarn_rt {

using namespace base;

// The u32 at movie + 0xD0 (1: ready); 0 when unreadable.
u32 movie_state_word(u64 movie);
// The interface (movie + 0xC0, then + 0x18), whatever its method table; 0 when absent.
u64 as3_interface_any(u64 movie);
// The interface when its method table is the expected one; 0 otherwise.
u64 as3_interface(u64 movie);

// The calls themselves, over arguments converted in place (a Str argument with a NUL inside
// goes as the empty text). True when the game reports success.
bool as3_invoke(u64 iface, String& method, Span<MovieArg> args, GfxValue& result);
bool as3_set_variable(u64 iface, String& path, GfxValue& value);
bool as3_get_variable(u64 iface, String& path, GfxValue& result);

}  // namespace quarn_rt
