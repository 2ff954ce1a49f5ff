/*
 * Turns the text of the mapping file into a switch and a list of mappings, and such a list back
 * into text. Reading goes line by line through a Reader: a header closes the table being read and
 * may open the next, keys fill it, and a finished table goes into the list by target. The one-line
 * '|' form has its own parser but ends in the same list with the same clamping. Text that cannot
 * be read is dropped on its own and leaves a default behind, so one bad value does not cost the
 * rest of the file.
 */
#include "brennik/mappings_file.h"

#include "base/float_format.h"
#include "base/float_parse.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "quarn-rt/config.h"

namespace brennik {

using quarn_rt::parse_bool_setting;

// ---------------------------------------------------------------------------------------------
// Value forms

Option<f32> parse_float(Str text) {
    Option<f32> v = parse_f32(trim_white_space(text));
    // NaN is the one value that differs from itself, and infinity minus infinity is NaN, which
    // compares unequal to 0. The two tests together let only finite numbers through, so no caller
    // has to check again.
    if (!v || !(*v == *v) || *v - *v != 0.0f) return None;
    return v;
}

Option<Vec3> parse_float_list(Str text) {
    Vec3 out{};
    usize piece = 0, start = 0;
    // The loop goes one step past the text so that the end closes the last piece just as a comma
    // does. For "1,2,3" the pieces close at 1, 3 and 5, the last being the length.
    for (usize i = 0; i <= text.len; i++) {
        if (i < text.len && text.ptr[i] != ',') continue;
        // A fourth piece is refused before it could be written past the end of out.v, so "1,2,3,4"
        // gives none rather than its first three numbers.
        if (piece == 3) return None;
        Option<f32> v = parse_float(text.sub(start, i - start));
        if (!v) return None;
        out.v[piece++] = *v;
        start = i + 1;
    }
    if (piece != 3) return None;
    return out;
}

Option<Vec3> parse_vec3(Str text) {
    Str t = trim_white_space(text);
    // The length test has to come first: on empty text t.len - 1 would wrap around and read far
    // outside it.
    if (t.len < 2 || t.ptr[0] != '[' || t.ptr[t.len - 1] != ']') return None;
    return parse_float_list(t.sub(1, t.len - 2));
}

// Quotes count only when the same kind stands at both ends. Anything else, a lone quote included,
// comes back trimmed but otherwise as written, so bare words work as values too.
String parse_toml_string(Str text) {
    Str t = trim_white_space(text);
    if (t.len >= 2 && t.ptr[0] == '\'' && t.ptr[t.len - 1] == '\'') return String(t.sub(1, t.len - 2));
    if (!(t.len >= 2 && t.ptr[0] == '"' && t.ptr[t.len - 1] == '"')) return String(t);
    Str in = t.sub(1, t.len - 2);
    String out;
    for (usize i = 0; i < in.len; i++) {
        char c = in.ptr[i];
        if (c != '\\' || i + 1 == in.len) {  // a backslash right before the closing quote stays
            out.push(c);
            continue;
        }
        char n = in.ptr[i + 1];
        switch (n) {
        case '"': out.push('"'); break;
        case '\\': out.push('\\'); break;
        case 'n': out.push('\n'); break;
        case 't': out.push('\t'); break;
        // An unknown escape keeps its backslash, so "guns\pistol.glb" comes through whole. The
        // letters n and t after a backslash are taken as escapes even inside a path; single quotes
        // avoid that.
        default: out.push('\\').push(n); break;
        }
        // Steps over the escaped character so that it is not read a second time. In \\n the first
        // two characters give one backslash, and the n is then plain text.
        i++;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Mapping lines

Option<Mapping> parse_mapping_line(Str text) {
    Str fields[9];
    usize count = 0, start = 0;
    // The end of the text closes the last field, as in parse_float_list. Scanning stops after the
    // ninth field, so a label ends at the next '|' and what follows it is ignored.
    for (usize i = 0; i <= text.len && count < 9; i++) {
        if (i < text.len && text.ptr[i] != '|') continue;
        fields[count++] = text.sub(start, i - start);
        start = i + 1;
    }
    if (count < 2) return None;

    Option<Target> target = parse_target(fields[0]);
    if (!target) return None;
    Str glb = trim_white_space(fields[1]);
    if (glb.is_empty()) return None;

    Mapping m;
    m.target = target.take();
    m.glb = String(glb);
    // Three numbers are tried first, then a single one for all axes: "2" is only one piece, fails
    // as a list and becomes 2, 2, 2. A field that fits neither form leaves the default scale in
    // place.
    if (count > 2) {
        if (Option<Vec3> s = parse_float_list(fields[2])) {
            for (int i = 0; i < 3; i++) m.transform.scale[i] = s->v[i];
        } else if (Option<f32> one = parse_float(fields[2])) {
            for (int i = 0; i < 3; i++) m.transform.scale[i] = *one;
        }
    }
    if (count > 3)
        if (Option<Vec3> o = parse_float_list(fields[3]))
            for (int i = 0; i < 3; i++) m.transform.offset[i] = o->v[i];
    if (count > 4)
        if (Option<Vec3> r = parse_float_list(fields[4]))
            for (int i = 0; i < 3; i++) m.transform.rotation[i] = r->v[i];
    // Both transform flags fall back to off when the field is missing or unreadable, while the
    // enabled field falls back to on, so a short line such as target|glb gives a working mapping.
    m.transform.flip_winding = count > 5 && parse_bool_setting(fields[5]).value_or(false);
    m.transform.auto_align = count > 6 && parse_bool_setting(fields[6]).value_or(false);
    m.enabled = !(count > 7) || parse_bool_setting(fields[7]).value_or(true);
    if (count > 8) m.label = String(trim_white_space(fields[8]));
    // Clamping comes after all the fields are in, so every number taken from the text passes
    // through it.
    clamp_transform(m.transform);
    return m;
}

// ---------------------------------------------------------------------------------------------
// The reader

namespace {

// One [[replace]] (or [replace.<target>]) table while it is being read.
struct OpenEntry {
    // May be set by the header, by a key, or by both, in which case the key wins. An entry still
    // without one when its table ends is dropped.
    Option<Target> target;
    String glb;
    String label;
    Transform transform;
    // Stays unset until a readable value is seen; finish_entry then takes a missing one as on.
    Option<bool> enabled;
};

// State kept between lines. At most one entry is open at a time, and while it is open it takes
// every key; section matters only when there is none.
struct Reader {
    WeaponModelsFile file;
    MappingIndex index;  // file.mappings by target, so each entry finds its match at once
    Option<OpenEntry> entry;
    bool section = true;  // top-level keys count: before any table, and in [mod] or [general]

    // Runs before each table header and once after the last line. The entry is taken out first, so
    // keys below a table that opens no entry of its own cannot land in the previous one. An entry
    // without a target or with a blank glb leaves no trace in the list.
    void finish_entry() {
        if (!entry) return;
        OpenEntry e = entry.take();
        if (!e.target || trim_white_space(e.glb).is_empty()) return;
        Mapping m;
        m.target = e.target.take();
        m.glb = move(e.glb);
        m.label = move(e.label);
        m.transform = e.transform;
        clamp_transform(m.transform);
        m.enabled = e.enabled.value_or(true);
        upsert_mapping(file.mappings, move(m), index);
    }

    // Starts from a fresh entry, so no value of the table before carries over. The target may be
    // none here; a key in the table then has to supply it.
    void open_entry(Option<Target> target) {
        entry.emplace();
        entry->target = move(target);
    }

    // Needs an open entry and a key already in lower case; line() sees to both. For targets,
    // numbers and flags an unreadable value changes nothing, so an earlier good one stays, while
    // glb and label take whatever text is given.
    void entry_key(Str key, Str value) {
        OpenEntry& e = *entry;
        auto is = [&](const char* a, const char* b = nullptr, const char* c = nullptr) {
            return key == Str(a) || (b && key == Str(b)) || (c && key == Str(c));
        };
        if (is("hash", "model", "target")) {
            // Assigned only on success, so a bad hash under [replace.w_at_pi_supp] keeps the
            // target from the header.
            if (Option<Target> t = parse_target(parse_toml_string(value))) e.target = t.take();
        } else if (is("glb", "file", "mesh")) {
            e.glb = parse_toml_string(value);
        } else if (is("label", "name")) {
            e.label = parse_toml_string(value);
        } else if (is("scale")) {
            if (Option<Vec3> v = parse_vec3(value)) {
                for (int i = 0; i < 3; i++) e.transform.scale[i] = v->v[i];
            } else if (Option<f32> f = parse_float(value)) {
                for (int i = 0; i < 3; i++) e.transform.scale[i] = *f;
            }
        } else if (is("offset", "pos", "position")) {
            if (Option<Vec3> v = parse_vec3(value))
                for (int i = 0; i < 3; i++) e.transform.offset[i] = v->v[i];
        } else if (is("rotation", "rot")) {
            if (Option<Vec3> v = parse_vec3(value))
                for (int i = 0; i < 3; i++) e.transform.rotation[i] = v->v[i];
        } else if (is("flip_winding", "flip")) {
            if (Option<bool> b = parse_bool_setting(value)) e.transform.flip_winding = *b;
        } else if (is("auto_align", "align")) {
            if (Option<bool> b = parse_bool_setting(value)) e.transform.auto_align = *b;
        } else if (is("enabled")) {
            if (Option<bool> b = parse_bool_setting(value)) e.enabled = *b;
        }
    }

    void top_level_key(Str key, Str value) {
        if (key == Str("enabled")) {
            if (Option<bool> b = parse_bool_setting(value)) file.enabled = *b;
        } else if (key.starts_with("mapping_")) {
            if (Option<Mapping> m = parse_mapping_line(parse_toml_string(value))) upsert_mapping(file.mappings, m.take(), index);
        }
    }

    void header(Str t) {
        finish_entry();
        // The shortest prefix below, "replace.", has 8 characters, so a shorter name can only be
        // one of the plain sections. This also means a section name of 8 or more characters would
        // not be recognised here.
        if (t.len < 8) {
            section = t.eq_ignore_ascii_case("mod") || t.eq_ignore_ascii_case("general");
            return;
        }
        static const char* const kPrefixes[] = {"replace.", "mappings.", "weapons."};
        for (const char* p : kPrefixes) {
            if (t.starts_with(p)) {
                // The rest of the header may be quoted, which allows targets holding characters
                // such as ']' or spaces. If it gives no target, the entry is opened all the same
                // and waits for a key.
                open_entry(parse_target(parse_toml_string(t.sub(cstr_len(p)))));
                section = false;
                return;
            }
        }
        // A table of some other name: with no entry open and section off, its keys are skipped
        // until a header changes that.
        section = false;
    }

    void array_header(Str name) {
        finish_entry();
        String n = to_ascii_lower(trim_white_space(name));
        static const char* const kNames[] = {"replace", "mapping", "mappings", "weapon", "weapons"};
        for (const char* k : kNames) {
            if (n == k) {
                // An array table names no target, so the entry depends on its hash, model or
                // target key.
                open_entry(None);
                return;
            }
        }
    }

    void line(Str raw) {
        Str l = trim_white_space(cut_comment(raw));
        if (l.is_empty()) return;
        // Has to be tested before the single bracket, since "[[replace]]" also begins with '[' and
        // ends with ']'.
        if (l.starts_with("[[") && l.len >= 4 && l.ends_with("]]")) {
            array_header(l.sub(2, l.len - 4));
            return;
        }
        if (l.ptr[0] == '[' && l.len >= 2 && l.ptr[l.len - 1] == ']') {
            header(trim_white_space(l.sub(1, l.len - 2)));
            return;
        }
        // The first '=' divides the line, so a value may hold further ones. Comments are already
        // cut at this point.
        isize eq = l.find('=');
        if (eq < 0) return;
        String key = to_ascii_lower(trim_white_space(l.sub(0, usize(eq))));
        Str value = trim_white_space(l.sub(usize(eq) + 1));
        // The open entry comes first. That is why "enabled" under [[replace]] switches one
        // mapping, and the same key above all tables switches the whole mod.
        if (entry) entry_key(key, value);
        else if (section) top_level_key(key, value);
    }

    // The line up to its first '#' outside quotes.
    static Str cut_comment(Str l) {
        // At most one of the two is set, because a quote of one kind is plain text inside the
        // other. In glb = "a#1.glb" # note only the second '#' starts a comment.
        bool dq = false, sq = false;
        for (usize i = 0; i < l.len; i++) {
            char c = l.ptr[i];
            // Skips the escaped character, so \" does not end the string. Single-quoted text has
            // no escapes, which agrees with parse_toml_string.
            if (dq && c == '\\') { i++; continue; }
            if (c == '"' && !sq) dq = !dq;
            else if (c == '\'' && !dq) sq = !sq;
            else if (c == '#' && !dq && !sq) return l.sub(0, i);
        }
        return l;
    }
};

}  // namespace

WeaponModelsFile parse_weapon_models(Str text) {
    // A byte-order mark, as editors on Windows like to write, is no part of the first line.
    if (text.starts_with("\xEF\xBB\xBF")) text = text.sub(3);
    Reader r;
    usize start = 0;
    // The way out is the break on the last line, the one without a line feed. Text ending in a
    // line feed gives one more, empty line, which line() ignores.
    while (start <= text.len) {
        isize nl = text.find('\n', start);
        usize end = nl < 0 ? text.len : usize(nl);
        Str l = text.sub(start, end - start);
        if (nl >= 0 && l.len > 0 && l.ptr[l.len - 1] == '\r') l = l.sub(0, l.len - 1);
        r.line(l);
        if (nl < 0) break;
        start = end + 1;
    }
    // No header follows the last table, so it has to be closed here or its mapping would be lost.
    r.finish_entry();
    return move(r.file);
}

WeaponModelsFile parse_weapon_models_bytes(Bytes bytes) {
    String text = utf8_lossy(bytes);
    return parse_weapon_models(text);
}

// The list grows during the loop and is searched anew for each setting. Of two settings with the
// same canonical target the first therefore stays and the second counts as served, the reverse of
// the file, where the later entry wins.
void merge_settings_mappings(Vec<Mapping>& list, CSpan<Mapping> settings_mappings) {
    for (const Mapping& s : settings_mappings) {
        String k = target_canonical_text(s.target);
        u64 h = primary_hash(s.target);
        bool served = false;
        for (const Mapping& m : list) {
            if (target_canonical_text(m.target) == k || target_matches(m.target, h, None)) {
                served = true;
                break;
            }
        }
        if (!served) upsert_mapping(list, s);
    }
}

// ---------------------------------------------------------------------------------------------
// The default file and the writer

static constexpr char kDefaultText[] =
    "# Brennik \xE2\x80\x94"
    " weapon_models.toml\n"
    "# Place your custom .glb files in: <game>\\mods\\weapon_models\\\n"
    "#\n"
    "# In-game menu hotkey: F7 (rebindable via [keys] menu = \"...\" in quarn.toml or Key Bindings)\n"
    "# Tip: Press F7 -> \"Dump Equipped Weapon Hashes\" to write equipped_weapon_hashes.txt\n"
    "#      with every active gun & attachment hex hash + exact Blender bounds in meters!\n"
    "\n"
    "enabled = true\n"
    "\n"
    "# Example 1: Replace a gun part by exact hex hash (receiver, barrel, clip, scope, suppressor, grip, flashlight)\n"
    "# [[replace]]\n"
    "# hash = \"0x12345678\"\n"
    "# glb = \"my_suppressor.glb\"\n"
    "# scale = [1.0, 1.0, 1.0]        # or a single float like scale = 1.0\n"
    "# offset = [0.0, 0.0, 0.0]       # meters [X, Y, Z]\n"
    "# rotation = [0.0, 0.0, 0.0]     # degrees [X, Y, Z]\n"
    "# flip_winding = false\n"
    "# auto_align = false\n"
    "# enabled = true\n"
    "#\n"
    "# Example 2: Replace by model name (automatically hashed via GTA JOAAT32 lowercase)\n"
    "# [[replace]]\n"
    "# model = \"w_at_pi_supp\"\n"
    "# glb = \"custom_silencer.glb\"\n"
    "# scale = 1.0\n"
    "# offset = [0.0, 0.0, 0.0]\n"
    "# rotation = [0.0, 0.0, 0.0]\n"
    "# flip_winding = false\n"
    "# enabled = true\n";

// The size leaves out the literal's closing zero byte, which must not end up in the written file.
// Being constinit, the text is ready before any dynamic initialiser runs.
constinit const Str DEFAULT_WEAPON_MODELS_TEXT(kDefaultText, sizeof kDefaultText - 1);

// The reader works by lines, so a line feed has to be escaped or it would cut the value in two.
// Tabs are written as they are, and parse_toml_string copies them back unchanged.
String escape_toml_string(Str text) {
    String out;
    for (char c : text) {
        switch (c) {
        case '\n': out.append("\\n"); break;
        case '\r': break;
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        default: out.push(c); break;
        }
    }
    return out;
}

String format_float(f32 v) {
    if (v == 0.0f) return String("0.0");  // -0 too
    String s = shortest_text(v);
    if (!s.str().contains(".")) s.append(".0");
    return s;
}

// The array reference makes the compiler insist on exactly three numbers, the count parse_vec3
// demands when reading them back.
static void append_vec(String& out, const char* key, const f32 (&v)[3]) {
    fmt_append(out, "{} = [{}, {}, {}]\n", key, format_float(v[0]), format_float(v[1]), format_float(v[2]));
}

// Builds the whole file anew from its arguments, so comments and unknown keys in an older file are
// not carried over. Mappings that are switched off are written as well.
String weapon_models_text(bool enabled, CSpan<Mapping> mappings) {
    String out;
    out.append("# Brennik \xE2\x80\x94 weapon_models.toml\n");
    out.append("# Place custom .glb models in: <game>\\mods\\weapon_models\\\n");
    out.append("\n");
    // Has to come before the first table: below a [[replace]] header the reader would take it as
    // that entry's own key.
    fmt_append(out, "enabled = {}\n", enabled);
    for (const Mapping& m : mappings) {
        out.append("\n[[replace]]\n");
        switch (m.target.kind) {
        // The digit count follows the kind: the value 0x1234 is written as 0x00001234 for Hash32
        // and with 16 digits for Hash64.
        case TargetKind::Hash32: fmt_append(out, "hash = \"0x{:08X}\"\n", u32(m.target.value)); break;
        case TargetKind::Hash64: fmt_append(out, "hash = \"0x{:016X}\"\n", m.target.value); break;
        case TargetKind::Name: fmt_append(out, "model = \"{}\"\n", escape_toml_string(m.target.name)); break;
        }
        fmt_append(out, "glb = \"{}\"\n", escape_toml_string(m.glb));
        if (!m.label.is_empty()) fmt_append(out, "label = \"{}\"\n", escape_toml_string(m.label));
        append_vec(out, "scale", m.transform.scale);
        append_vec(out, "offset", m.transform.offset);
        append_vec(out, "rotation", m.transform.rotation);
        fmt_append(out, "flip_winding = {}\n", m.transform.flip_winding);
        if (m.transform.auto_align) out.append("auto_align = true\n");
        fmt_append(out, "enabled = {}\n", m.enabled);
    }
    return out;
}

}  // namespace brennik
