// Install and restore: one converted model put into one game drawable, and taken out again.
//
// An install chooses which of the drawable's geometries receive the model, packs the mesh into
// each chosen geometry's own vertex and cluster buffers within their capacity, writes the packed
// bytes into game memory, hides the geometries that received nothing, points the lower-detail
// model lists at the main one, switches shaders that cannot show the model's texture and pushes
// the changed buffers to the GPU. Every change is recorded in the replacement's PatchSet when it
// is made, so that restore can put the game's own bytes back, byte for byte.
//
// Restore writes back only what is still the mod's: a record whose memory the game has replaced
// or moved is left alone, and every other change is checked against what the install wrote
// before it is undone. Whatever was written back is flushed.
#pragma once
#include "base/option.h"
#include "base/span.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "brennik/asset_store.h"
#include "brennik/mappings.h"
#include "brennik/sga_flush.h"
#include "brennik/tex_bind.h"
#include "quarn-rt/game/drawables.h"

namespace quarn { struct GlbModel; struct HandlerCtx; }

namespace brennik {

using namespace base;

struct ModState;

inline constexpr usize FINGERPRINT_BYTES = 64;

// ---------------------------------------------------------------------------------------------
// What an install changed

// One patched geometry.
struct InstallRecord {
    Vec<u8> saved_vertex_bytes;  // the whole vertex data as the game had it
    Vec<u8> saved_index_bytes;   // the whole cluster data as the game had it
    // The pointer chain from the geometry as read at install time.
    u64 geometry;
    u64 vertex_buffer;
    u64 declaration;
    u64 index_buffer;
    u64 index_store;
    u64 vertex_data;
    u64 index_data;
    u32 saved_offsets[CHANNELS];
    u64 saved_descriptor;
    u64 written_descriptor;
    u8 fingerprint[FINGERPRINT_BYTES];  // first 64 bytes written (zero-filled past the end)
    u32 saved_count_word;
};

struct HiddenGeometry {
    u64 geometry;
    u64 index_buffer;
    u64 saved_descriptor;
};

struct LodRedirect {
    u64 slot;
    u64 saved;
    u64 written;  // the main model list pointer the install stored there
};

struct ShaderIndexChange {
    u64 model_index;
    u64 geometry_index;
    u16 saved;
    u16 written;  // what the install put there: restore writes back only over this value
    u64 model;    // the model's address at install time (to find the same model in other installs)
};

struct PatchSet {
    Vec<InstallRecord> records;
    Vec<HiddenGeometry> hidden_geometries;
    Vec<LodRedirect> lod_redirects;
    Vec<ShaderIndexChange> shader_changes;
    u64 drawable = 0;
    u64 shader_group = 0;  // 0 when it was not plausible
    u64 vertex_total = 0;
    u64 triangle_total = 0;
    Option<PositionBounds> host_bounds;
    bool restored = false;
};

// One live replacement: an element of ModState::installed.
struct InstalledReplacement {
    String target_text;  // the mapping's canonical target text
    String cache_key;    // the CachedModel key in the conversion cache
    PatchSet patch;
    ShaderTextureSnapshot shader_snapshot;
    Str source;          // static: "DrawableStore", "Archetype", ...
    u64 key_hash = 0;
    u64 drawable = 0;
    u64 config_generation = 0;
    bool textures_bound = false;
};

// A drawable the apply pass does not try again for one config generation.
struct SkipEntry {
    u64 drawable;
    u64 generation;
};

// The lists an install and a restore work on (fields of ModState).
struct InstallBook {
    Vec<InstalledReplacement>& installed;
    Vec<SkipEntry>& skip_list;
    u64 config_generation;
};

// ---------------------------------------------------------------------------------------------
// Liveness

// The record's pointer chain, descriptor and fingerprint still read as the install left them,
// and every range it would write back is readable.
bool install_alive(const InstallRecord& r);
// Not restored, at least one record, and every record alive.
bool install_intact(const PatchSet& p);

// ---------------------------------------------------------------------------------------------
// Restore

struct RestoreCounts {
    usize records_restored;
    usize records_gone;    // not alive: left alone
    usize hidden_restored;
    usize lods_restored;
    usize shaders_restored;
    bool flushed;
};

// Undoes a patch set once (a second call does nothing): the alive records are written back,
// then every hidden geometry and lower-detail slot that still holds what the install wrote, and
// (while the drawable is still a drawable) every shader index that does; the written buffers are
// flushed.
RestoreCounts restore_install(PatchSet& p);

// The vertex buffers ("vb") and index stores ("md") of the records, plausible and each once.
Vec<FlushEntry> build_flush_list(CSpan<InstallRecord> records);
// As build_flush_list over the records whose flag is set.
Vec<FlushEntry> build_flush_list_of(CSpan<InstallRecord> records, CSpan<bool> take);

// Shader textures first, then geometry.
void restore_replacement(InstalledReplacement& r);

// Restores and drops every installed replacement, empties the skip list and the status map;
// logs the count when it is not 0.
usize restore_all_in(InstallBook book, StatusMap& status);
// Restores and drops the replacements filed under `target_text`, or (key_hash not 0) whose key
// hash equals it, also in the low 32 bits; the others stay in order. Empties the skip list and
// the status map.
usize restore_matching_in(InstallBook book, StatusMap& status, Str target_text, u64 key_hash);
// The watchdog's prune: every replacement that is no longer intact gives back what is still the
// mod's (shader textures, then geometry, flushed) and is dropped; the survivors keep their order.
// Empties the skip list when one was dropped. Answers the number dropped.
usize prune_installed_in(InstallBook book);

usize restore_all(ModState& state);
usize restore_matching(ModState& state, Str target_text, u64 key_hash);
usize prune_installed(ModState& state);

// ---------------------------------------------------------------------------------------------
// Install

// What install_replacement answers: installed, or the failure status (ErrGlbMissing,
// ErrGlbParse, ErrHostTooSmall).
struct InstallOutcome {
    bool installed;
    ReplacementStatus failure;

