// mods\weapon_models.toml on disk: loading it into the mod's state (the default template written
// when the file does not exist), saving the state back, and the mod's folders.
#pragma once
#include "base/str.h"
#include "base/types.h"
#include "brennik/mappings_file.h"
#include "brennik/mod.h"

namespace brennik {

using namespace base;

// game_dir + "mods\weapon_models.toml".
WString config_path();

// ensure_dir on game_dir + "mods", then on game_dir + "mods\weapon_models"; failures ignored.
void create_mod_dirs();

// How the file's read went.
enum class WeaponModelsSource : u8 {
    Read,        // parsed from the file
    Created,     // the file did not exist: the template was written (or tried), defaults used
    Unreadable,  // the file exists but could not be opened: left as it is, defaults used
};

struct WeaponModelsRead {
    WeaponModelsSource source;
    WeaponModelsFile file;
};

// Reads and parses the file (512 KiB at most). When it cannot be opened, the template is written
// only if the file does not exist; a file that exists but is locked (an editor or a scanner
// holding it) is never replaced. Logs what it created or could not read.
WeaponModelsRead read_weapon_models_file();

// The whole load: read the file, apply the `mod.enabled` override, merge the settings' mappings
// (the file wins), compute every key set, store the list and the switch in the state, bump the
// config generation, empty the skip list and the status tables, and log the "loaded config" line.
void load_weapon_models(ModState& s);

// create_mod_dirs, then the saved text written atomically; logs the outcome. True when written.
bool save_weapon_models(const ModState& s);
bool save_weapon_models(bool enabled, CSpan<Mapping> mappings);

}  // namespace brennik
