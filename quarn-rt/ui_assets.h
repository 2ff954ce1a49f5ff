// The UI movies built into the library. The build compiles each movie from its ActionScript 3
// sources in assets/ and embeds the resulting GFX file (signature "GFX", uncompressed body) here,
// so the movie layer can hand the game's movie player bytes that live as long as the library.
#pragma once
#include "base/span.h"
#include "base/types.h"

namespace quarn_rt {

// The menu movie: the menu panel, and the image layer under it.
base::Span<const base::u8> menu_movie_bytes();
// The speech movie: the pool of speech bubbles and subtitles.
base::Span<const base::u8> speech_movie_bytes();

}  // namespace quarn_rt