    static InstallOutcome ok() { return {true, {}}; }
    static InstallOutcome failed(ReplacementStatus s) { return {false, move(s)}; }
};

// One geometry of a candidate drawable as scanned for an install.
struct GeometryInfo {
    u32 model_index;
    u32 geometry_index;
    u64 model;
    u64 geometry;
    GeometryDesc desc;
};

// The models of the drawable's main model list and their geometries, in order (geometries whose
// description cannot be read are left out).
Vec<GeometryInfo> scan_drawable_geometries(u64 drawable);
// Packed positions, cluster data, more than a header of vertex data, room for a cluster header,
// both ranges readable.
bool geometry_qualifies(const GeometryInfo& g);
// Indices into `geoms`: the primary (largest vertex data, the later on ties), then the other
// qualifying geometries of its model by size, largest first, in scan order among equals.
Vec<usize> choose_targets(CSpan<GeometryInfo> geoms);

// What the install needs of a converted model.
struct ConvertedModelView {
    const quarn::GlbModel* model;  // null: the key was not in the cache
    u32 material_count;
    Str cache_key;
};

struct InstallRequest {
    Str target_text;   // canonical text of the mapping's target
    u64 key_hash;
    u64 drawable;
    Str source;        // static text
    const Mapping* mapping;
};

// The install once the model is loaded: an earlier replacement on the drawable
// is restored and dropped, and the model placed into the drawable.
InstallOutcome install_converted(InstallBook book, const InstallRequest& req, const ConvertedModelView& model);

// Textures for the conversion cache, created in the game through the handler's Runtime.
struct TextureMaker;
TextureMaker game_texture_maker(const quarn::HandlerCtx& ctx);

// The full install: the conversion cache loads the mapping's .glb, then install_converted.
InstallOutcome install_replacement(ModState& state, const quarn::HandlerCtx& ctx, Str target_text, u64 key_hash,
                                   u64 drawable, Str source, const Mapping& mapping);

// ---------------------------------------------------------------------------------------------
// Shader indices

// The shader with the diffuse sampler whose parameter count is closest to 3 (2..5 first, then
// 6 and more by count, then 0 and 1), the earliest on ties.
Option<u16> pick_shader_by_param_count(u64 drawable);
// Writes the geometry's u16 shader index; answers the old one.
Option<u16> set_geometry_shader_index(u64 drawable, u64 model_index, u64 geometry_index, u16 value);
Option<u16> geometry_shader_index(u64 drawable, u64 model_index, u64 geometry_index);
bool geometry_has_diffuse_sampler(u64 drawable, u64 model_index, u64 geometry_index);

}  // namespace brennik
