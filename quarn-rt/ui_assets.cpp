#include "quarn-rt/ui_assets.h"

namespace quarn_rt {

// Written by the build (tools/movies/build_menu_movie.py, build_speech_movie.py): the GFX file, or nothing when the
// build machine lacks the movie tools; creating the menu movie then fails on the empty file.
extern const base::usize menu_movie_size;
extern const base::u8 menu_movie_data[];
extern const base::usize speech_movie_size;
extern const base::u8 speech_movie_data[];

base::Span<const base::u8> menu_movie_bytes() { return {menu_movie_data, menu_movie_size}; }
base::Span<const base::u8> speech_movie_bytes() { return {speech_movie_data, speech_movie_size}; }

}  // namespace quarn_rt
