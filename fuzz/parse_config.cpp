// Fuzz target: the settings parser and the typed readings of every value it accepts.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "base/utf8.h"
#include "quarn-rt/config.h"
#include "tools/native_heap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    native_heap::install();
    // The readers decode settings files as lossy UTF-8 first; the raw bytes go in as well.
    base::String text = base::utf8_lossy(base::Bytes(data, size));
    for (base::Str input : {text.str(), base::Str(reinterpret_cast<const char*>(data), size)}) {
        quarn_rt::ParsedConfig p = quarn_rt::parse_config(input);
        for (const quarn_rt::ConfigEntry& e : p.entries) {
            quarn_rt::parse_bool_setting(e.value);
            quarn_rt::parse_u64(e.value);
            quarn_rt::parse_f32_in_range(e.value, -1e9f, 1e9f);
            auto k = quarn_rt::parse_key_combo(e.value);
            if (k.is_ok()) quarn_rt::combo_text(k.value());
            auto c = quarn_rt::parse_pad_chord(e.value);
            if (c.is_ok()) quarn_rt::pad_chord_join(c.value().mask);
            quarn_rt::parse_pad_button(e.value);
        }
        for (const quarn_rt::ConfigError& e : p.errors) quarn_rt::config_error_text(e);
        quarn_rt::config_section(p.entries, "keys");
        quarn_rt::config_lookup(p.entries, "quarn.enabled");
    }
    return 0;
}
