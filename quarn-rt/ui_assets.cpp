#include "quarn-rt/ui_assets.h"

namespace quarn_rt {

// Until the movie build step is wired in, no movie is embedded; creating the menu movie fails on
// the empty file.
base::Span<const base::u8> menu_movie_bytes() { return {}; }

}  // namespace quarn_rt
