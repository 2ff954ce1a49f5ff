#include "brennik/mappings_store.h"

#include "brennik/asset_store.h"
#include "brennik/keys.h"
#include "quarn-rt/files.h"
#include "quarn-rt/log.h"

namespace brennik {

using quarn_rt::log_args;

WString config_path() { return quarn_rt::path_join_wide(quarn_rt::game_dir(), WString(), "mods\\weapon_models.toml"); }

void create_mod_dirs() {
    WString dir = quarn_rt::game_dir();
    quarn_rt::ensure_dir(quarn_rt::path_join_wide(dir, WString(), "mods"));
    quarn_rt::ensure_dir(quarn_rt::path_join_wide(dir, WString(), "mods\\weapon_models"));
}

namespace {

// The file on disk was cut at the read limit or is not UTF-8 text: saving the state would write
// less than it holds. Set by every read.
bool g_keep_file = false;

}  // namespace

WeaponModelsRead read_weapon_models_file() {
    WString path = config_path();
    g_keep_file = false;
    if (Option<quarn_rt::EditedFileRead> r =
            quarn_rt::read_edited_file(path.c_str(), "brennik: mods\\weapon_models.toml", WEAPON_MODELS_READ_LIMIT)) {
        g_keep_file = r->keep;
        return WeaponModelsRead{WeaponModelsSource::Read, parse_weapon_models_bytes(r->bytes.span())};
    }

    // Only a file that is not there gets the template: one that exists but cannot be opened right
    // now keeps the player's mappings for the next load.
    if (quarn_rt::file_attributes(path).found) {
        log_args("brennik: mods\\weapon_models.toml exists but cannot be read; left unchanged");
        return WeaponModelsRead{WeaponModelsSource::Unreadable, WeaponModelsFile{}};
    }
    if (quarn_rt::write_file_atomic(path, DEFAULT_WEAPON_MODELS_TEXT.bytes()))
        log_args("brennik: created default mods\\weapon_models.toml");
    else
        log_args("brennik: could not write mods\\weapon_models.toml");
    return WeaponModelsRead{WeaponModelsSource::Created, WeaponModelsFile{}};
}

void load_weapon_models(ModState& s) {
    WeaponModelsFile f = read_weapon_models_file().file;
    bool enabled = s.enabled_setting ? *s.enabled_setting : f.enabled;
    merge_settings_mappings(f.mappings, s.settings_mappings.span());
    for (Mapping& m : f.mappings) compute_key_set(m.target);

    s.mappings = move(f.mappings);
    s.enabled = enabled;
    s.config_generation += 1;
    s.skip_list.clear();
    s.status_logged.clear();
    s.status.clear();
    log_args("brennik: loaded config (enabled={}, mappings={}, stores_readable={})", enabled, s.mappings.len(),
             enum_asset_stores().len());
}

bool save_weapon_models(bool enabled, CSpan<Mapping> mappings) {
    if (g_keep_file) {
        log_args("brennik: mods\\weapon_models.toml was not read whole; not saved over");
        return false;
    }
    create_mod_dirs();
    String text = weapon_models_text(enabled, mappings);
    bool ok = quarn_rt::write_file_atomic(config_path(), text.bytes());
    log_args("brennik: save weapon_models.toml ({} mappings) -> ok={}", mappings.len, ok);
    return ok;
}

bool save_weapon_models(const ModState& s) { return save_weapon_models(s.enabled, s.mappings.span()); }

}  // namespace brennik
