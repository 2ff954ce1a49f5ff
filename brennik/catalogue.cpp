// The model catalogue and the conversion cache: the listing rules, where a name may be found, and
// the one conversion per file version (read, textures, game textures, cache entry).
#include "brennik/catalogue.h"

#include "base/utf8.h"
#include "base/fmt.h"
#include "base/sort.h"
#include "brennik/mappings.h"
#include "quarn-rt/log.h"
#include "quarn/glb/glb.h"
#include "quarn/textures.h"

namespace brennik {

namespace {

// Where a relative name is looked for, in this order.
constexpr Str RELATIVE_PREFIXES[] = {"mods\\weapon_models\\", "mods\\models\\", "weapon_models\\", ""};

// Compares bytes as unsigned values after ASCII folding, so UTF-8 bytes of 0x80 and above sort
// after ASCII letters. When one name is a prefix of the other, the shorter comes first. Names that
// differ only in ASCII case are equal here: neither is less than the other.
bool lower_less(const String& a, const String& b) {
    usize n = min(a.len(), b.len());
    for (usize i = 0; i < n; i++) {
        u8 ca = u8(ascii_lower(a[i])), cb = u8(ascii_lower(b[i]));
        if (ca != cb) return ca < cb;
    }
    return a.len() < b.len();
}

// The length test comes first because `name.len - 4` would wrap for a shorter name. A name of just
// ".glb" passes.
bool is_glb_name(Str name) {
    if (name.len <= 3) return false;
    return name.sub(name.len - 4).eq_ignore_ascii_case(".glb");
}

String with_backslashes(Str s) {
    String out(s);
    for (usize i = 0; i < out.len(); i++) {
        if (out[i] == '/') out[i] = '\\';
    }
    return out;
}

// "{}_{}" of the prefix and the next texture number, which then goes up by one.
String texture_name(Str prefix, u32& next) {
    String name = format("{}_{}", prefix, next);
    next++;
    return name;
}

// The number is used up even when creation fails, so a later attempt never reuses a name. A
// failure gives none and is logged only when `failure_line` is not empty; the caller carries on
// without that texture.
Option<ModelTexture> make_texture(const TextureMaker& maker, Str prefix, u32& next, const RgbaImage& image,
                                  bool srgb, Str failure_line) {
    String name = texture_name(prefix, next);
    Vec<u8> encoded;
    Bytes pixels = image.pixels.span();
    if (srgb) {
        // `pixels` becomes a view into `encoded`, which is why that buffer is declared outside the
        // branch: it has to outlive the create call. The source image stays unchanged.
        encoded = quarn::srgb_encode_rgba(pixels);
        pixels = encoded.span();
    }
    Result<ModelTexture, quarn::Error> r = maker.create(maker.ctx, name, image.width, image.height, pixels);
    if (r.is_err()) {
        if (!failure_line.is_empty()) quarn_rt::log_args(failure_line, r.error());
        return None;
    }
    return r.value();
}

}  // namespace

// The comparison is exact, so the key must already be lower-cased, as model_cache_key does. The
// pointer leads into `entries_` and must not be kept across a put or clear.
const CachedModel* ConversionCache::find(Str key) const {
    for (const CachedModel& e : entries_) {
        if (e.key.str().eq(key)) return &e;
    }
    return nullptr;
}

// A linear walk that ends at an equal key, at the first greater key or at the end. With "a" and
// "c" stored, "b" stops at index 1 and moves "c" to index 2. Since the entries are sorted and
// their keys lower-cased, an equal key cannot lie beyond the stopping point.
void ConversionCache::put(CachedModel entry) {
    usize at = 0;
    for (; at < entries_.len(); at++) {
        if (entries_[at].key.str().eq(entry.key)) {
            entries_[at] = move(entry);
            return;
        }
        if (lower_less(entry.key, entries_[at].key)) break;
    }
    entries_.insert(at, move(entry));
}

// Duplicates are dropped before sorting, so folder order decides which spelling survives:
// "Pistol.glb" in the first folder hides "pistol.GLB" in the second.
Vec<String> catalogue_from_listings(CSpan<Vec<DirEntry>> folders) {
    Vec<String> out;
    for (const Vec<DirEntry>& folder : folders) {
        for (const DirEntry& e : folder) {
            if (e.directory || !is_glb_name(e.name)) continue;
            bool clash = false;
            for (const String& have : out) {
                if (have.str().eq_ignore_ascii_case(e.name)) { clash = true; break; }
            }
            if (!clash) out.push(e.name);
        }
    }
    stable_sort(out.span(), lower_less);
    return out;
}

usize scan_glb_files(const ModelFiles& files, Vec<String>& glb_files) {
    Vec<Vec<DirEntry>> listings;
    // This folder order matches the first two entries of RELATIVE_PREFIXES, so a listed name is
    // looked up first in the folder whose entry won. Keep the two in step.
    for (Str folder : MODEL_FOLDERS) listings.push(files.list_folder(folder));
    glb_files = catalogue_from_listings(listings.span());
    quarn_rt::log_args("brennik: scanned weapon_models/ -> {} .glb file(s)", glb_files.len());
    return glb_files.len();
}

String model_cache_key(Str name) { return to_ascii_lower(trim_white_space(name)); }

Vec<PathCandidate> model_path_candidates(Str trimmed) {
    Vec<PathCandidate> out;
    if (trimmed.is_empty()) return out;
    String n = with_backslashes(trimmed);
    // The length is checked before characters 1 and 2 are read; the drive letter itself is not
    // examined. The relative candidates follow even for such a name, so "C:/m/a.glb" gives five
    // candidates and "a.glb" gives four.
    if (trimmed.len >= 3 && trimmed.ptr[1] == ':' && (trimmed.ptr[2] == '\\' || trimmed.ptr[2] == '/')) {
        out.push(PathCandidate{n, true});
    }
    for (Str prefix : RELATIVE_PREFIXES) {
        String p(prefix);
        p.append(n);
        out.push(PathCandidate{move(p), false});
    }
    return out;
}

// Ready returns the key to pass to the cache's find. An existing file that cannot be read is
// reported as Missing, the same as one that is not found.
ModelLoad load_converted_model(const ModelFiles& files, const TextureMaker& textures, ConversionCache& cache,
                               u32& next_texture_number, Str name) {
    Str trimmed = trim_white_space(name);
    if (trimmed.is_empty()) return ModelLoad{ModelLoadKind::Missing, String(name)};
    String key = to_ascii_lower(trimmed);

    Option<PathCandidate> found;
    for (PathCandidate& c : model_path_candidates(trimmed)) {
        if (files.exists(c.path, c.absolute)) { found = move(c); break; }
    }
    if (!found) return ModelLoad{ModelLoadKind::Missing, String(name)};

    // The stamp is taken before the read. If the file changes in between, the entry carries the
    // older stamp and the next load converts it again.
    FileStamp stamp = files.stamp(found->path, found->absolute);
    if (const CachedModel* hit = cache.find(key)) {
        if (hit->stamp == stamp) return ModelLoad{ModelLoadKind::Ready, move(key)};
    }

    Option<Vec<u8>> bytes = files.read(found->path, found->absolute, GLB_READ_LIMIT);
    if (!bytes) return ModelLoad{ModelLoadKind::Missing, String(name)};
    Result<quarn::GlbModel, quarn::GlbError> read = quarn::read_glb(bytes->span());
    // Releases the file's bytes, up to 64 MiB, before the textures are built. Nothing below may
    // point into them.
    bytes.reset();
    if (read.is_err()) {
        Str message = quarn::glb_error_text(read.error());
        // Returning here leaves an earlier entry of the same key in the cache, because put is
        // reached only after a successful parse.
        quarn_rt::log_args("brennik: failed to parse '{}': {}", name, message);
        return ModelLoad{ModelLoadKind::ParseFailed, String(message)};
    }

    CachedModel entry;
    entry.key = key;
    entry.stamp = stamp;
    entry.converted = build_model_textures(read.release_value());
    const ModelTextures& t = entry.converted;
    // A texture that cannot be created does not fail the load. The entry is cached without it, and
    // creation is not tried again until the stamp changes or the cache is cleared.
    if (t.diffuse) {
        entry.diffuse = make_texture(textures, "brnk_d", next_texture_number, *t.diffuse, false,
                                     "brennik: create diffuse texture failed: {}");
    }
    if (t.normal) {
        entry.normal = make_texture(textures, "brnk_n", next_texture_number, *t.normal, true,
                                    "brennik: create normal texture failed: {}");
    }
    // Sixteen pixels of 4 bytes give the 64 bytes that a 4 x 4 image needs. This texture is made
    // for each conversion, whether or not the model has a normal map, and its failure is not
    // logged.
    RgbaImage flat;
    flat.width = flat.height = 4;
    for (int i = 0; i < 16; i++) flat.pixels.extend(CSpan<u8>(FLAT_NORMAL_PIXEL, 4));
    entry.flat = make_texture(textures, "brnk_f", next_texture_number, flat, true, "");

    quarn_rt::log_args("brennik: cached '{}' ({} verts, {} tris, {} mat(s), {} decoded tex, diffuse={}, normal={})",
                       name, t.model.positions.len(), t.model.indices.len() / 3, t.material_count,
                       t.decoded_texture_count, entry.diffuse.is_some(), entry.normal.is_some());
    // Moves the entry away, so the log call above, which reads it and `t`, has to come first.
    cache.put(move(entry));
    return ModelLoad{ModelLoadKind::Ready, move(key)};
}

}  // namespace brennik
