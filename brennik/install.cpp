/*
 * Puts a converted model into the buffers a drawable already owns and can put the old contents
 * back. An install removes the mod's earlier replacement from the drawable, scans and ranks its
 * geometries, packs triangles into them, patches memory and notes the changes in a PatchSet. The
 * installed list is the state that installs and restores share: an install looks there for the
 * game's own bytes when another replacement already covers the memory, and a restore leaves alone
 * what a staying replacement also holds. Restores compare memory with the recorded values before
 * writing.
 */
#include "brennik/install.h"

#include "base/fmt.h"
#include "base/mem.h"
#include "brennik/catalogue.h"
#include "brennik/game_mem.h"
#include "brennik/mesh_pack.h"
#include "brennik/mod.h"
#include "brennik/pack_input.h"
#include "quarn-rt/game/textures.h"
#include "quarn-rt/game_write.h"
#include "quarn-rt/log.h"
#include "quarn/glb/model.h"
#include "quarn/textures.h"
#include "quarn-rt/game/drawables.h"

namespace brennik {

using namespace quarn_rt::game;

using quarn_rt::log_args;

using quarn_rt::game_write;
using quarn_rt::game_write_value;

namespace {

// An unreadable address gives false, just like a different value, so callers treat memory that has
// gone away as changed.
bool u64_equals(u64 address, u64 want) {
    Option<u64> v = read_u64(address);
    return v && *v == want;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Liveness

bool install_alive(const InstallRecord& r) {
    // Walks the pointers the install recorded: geometry to vertex buffer to data and declaration,
    // then geometry to index buffer to store to data. If one link differs, the recorded addresses
    // may belong to something else by now, and writing saved bytes there would damage it.
    if (!u64_equals(r.geometry + GEOMETRY_VERTEX_BUFFER, r.vertex_buffer)) return false;
    if (!u64_equals(r.vertex_buffer + VERTEX_BUFFER_DATA, r.vertex_data)) return false;
    if (!u64_equals(r.vertex_buffer + VERTEX_BUFFER_DECLARATION, r.declaration)) return false;
    if (!u64_equals(r.geometry + GEOMETRY_INDEX_BUFFER, r.index_buffer)) return false;
    if (!u64_equals(r.index_buffer + INDEX_BUFFER_STORE, r.index_store)) return false;
    if (!u64_equals(r.index_store + INDEX_STORE_DATA, r.index_data)) return false;
    // patch_geometry writes this descriptor last, so a record whose patch has not finished does
    // not normally match yet.
    if (!u64_equals(r.index_buffer + INDEX_BUFFER_DESCRIPTOR, r.written_descriptor)) return false;
    u8 head[FINGERPRINT_BYTES];
    if (!read_bytes(r.vertex_data, head, FINGERPRINT_BYTES)) return false;
    // The addresses can all match although the buffer has been filled anew; comparing its first
    // bytes with the packed data notices that.
    if (!mem_eq(head, r.fingerprint, FINGERPRINT_BYTES)) return false;
    // These are the ranges write_back will overwrite, so they must be readable over the full
    // length of the saved copies.
    return is_readable(r.vertex_data, r.saved_vertex_bytes.len()) &&
           is_readable(r.index_data, r.saved_index_bytes.len()) && is_readable(r.declaration, DECLARATION_SIZE) &&
           is_readable(r.index_buffer + INDEX_BUFFER_DESCRIPTOR, 8);
}

// One dead record is enough to fail the whole patch, and a patch without records is not intact
// either. Hidden geometries, detail slots and shader indices are not looked at.
bool install_intact(const PatchSet& p) {
    if (p.restored || p.records.is_empty()) return false;
    for (const InstallRecord& r : p.records)
        if (!install_alive(r)) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Shader indices

namespace {

// The address of the geometry's u16 shader index: model list -> model -> its index array.
Option<u64> shader_index_slot(u64 drawable, u64 model_index, u64 geometry_index, u64* model_out = nullptr) {
    // The path is walked anew on every call, so the result follows the model list as it is now.
    // Entries are two bytes wide: geometry 3 has its index 6 bytes into the array. A broken link
    // or a model index past the list gives None.
    if (!plausible_ptr(drawable)) return None;
    Option<u64> list = read_ptr(drawable + DRAWABLE_MODEL_LIST);
    if (!list) return None;
    Vec<u64> models = read_model_list(*list);
    if (model_index >= models.len()) return None;
    Option<u64> indices = read_ptr(models[model_index] + MODEL_SHADER_INDICES);
    if (!indices) return None;
    if (model_out) *model_out = models[model_index];
    return add_addr(*indices, 2 * geometry_index);
}

}  // namespace

Option<u16> geometry_shader_index(u64 drawable, u64 model_index, u64 geometry_index) {
    Option<u64> slot = shader_index_slot(drawable, model_index, geometry_index);
    if (!slot) return None;
    return read_u16(*slot);
}

Option<u16> set_geometry_shader_index(u64 drawable, u64 model_index, u64 geometry_index, u16 value) {
    Option<u64> slot = shader_index_slot(drawable, model_index, geometry_index);
    if (!slot) return None;
    // The old value is read before the write and handed back, which lets the caller record it.
    // None means that the read or the write failed.
    Option<u16> old = read_u16(*slot);
    if (!old || !game_write_value<u16>(*slot, value)) return None;
    return old;
}

bool geometry_has_diffuse_sampler(u64 drawable, u64 model_index, u64 geometry_index) {
    // A failed read counts as having no sampler.
    Option<u16> index = geometry_shader_index(drawable, model_index, geometry_index);
    if (!index) return false;
    Option<ShaderRef> shader = drawable_shader(drawable, *index);
    return shader && shader_param_lookup(shader->shader, quarn_rt::game::DIFFUSE_TEXTURE_HASH).is_some();
}

Option<u16> pick_shader_by_param_count(u64 drawable) {
    if (!plausible_ptr(drawable)) return None;
    Option<u64> group = read_ptr(drawable + DRAWABLE_SHADER_GROUP);
    if (!group) return None;
    // Shaders are ranked by the pair (class, value), smallest first. With 7, 4 and 3 parameters
    // the pairs are (1, 7), (0, 1) and (0, 0), so the third shader wins.
    Option<u16> count = read_u16(*group + GROUP_SHADER_COUNT);
    if (!count) return None;
    // Key (class, value): parameter counts 2..5 by their distance from 3, then 6 and more by
    // count, then 0 and 1.
    Option<u16> best;
    u64 best_class = 0, best_value = 0;
    for (u32 i = 0; i < *count; i++) {
        // A shader without a diffuse parameter does not compete, so the result is None when no
        // shader has one.
        if (!shader_diffuse_param(drawable, i)) continue;
        u64 c = shader_param_list(drawable, i).len();
        u64 cls, value;
        if (c >= 2 && c <= 5) cls = 0, value = c >= 3 ? c - 3 : 3 - c;
        else if (c >= 6) cls = 1, value = c;
        else cls = 2, value = c;
        // Both comparisons are strict, so the earlier shader wins a tie: 4 and 2 parameters both
        // score (0, 1).
        if (!best || cls < best_class || (cls == best_class && value < best_value)) {
            best = u16(i);
            best_class = cls;
            best_value = value;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------------------------
// Restore

namespace {

bool flush_has(CSpan<FlushEntry> list, u64 buffer) {
    for (const FlushEntry& e : list)
        if (e.buffer == buffer) return true;
    return false;
}

void flush_add(Vec<FlushEntry>& list, u64 buffer, Str tag) {
    // Geometries can share a buffer; it is listed once, under the tag it was first added with.
    if (plausible_ptr(buffer) && !flush_has(list, buffer)) list.push(FlushEntry{buffer, tag});
}

void write_back(const InstallRecord& r) {
    // Writes to the recorded addresses without checking them again, so the caller must have had
    // install_alive accept the record first. The saved count word goes back whole, low bits
    // included.
    game_write(r.vertex_data, r.saved_vertex_bytes.data(), r.saved_vertex_bytes.len());
    game_write(r.index_data, r.saved_index_bytes.data(), r.saved_index_bytes.len());
    game_write(r.declaration, r.saved_offsets, sizeof(r.saved_offsets));
    game_write_value<u32>(r.declaration + DECLARATION_COUNT_WORD, r.saved_count_word);
    game_write_value<u64>(r.index_buffer + INDEX_BUFFER_DESCRIPTOR, r.saved_descriptor);
}

// Whether a change is also held by another replacement that stays installed: it then belongs to
// that one and is not undone here.
bool hidden_claimed(const Vec<InstalledReplacement>* others, const HiddenGeometry& h) {
    // Without a list nothing is claimed. Patches already restored hold nothing and are passed
    // over. The index buffer is the key because the descriptor being changed lives there,
    // whichever geometry led to it.
    if (!others) return false;
    for (const InstalledReplacement& o : *others) {
        if (o.patch.restored) continue;
        for (const HiddenGeometry& x : o.patch.hidden_geometries)
            if (x.index_buffer == h.index_buffer) return true;
    }
    return false;
}

bool record_claimed(const Vec<InstalledReplacement>* others, const InstallRecord& r) {
    // Either match is enough: two geometries may use the same vertex data, and writing the game's
    // bytes back would wipe the mesh the staying replacement shows through it.
    if (!others) return false;
    for (const InstalledReplacement& o : *others) {
        if (o.patch.restored) continue;
        for (const InstallRecord& x : o.patch.records)
            if (x.geometry == r.geometry || x.vertex_data == r.vertex_data) return true;
    }
    return false;
}

bool shader_change_claimed(const Vec<InstalledReplacement>* others, const ShaderIndexChange& c) {
    // Compared by model address and not by drawable, because the index array belongs to the model
    // and two drawables may reach the same one.
    if (!others) return false;
    for (const InstalledReplacement& o : *others) {
        if (o.patch.restored) continue;
        for (const ShaderIndexChange& x : o.patch.shader_changes)
            if (x.model == c.model && x.geometry_index == c.geometry_index) return true;
    }
    return false;
}

RestoreCounts restore_patch(PatchSet& p, const Vec<InstalledReplacement>* others) {
    RestoreCounts n{};
    if (p.restored) return n;
    // Set before anything is undone. A second call then returns zero counts, and since the claim
    // checks pass over restored patches, this patch could not claim its own changes even if it
    // were in the list.
    p.restored = true;

    // Which records are still the mod's is decided before anything is written back. A geometry
    // another replacement that stays has patched too is left to that one (it saved the same
    // game bytes).
    Vec<bool> alive, take;
    // Decided for all records up front because records can share memory: writing one back changes
    // the fingerprint or descriptor another is checked by, which would then look dead.
    for (const InstallRecord& r : p.records) {
        alive.push(install_alive(r));
        take.push(alive.last() && !record_claimed(others, r));
    }
    Vec<FlushEntry> flush = build_flush_list_of(p.records.span(), take.span());
    for (usize i = 0; i < p.records.len(); i++) {
        if (!alive[i]) {
            // The memory no longer matches the record, so it is left untouched.
            n.records_gone++;
            continue;
        }
        // Alive but claimed by a staying replacement: counted neither as restored nor as gone.
        if (!take[i]) continue;
        write_back(p.records[i]);
        n.records_restored++;
    }

    // The drawable's own changes, each only while it still holds what the install wrote. A
    // descriptor and a slot are proven by 8-byte values (the index buffer the geometry still
    // names, the model list pointer the install stored); a 2-byte shader index is written back
    // only while the drawable is still a drawable.
    for (const HiddenGeometry& h : p.hidden_geometries) {
        if (!u64_equals(h.geometry + GEOMETRY_INDEX_BUFFER, h.index_buffer)) continue;
        // Hiding clears the cluster bits and keeps the rest, so the saved value with those bits
        // cleared is what must still be in place.
        if (!u64_equals(h.index_buffer + INDEX_BUFFER_DESCRIPTOR, h.saved_descriptor & ~DESCRIPTOR_CLUSTER_MASK))
            continue;
        if (hidden_claimed(others, h)) continue;
        if (game_write_value<u64>(h.index_buffer + INDEX_BUFFER_DESCRIPTOR, h.saved_descriptor)) n.hidden_restored++;
    }
    for (const LodRedirect& l : p.lod_redirects) {
        // A slot that has been pointed elsewhere since the install is left as it is.
        if (!u64_equals(l.slot, l.written)) continue;
        if (game_write_value<u64>(l.slot, l.saved)) n.lods_restored++;
    }
    if (is_drawable(p.drawable)) {
        for (const ShaderIndexChange& c : p.shader_changes) {
            // The index is looked up through the drawable's current model list, so a list that has
            // changed shows up as a failed read or, usually, a different value.
            Option<u16> now = geometry_shader_index(p.drawable, c.model_index, c.geometry_index);
            if (!now || *now != c.written) continue;
            if (shader_change_claimed(others, c)) continue;
            if (set_geometry_shader_index(p.drawable, c.model_index, c.geometry_index, c.saved)) n.shaders_restored++;
        }
    }

    // One flush after the last write, and none when no record was written back: hidden
    // descriptors, detail slots and shader indices add no entries to this list.
    if (!flush.is_empty()) {
        sga_flush(flush.span(), "weapon_restore");
        n.flushed = true;
    }
    return n;
}

void restore_replacement_among(InstalledReplacement& r, const Vec<InstalledReplacement>* others) {
    // Undoes both halves of an install: texture parameters from the snapshot, then geometry.
    // Callers that pass a list have taken r out of it beforehand, so the list holds what stays.
    restore_shader_textures(r.shader_snapshot);
    restore_patch(r.patch, others);
}

}  // namespace

Vec<FlushEntry> build_flush_list_of(CSpan<InstallRecord> records, CSpan<bool> take) {
    Vec<FlushEntry> list;
    for (usize i = 0; i < records.len; i++) {
        // A position past the end of take counts as taken. That is how build_flush_list, which
        // passes an empty span, gets the buffers of all records.
        if (i < take.len && !take[i]) continue;
        flush_add(list, records[i].vertex_buffer, "vb");
        flush_add(list, records[i].index_store, "md");
    }
    return list;
}

Vec<FlushEntry> build_flush_list(CSpan<InstallRecord> records) { return build_flush_list_of(records, {}); }

RestoreCounts restore_install(PatchSet& p) { return restore_patch(p, nullptr); }

void restore_replacement(InstalledReplacement& r) { restore_replacement_among(r, nullptr); }

usize restore_all_in(InstallBook book, StatusMap& status) {
    // The list is emptied before the restores start. No replacement stays, so none is passed as a
    // claimant, and records that share memory saved the same game bytes.
    Vec<InstalledReplacement> all = move(book.installed);
    book.installed = Vec<InstalledReplacement>();
    for (InstalledReplacement& r : all) restore_replacement(r);
    book.skip_list.clear();
    status.clear();
    if (!all.is_empty()) log_args("brennik: restored {} weapon/part drawable(s) to original", u64(all.len()));
    // Counts the replacements taken off the list, whether or not their memory could still be
    // restored.
    return all.len();
}

usize restore_matching_in(InstallBook book, StatusMap& status, Str target_text, u64 key_hash) {
    Vec<InstalledReplacement> all = move(book.installed);
    book.installed = Vec<InstalledReplacement>();
    Vec<InstalledReplacement> matched;
    // Sorting comes first and restoring second. If a match were restored inside this loop, a
    // staying replacement further down the list would not yet be in book.installed and its claims
    // would be missed.
    for (InstalledReplacement& r : all) {
        // Matches by exact text or by key. A key of 0 switches the key test off. Equal low 32 bits
        // are enough, so a stored 0xAAAA000012345678 matches a request for 0x12345678.
        bool match = r.target_text.str() == target_text ||
                     (key_hash != 0 && (r.key_hash == key_hash || u32(r.key_hash) == u32(key_hash)));
        if (match) matched.push(move(r));
        else book.installed.push(move(r));
    }
    // What a replacement that stays also holds is left to it.
    for (InstalledReplacement& r : matched) restore_replacement_among(r, &book.installed);
    // Both are cleared even when nothing matched, so refusals noted earlier are dropped as well.
    book.skip_list.clear();
    status.clear();
    return matched.len();
}

usize prune_installed_in(InstallBook book) {
    Vec<InstalledReplacement> all = move(book.installed);
    book.installed = Vec<InstalledReplacement>();
    Vec<InstalledReplacement> gone;
    // As in restore_matching_in, the survivors are collected in full before the others are
    // restored, so that all their claims are seen.
    for (InstalledReplacement& r : all) {
        if (install_intact(r.patch)) book.installed.push(move(r));
        else gone.push(move(r));
    }
    // What a dropped replacement still holds is given back; what a surviving one also holds
    // stays with it.
    for (InstalledReplacement& r : gone) restore_replacement_among(r, &book.installed);
    // With nothing dropped the skip list stays, and drawables that were refused remain on it.
    if (!gone.is_empty()) book.skip_list.clear();
    return gone.len();
}

// ---------------------------------------------------------------------------------------------
// Geometry choice

Vec<GeometryInfo> scan_drawable_geometries(u64 drawable) {
    Vec<GeometryInfo> out;
    Option<u64> list = read_ptr(drawable + DRAWABLE_MODEL_LIST);
    if (!list) return out;
    Vec<u64> models = read_model_list(*list);
    for (usize mi = 0; mi < models.len(); mi++) {
        Vec<u64> geoms = read_geometry_list(models[mi]);
        for (usize gi = 0; gi < geoms.len(); gi++) {
            Option<GeometryDesc> d = read_geometry(geoms[gi]);
            // An unreadable geometry is left out but still uses up its index. The indices must
            // stay positions in the game's lists, because the shader index array is addressed by
            // them.
            if (!d) continue;
            out.push(GeometryInfo{u32(mi), u32(gi), models[mi], geoms[gi], *d});
        }
    }
    return out;
}

bool geometry_qualifies(const GeometryInfo& g) {
    const GeometryDesc& d = g.desc;
    // A usable target has packed 8-byte positions, cluster bits in its descriptor, vertex data
    // beyond the 128-byte header and at least four index words, all readable. A vertex count over
    // the limit gave a data size of 0 and fails here. A hidden geometry passes only after
    // describe_as_original has put its cluster bits back.
    return (d.channel_mask & 1) != 0 && d.channel_sizes[0] == 8 && d.index_data != 0 &&
           (d.cluster_descriptor & DESCRIPTOR_CLUSTER_MASK) != 0 && d.vertex_data_size > 128 &&
           d.index_data_size > 15 && is_readable(d.vertex_data, d.vertex_data_size) &&
           is_readable(d.index_data, d.index_data_size);
}

Vec<usize> choose_targets(CSpan<GeometryInfo> geoms) {
    Vec<usize> out;
    Vec<bool> ok;
    Option<usize> primary;
    for (usize i = 0; i < geoms.len; i++) {
        ok.push(geometry_qualifies(geoms[i]));
        // With >= the later of two equals wins: sizes 500, 900, 900 make index 2 the primary.
        if (ok[i] && (!primary || geoms[i].desc.vertex_data_size >= geoms[*primary].desc.vertex_data_size))
            primary = i;
    }
    if (!primary) return out;
    out.push(*primary);
    // The rest of the primary's model, largest first; insertion keeps scan order among equals.
    Vec<usize> rest;
    for (usize i = 0; i < geoms.len; i++) {
        // Targets come from one model only, the primary's; qualifying geometries of other models
        // are not filled.
        if (i == *primary || !ok[i] || geoms[i].model_index != geoms[*primary].model_index) continue;
        usize at = rest.len();
        while (at > 0 && geoms[rest[at - 1]].desc.vertex_data_size < geoms[i].desc.vertex_data_size) at--;
        // at has moved past strictly smaller entries only, so equals keep their order: sizes 300,
        // 700, 300 come out as 700, the first 300, the second 300.
        rest.insert(at, i);
    }
    out.extend(rest.span());
    return out;
}

// ---------------------------------------------------------------------------------------------
// Install

namespace {

// A packed mesh and the geometry that is to receive it. All builds are made before the first one
// is written.
struct Build {
    usize target;  // index into the scanned geometries
    PackedGeometry packed;
    u64 triangles;
};

Vec<u32> read_bone_ids(u64 geometry) {
    Vec<u32> ids;
    Option<u16> n = read_u16(geometry + GEOMETRY_BONE_COUNT);
    // A count outside 1..256 is treated as no bones at all, as is an array that cannot be read.
    // The result is therefore complete or empty.
    if (!n || *n < 1 || *n > 256) return ids;
    Option<u64> array = read_ptr(geometry + GEOMETRY_BONE_IDS);
    if (!array || !is_readable(*array, 4ull * *n)) return ids;
    ids.resize(*n);
    if (!read_bytes(*array, ids.data(), 4ull * *n)) ids.clear();
    return ids;
}

bool layout_skinned(const VertexLayout& l) {
    // One of these three channels is enough. fit_into_targets also asks for joints in the model
    // before it treats the mesh as skinned.
    return (l.channel_mask & ((1ull << 16) | (1ull << 20) | (1ull << 21))) != 0;
}

// The game's original bytes of what a record is about to cover. Memory another live record (of
// this install or of an installed replacement) has already patched holds that install's bytes,
// not the game's, so the original comes from that record instead.
struct Originals {
    // The four are found separately because geometries can share one buffer and not another. Null
    // means that no live record covers the part, so memory still holds the game's bytes. The
    // pointers lead into the searched record lists and must not be used after p.records grows.
    const InstallRecord* vertex = nullptr;   // same vertex data
    const InstallRecord* index = nullptr;    // same cluster data
    const InstallRecord* decl = nullptr;     // same declaration
    const InstallRecord* desc = nullptr;     // same index buffer
};

void find_originals(const Vec<InstalledReplacement>& installed, const Vec<InstallRecord>& pending,
                    const GeometryDesc& d, Originals& o) {
    auto look = [&](const InstallRecord& r) {
        // A dead record is passed over: its saved bytes belong to what used to be at that address.
        if (!install_alive(r)) return;
        // The lengths must agree as well, or the saved copy would not cover exactly the range
        // about to be overwritten.
        if (!o.vertex && r.vertex_data == d.vertex_data && r.saved_vertex_bytes.len() == d.vertex_data_size)
            o.vertex = &r;
        if (!o.index && r.index_data == d.index_data && r.saved_index_bytes.len() == d.index_data_size) o.index = &r;
        if (!o.decl && r.declaration == d.declaration) o.decl = &r;
        if (!o.desc && r.index_buffer == d.index_buffer) o.desc = &r;
    };
    // Pending records matter when two geometries of the same install share a buffer: the second
    // would otherwise save the first one's new mesh as the original.
    for (const InstallRecord& r : pending) look(r);
    for (const InstalledReplacement& e : installed)
        if (!e.patch.restored)
            for (const InstallRecord& r : e.patch.records) look(r);
}

// The saved descriptor of a geometry another live replacement already hides.
Option<u64> hidden_original(const Vec<InstalledReplacement>& installed, u64 index_buffer, u64 current) {
    for (const InstalledReplacement& e : installed) {
        if (e.patch.restored) continue;
        // The current value must be the saved one with its cluster bits cleared, which is what
        // hiding leaves behind. Otherwise the descriptor has changed since, and the caller keeps
        // the value it read.
        for (const HiddenGeometry& h : e.patch.hidden_geometries)
            if (h.index_buffer == index_buffer && (h.saved_descriptor & ~DESCRIPTOR_CLUSTER_MASK) == current)
                return h.saved_descriptor;
    }
    return None;
}

// The saved shader index of a model's geometry another live replacement already switched.
Option<u16> shader_original(const Vec<InstalledReplacement>& installed, u64 model, u64 geometry_index, u16 current) {
    for (const InstalledReplacement& e : installed) {
        if (e.patch.restored) continue;
        // The slot must still hold what that replacement wrote; if not, its saved index says
        // nothing about the present value.
        for (const ShaderIndexChange& c : e.patch.shader_changes)
            if (c.model == model && c.geometry_index == geometry_index && c.written == current) return c.saved;
    }
    return None;
}

// The live record of another replacement that patched this geometry, if any.
const InstallRecord* live_record_of(const Vec<InstalledReplacement>& installed, u64 geometry) {
    // The pointer leads into the installed list and holds only until that list or its records
    // change.
    for (const InstalledReplacement& e : installed) {
        if (e.patch.restored) continue;
        for (const InstallRecord& r : e.patch.records)
            if (r.geometry == geometry && install_alive(r)) return &r;
    }
    return nullptr;
}

// A geometry another live replacement has patched or hidden is described as the game had it,
// from what that replacement saved: its size, header, channel offsets, vertex count and cluster
// descriptor are the game's, not that install's.
void describe_as_original(const Vec<InstalledReplacement>& installed, GeometryInfo& g) {
    GeometryDesc& d = g.desc;
    if (const InstallRecord* r = live_record_of(installed, g.geometry)) {
        // The saved length is the room the game gave the buffer. The size computed from patched
        // memory follows the installed mesh: a host of 1000 vertices now holding 10 would look as
        // if it had room for 10.
        d.vertex_data_size = r->saved_vertex_bytes.len();
        if (r->saved_vertex_bytes.len() >= sizeof(d.header)) mem_copy(d.header, r->saved_vertex_bytes.data(), sizeof(d.header));
        mem_copy(d.channel_offsets, r->saved_offsets, sizeof(d.channel_offsets));
        d.vertex_count = r->saved_count_word >> 10;
        d.cluster_descriptor = r->saved_descriptor;
        if (r->saved_index_bytes.len() >= sizeof(d.index_head))
            mem_copy(d.index_head, r->saved_index_bytes.data(), sizeof(d.index_head));
    } else if (d.index_buffer != 0) {
        // A hidden geometry has its cluster bits cleared, and geometry_qualifies would turn it
        // down without this.
        if (Option<u64> h = hidden_original(installed, d.index_buffer, d.cluster_descriptor)) d.cluster_descriptor = *h;
    }
}

// The host bounds of the primary geometry, from the game's own positions when another live
// replacement has overwritten them.
Option<PositionBounds> original_bounds(const Vec<InstalledReplacement>& installed, const GeometryInfo& g) {
    const InstallRecord* r = live_record_of(installed, g.geometry);
    if (!r) return packed_position_bounds(g.desc);
    GeometryDesc d = g.desc;
    // Sends the reader to the saved copy in the mod's own memory. It begins with the header, like
    // the game's buffer, so the same offsets apply. Offsets, count and header in g.desc must
    // already be the game's, so describe_as_original has to run first.
    d.vertex_data = u64(uptr(r->saved_vertex_bytes.data()));
    return packed_position_bounds(d);
}

// Saves what the build is about to overwrite, then writes it. False when a range is not
// readable (nothing written then).
bool patch_geometry(const Vec<InstalledReplacement>& installed, PatchSet& p, const GeometryDesc& d,
                    const PackedGeometry& b) {
    u64 desc_addr = d.index_buffer + INDEX_BUFFER_DESCRIPTOR;
    if (!is_readable(d.vertex_data, d.vertex_data_size) || !is_readable(d.index_data, d.index_data_size) ||
        !is_readable(d.declaration, DECLARATION_SIZE) || d.index_buffer == 0 || !is_readable(desc_addr, 8))
        return false;
    // The new data must fit the old buffers, since writing past them would overwrite whatever lies
    // behind. The cluster stream is counted in u32 words, hence the factor 4.
    if (b.vertex_data.len() > d.vertex_data_size || 4ull * b.cluster_stream.len() > d.index_data_size) return false;

    Originals o;
    find_originals(installed, p.records, d, o);

    InstallRecord r{};
    r.geometry = d.geometry;
    r.vertex_buffer = d.vertex_buffer;
    r.declaration = d.declaration;
    r.index_buffer = d.index_buffer;
    r.index_store = d.index_store;
    r.vertex_data = d.vertex_data;
    r.index_data = d.index_data;
    if (o.vertex) {
        // Copied, not moved: the other record still needs its own saved bytes for its restore.
        r.saved_vertex_bytes = o.vertex->saved_vertex_bytes;
    } else {
        r.saved_vertex_bytes.resize(d.vertex_data_size);
        if (!read_bytes(d.vertex_data, r.saved_vertex_bytes.data(), d.vertex_data_size)) return false;
    }
    if (o.index) {
        r.saved_index_bytes = o.index->saved_index_bytes;
    } else {
        r.saved_index_bytes.resize(d.index_data_size);
        if (!read_bytes(d.index_data, r.saved_index_bytes.data(), d.index_data_size)) return false;
    }
    // The present count word is read even if another record supplies the saved one, because the
    // write below keeps its low ten bits.
    u32 count_word = 0;
    if (!read_bytes(d.declaration, r.saved_offsets, sizeof(r.saved_offsets))) return false;
    if (!read_bytes(d.declaration + DECLARATION_COUNT_WORD, &count_word, 4)) return false;
    Option<u64> descriptor = read_u64(desc_addr);
    if (!descriptor) return false;
    if (o.decl) {
        mem_copy(r.saved_offsets, o.decl->saved_offsets, sizeof(r.saved_offsets));
        r.saved_count_word = o.decl->saved_count_word;
    } else {
        r.saved_count_word = count_word;
    }
    // Saved is what a restore puts back, the game's own value. Written is what install_alive
    // expects to find until then.
    r.saved_descriptor = o.desc ? o.desc->saved_descriptor : *descriptor;
    r.written_descriptor = b.cluster_descriptor;
    // Packed data shorter than the fingerprint must not be read past its end.
    usize head = b.vertex_data.len() < FINGERPRINT_BYTES ? b.vertex_data.len() : FINGERPRINT_BYTES;
    mem_copy(r.fingerprint, b.vertex_data.data(), head);

    // The record exists before the first byte is written.
    p.records.push(move(r));

    // The data goes in first, the count and the descriptor that describe it afterwards.
    game_write(d.vertex_data, b.vertex_data.data(), b.vertex_data.len());
    game_write(d.index_data, b.cluster_stream.data(), 4 * b.cluster_stream.len());
    u32 offsets[CHANNELS];
    mem_copy(offsets, d.channel_offsets, sizeof(offsets));
    if (read_bytes(d.declaration, offsets, sizeof(offsets))) {
        // An offset of 0 in the packed mesh means no new offset for that channel; it keeps the one
        // in the declaration.
        for (usize c = 0; c < CHANNELS; c++)
            if (b.channel_offsets[c] != 0) offsets[c] = b.channel_offsets[c];
        game_write(d.declaration, offsets, sizeof(offsets));
    }
    // Replaces the count and keeps the low ten bits: 0x1805 with 100 new vertices becomes 0x19005.
    game_write_value<u32>(d.declaration + DECLARATION_COUNT_WORD, (count_word & 0x3FF) | (b.vertex_count << 10));
    game_write_value<u64>(desc_addr, b.cluster_descriptor);
    p.vertex_total += b.vertex_count;
    return true;
}

InstallOutcome too_small(InstallBook& book, u64 drawable, ShaderTextureSnapshot& snap) {
    // Shared exit for a model that cannot be placed, including an empty model or a drawable that
    // cannot be read. The snapshot is given up and the drawable is noted together with the
    // configuration generation it was refused under.
    release_texture_snapshot(snap);
    book.skip_list.push(SkipEntry{drawable, book.config_generation});
    return InstallOutcome::failed(ReplacementStatus::err_host_too_small());
}

// Restores and drops the replacement installed on this drawable, if any.
void restore_drawable(InstallBook& book, u64 drawable) {
    for (usize i = 0; i < book.installed.len(); i++) {
        if (book.installed[i].drawable != drawable) continue;
        // Taken off the list before the restore, so the list passed on holds just the replacements
        // that stay. The loop must end here because the removal changes the list it walks;
        // install_converted calls this before adding an entry, so one match is all it expects.
        InstalledReplacement old = book.installed.remove(i);
        restore_replacement_among(old, &book.installed);
        return;
    }
}

}  // namespace

namespace {

// The shader group's texture parameters as the game has them, so a restore can put them back.
u64 snapshot_textures(u64 drawable, ShaderTextureSnapshot& snap) {
    // Returns 0 and leaves snap untouched when the drawable or its shader group cannot be read.
    if (!is_drawable(drawable)) return 0;
    Option<u64> group = read_ptr(drawable + DRAWABLE_SHADER_GROUP);
    if (!group) return 0;
    snapshot_shader_textures(snap, *group);
    return *group;
}

// The prepared triangles go into the targets one after the other, each taking what its buffers
// can hold.
Vec<Build> fit_into_targets(const Vec<GeometryInfo>& geoms, const Vec<usize>& targets, const PackInput& input) {
    Vec<Build> builds;
    u64 placed = 0, total = input.triangles.len();
    // Ends when the triangles or the targets run out; what does not fit is left over, and
    // install_converted logs it.
    for (usize ti = 0; ti < targets.len() && placed < total; ti++) {
        const GeometryInfo& g = geoms[targets[ti]];
        Option<VertexLayout> layout = read_vertex_layout(g.desc.vertex_format, g.desc.vertex_buffer);
        if (!layout) continue;
        // The layout was just read from memory that another replacement may have patched. Header
        // and offsets are replaced by the values describe_as_original put in g.desc; mask, formats
        // and sizes are not patched and can stay.
        mem_copy(layout->header, g.desc.header, sizeof(layout->header));
        mem_copy(layout->channel_offsets, g.desc.channel_offsets, sizeof(layout->channel_offsets));
        Vec<u32> bones = read_bone_ids(g.geometry);
        // Both sides must agree: the host has skinning channels or bones, and the model has
        // joints.
        bool skinned = (layout_skinned(*layout) || !bones.is_empty()) && !input.joints.is_empty();
        Vec<ChannelDefault> defaults = sample_channel_defaults(g.desc, *layout, skinned);
        // Each target continues where the last one stopped: if the first takes 600 of 1000
        // triangles, the second is offered the 400 from index 600 on.
        CSpan<Triangle> rest = input.triangles.span().sub(placed);
        PackArgs args{&input, &*layout, bones.span(), g.desc.index_head[0], defaults.span()};
        // Packed first as if there were room for everything; fit_to_host_budget then gets the
        // result with the two buffer sizes in bytes.
        Option<PackedGeometry> full =
            pack_native_mesh(input, rest, *layout, bones.span(), g.desc.index_head[0], defaults.span());
        Option<PackedGeometry> fit =
            fit_to_host_budget(move(full), g.desc.vertex_data_size, g.desc.index_data_size, rest, args);
        // A target that can take nothing is passed over without moving placed. It gets no build,
        // so hide_unused_geometries treats it as unused.
        if (!fit || fit->triangles_taken == 0) continue;
        // Read before the packed mesh is moved out of fit.
        u64 taken = fit->triangles_taken;
        builds.push(Build{targets[ti], move(*fit), taken});
        placed += taken;
    }
    return builds;
}

u64 triangles_placed(const Vec<Build>& builds) {
    u64 n = 0;
    for (const Build& b : builds) n += b.triangles;
    return n;
}

void log_too_small(u64 drawable, const Vec<GeometryInfo>& geoms, u64 total) {
    // The two maxima are taken over all scanned geometries and may come from different ones.
    u64 max_vb = 0, max_md = 0;
    for (const GeometryInfo& g : geoms) {
        if (g.desc.vertex_data_size > max_vb) max_vb = g.desc.vertex_data_size;
        if (g.desc.index_data_size > max_md) max_md = g.desc.index_data_size;
    }
    log_args("brennik: drawable {:#x} host buffers too small for {} tris (geoms={}, max_vb={}B, max_md={}B)",
             drawable, total, u64(geoms.len()), max_vb, max_md);
}

// Geometries whose shader cannot show the model's texture take the drawable's best textured one.
void use_textured_shaders(InstallBook& book, PatchSet& p, u64 drawable, const Vec<GeometryInfo>& geoms,
                          const Vec<Build>& builds) {
    Option<u16> pick = pick_shader_by_param_count(drawable);
    // Without a textured shader in the group the geometries keep the ones they have.
    if (!pick) return;
    for (const Build& b : builds) {
        const GeometryInfo& g = geoms[b.target];
        if (geometry_has_diffuse_sampler(drawable, g.model_index, g.geometry_index)) continue;
        Option<u16> old = set_geometry_shader_index(drawable, g.model_index, g.geometry_index, *pick);
        if (!old) continue;
        // The slot may hold another live replacement's choice. If the game had 2 and that one
        // wrote 5, old is 5 but 2 is recorded, so a later restore does not put 5 back.
        u16 saved = shader_original(book.installed, g.model, g.geometry_index, *old).value_or(*old);
        p.shader_changes.push(ShaderIndexChange{g.model_index, g.geometry_index, saved, *pick, g.model});
    }
}

// Geometries that received nothing are hidden, so the old model does not show through.
void hide_unused_geometries(InstallBook& book, PatchSet& p, const Vec<GeometryInfo>& geoms, const Vec<Build>& builds) {
    // Targets are recognised by geometry address, so one that is listed under two models is not
    // hidden through its second entry.
    for (const GeometryInfo& g : geoms) {
        bool target = false;
        for (const Build& b : builds)
            if (geoms[b.target].geometry == g.geometry) target = true;
        // A geometry another live replacement has patched stays that one's to undo.
        if (target || g.desc.index_buffer == 0 || live_record_of(book.installed, g.geometry)) continue;
        u64 at = g.desc.index_buffer + INDEX_BUFFER_DESCRIPTOR;
        Option<u64> current = read_u64(at);
        if (!current) continue;
        // When another replacement has hidden the same index buffer, current already lacks its
        // cluster bits; the game's full value is taken from that record.
        u64 saved = hidden_original(book.installed, g.desc.index_buffer, *current).value_or(*current);
        p.hidden_geometries.push(HiddenGeometry{g.geometry, g.desc.index_buffer, saved});
        // Clears the cluster bits and nothing else. restore_patch relies on that to recognise the
        // descriptor as one the mod has hidden.
        game_write_value<u64>(at, *current & ~DESCRIPTOR_CLUSTER_MASK);
    }
}

// Every lower-detail slot shows the main model list, which now holds the replacement.
void show_main_list_at_every_distance(PatchSet& p, u64 drawable, u64 main_list) {
    for (u64 off : DRAWABLE_LOD_SLOTS) {
        Option<u64> old = read_ptr(drawable + off);
        // A slot that already shows the main list needs no change, and with no record the restore
        // leaves it alone.
        if (!old || *old == main_list) continue;
        p.lod_redirects.push(LodRedirect{drawable + off, *old, main_list});
        game_write_value<u64>(drawable + off, main_list);
    }
}

void remember_installed(InstallBook& book, const InstallRequest& req, const ConvertedModelView& view, PatchSet p,
                        ShaderTextureSnapshot snap) {
    InstalledReplacement r;
    r.target_text = String(req.target_text);
    r.cache_key = String(view.cache_key);
    r.patch = move(p);
    r.shader_snapshot = move(snap);
    r.source = req.source;
    r.key_hash = req.key_hash;
    r.drawable = req.drawable;
    r.config_generation = book.config_generation;
    r.textures_bound = false;
    book.installed.push(move(r));
}

}  // namespace

InstallOutcome install_converted(InstallBook book, const InstallRequest& req, const ConvertedModelView& view) {
    const u64 drawable = req.drawable;
    const Mapping& m = *req.mapping;
    // Comes before all reading, so that the snapshot and the scan find the game's state and not
    // the mod's earlier install. It also means that the earlier replacement is gone even if this
    // install fails.
    restore_drawable(book, drawable);
    if (!view.model) {
        book.skip_list.push(SkipEntry{drawable, book.config_generation});
        return InstallOutcome::failed(ReplacementStatus::err_glb_missing(m.glb));
    }
    const quarn::GlbModel& model = *view.model;
    ShaderTextureSnapshot snap;
    u64 shader_group = snapshot_textures(drawable, snap);

    Option<u64> main_list = read_ptr(drawable + DRAWABLE_MODEL_LIST);
    // Fewer than three indices do not make a single triangle.
    if (!is_drawable(drawable) || model.positions.is_empty() || model.indices.len() <= 2 || !main_list)
        return too_small(book, drawable, snap);
    Vec<GeometryInfo> geoms = scan_drawable_geometries(drawable);
    if (geoms.is_empty()) return too_small(book, drawable, snap);
    // Must precede choose_targets, which ranks by size and tests the descriptor: both would be
    // wrong for geometries that another replacement has patched or hidden.
    for (GeometryInfo& g : geoms) describe_as_original(book.installed, g);
    Vec<usize> targets = choose_targets(geoms.span());
    if (targets.is_empty()) return too_small(book, drawable, snap);

    // targets[0] is the primary, the geometry with the largest vertex data; its box alone is
    // passed on as the host bounds, and it may be None.
    Option<PositionBounds> host_bounds = original_bounds(book.installed, geoms[targets[0]]);
    // A copy, so that clamping does not alter the mapping.
    Transform t = m.transform;
    clamp_transform(t);
    Option<PackInput> input = prepare_pack_input(model, t, host_bounds);
    if (!input) return too_small(book, drawable, snap);
    const u64 total = input->triangles.len();
    Vec<Build> builds = fit_into_targets(geoms, targets, *input);
    // Up to here nothing of this install has been written to the game, so there is nothing to
    // undo.
    if (builds.is_empty()) {
        log_too_small(drawable, geoms, total);
        return too_small(book, drawable, snap);
    }
    const u64 placed = triangles_placed(builds);
    if (placed < total)
        log_args("brennik: drawable {:#x} fitted {}/{} tris (host VB capacity limit; decimate mesh for 100%)",
                 drawable, placed, total);

    // Every change is recorded before it is made, so a failure half-way can be undone.
    PatchSet p;
    p.drawable = drawable;
    p.shader_group = shader_group;
    p.triangle_total = placed;
    p.host_bounds = host_bounds;
    for (const Build& b : builds) {
        if (!patch_geometry(book.installed, p, geoms[b.target].desc, b.packed)) {
            // Undoes the geometries patched before this one, leaving out what other installed
            // replacements also hold.
            restore_patch(p, &book.installed);
            return too_small(book, drawable, snap);
        }
    }
    use_textured_shaders(book, p, drawable, geoms, builds);
    hide_unused_geometries(book, p, geoms, builds);
    show_main_list_at_every_distance(p, drawable, *main_list);
    // Built from the records and sent after all writes, so it covers the vertex buffers and index
    // stores of the patched geometries.
    Vec<FlushEntry> flush = build_flush_list(p.records.span());
    sga_flush(flush.span(), "weapon_install");

    log_args("brennik: APPLIED '{}' -> '{}' via {} hash={:#018x} drw={:#x} ({} verts, {} tris, mats={})", m.glb,
             target_display_text(m.target), req.source, req.key_hash, drawable, p.vertex_total, p.triangle_total,
             u64(view.material_count));
    // Comes last because it moves p and snap away; the flush and the log above still read p.
    remember_installed(book, req, view, move(p), move(snap));
    return InstallOutcome::ok();
}

// ---------------------------------------------------------------------------------------------
// On the mod's state

namespace {

InstallBook book_of(ModState& s) { return InstallBook{s.installed, s.skip_list, s.config_generation}; }

Result<ModelTexture, quarn::Error> create_game_texture(void* borrow, Str name, u32 width, u32 height, Bytes rgba) {
    // borrow arrives untyped through TextureMaker and is cast back to the i64 pointer that
    // game_texture_maker took from the context. The two functions must agree on that type.
    quarn::HandlerCtx ctx{static_cast<i64*>(borrow), 0};
    Res<quarn::TextureHandle> h = quarn::create_texture_dictionary(ctx, name, width, height, rgba);
    if (h.is_err()) return err(h.error());
    return ModelTexture{h.value().name_hash, h.value().slot};
}

}  // namespace

TextureMaker game_texture_maker(const quarn::HandlerCtx& ctx) {
    return TextureMaker{ctx.borrow, create_game_texture};
}

usize restore_all(ModState& s) { return restore_all_in(book_of(s), s.status); }

usize restore_matching(ModState& s, Str target_text, u64 key_hash) {
    return restore_matching_in(book_of(s), s.status, target_text, key_hash);
}

usize prune_installed(ModState& s) { return prune_installed_in(book_of(s)); }

InstallOutcome install_replacement(ModState& s, const quarn::HandlerCtx& ctx, Str target_text, u64 key_hash,
                                   u64 drawable, Str source, const Mapping& mapping) {
    InstallBook book = book_of(s);
    // The converted model, loaded (or found up to date) by the conversion cache.
    TextureMaker maker = game_texture_maker(ctx);
    ModelLoad load = load_converted_model(game_model_files(), maker, s.conversion_cache, s.next_texture_number,
                                          mapping.glb);
    // Returns before install_converted is reached, so a replacement already on the drawable stays
    // when the new model cannot be loaded.
    if (load.kind != ModelLoadKind::Ready) {
        book.skip_list.push(SkipEntry{drawable, book.config_generation});
        return InstallOutcome::failed(load.kind == ModelLoadKind::Missing ? ReplacementStatus::err_glb_missing(load.text)
                                                                        : ReplacementStatus::err_glb_parse(load.text));
    }
    // For a loaded model load.text is its key in the cache. If the entry is not found, the view
    // carries a null model and install_converted reports it as missing. The view points into the
    // cache and is used just for this call.
    const CachedModel* cached = s.conversion_cache.find(load.text);
    ConvertedModelView view{cached ? &cached->model() : nullptr, cached ? cached->converted.material_count : 0,
                            load.text};
    InstallRequest req{target_text, key_hash, drawable, source, &mapping};
    return install_converted(book, req, view);
}

}  // namespace brennik
