// Start-up: once per process, turns the freshly mapped library into a running framework. The
// pieces that read settings are exposed for tests; `start` itself is declared in runtime.h.
#pragma once
#include "base/option.h"
#include "base/str.h"
#include "base/vec.h"
#include "quarn-rt/config.h"
#include "quarn/registry.h"
#include "quarn/state.h"

namespace quarn {

using namespace base;
using quarn_rt::ConfigEntry;

inline constexpr Str FRAMEWORK_BANNER_VERSION = "0.3.11-beta.4";

// What the `[quarn]` section decides beyond the FrameworkSettings.
struct QuarnSection {
    bool enabled = true;
    Option<String> language;
};

// The `[quarn]` keys, the unknown sections and the `[speech]` keys of the
// merged settings, each bad value leaving its default with a warning.
QuarnSection read_quarn_section(CSpan<ConfigEntry> merged, FrameworkSettings& out, Vec<String>& warnings);
void check_sections(CSpan<ConfigEntry> merged, Vec<String>& warnings);
void read_speech_section(CSpan<ConfigEntry> merged, SpeechSettings& out, Vec<String>& warnings);

// The accepted part of `mods\<name>\settings.toml` ([mod...] and [keys] only).
Vec<ConfigEntry> accept_saved_settings(CSpan<ConfigEntry> saved, Vec<String>& warnings);

// `[keys]` bindings replace the actions' defaults; unknown names (one mod only)
// and shared hotkeys are warned about.
void apply_key_bindings(Vec<Action>& actions, CSpan<ConfigEntry> merged, u16 mod_count, Vec<String>& warnings);

// "action `{}` on {}" or "action `{}` (unbound)".
String action_line(const Action& a);

// The mod's name without "quarn-"/"quarn_", its pieces capitalised and joined with spaces.
String display_title(Str name);

// The relative name of the log file chosen by start-up ("none" before).
String log_name();

}  // namespace quarn
