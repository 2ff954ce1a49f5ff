// The stand-in game's weapons: its three asset stores with hash chains, slots and bitmaps, the
// drawables they hold (models, geometries, vertex buffers and declarations, index buffers with
// cluster data, shader groups, shaders and effects), the archetype and parameter-lookup routines,
// and the GPU-side pieces the flush reaches: the host's refresh exports (route 1), the game's copy
// path (route 2), the resource routines (route 3) and map/unmap (route 4).
//
// Everything is laid out as the measured build keeps it, written here without
// the DLL's sources. Scenarios plant what they need, then drive the DLL and check the records.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "lib/record.h"

namespace standin {

// ---- asset stores and drawables ----

struct PlantedGeometry {
    uint64_t geometry, vertex_buffer, declaration, vertex_format, vertex_data, index_buffer, index_store, index_data;
    uint32_t vertex_count;
    uint64_t vertex_data_size;     // header and every channel block
    uint64_t index_capacity;       // bytes
};
struct PlantedDrawable {
    std::string name;              // the resource name kept beside the object
    uint32_t hash;                 // joaat of the lower-case name
    uint64_t drawable;
    uint64_t object;               // what the store slot holds (the drawable, fragment or dictionary)
    std::vector<PlantedGeometry> geometries;
};
struct PlantedWorld {
    std::vector<PlantedDrawable> drawables;  // every drawable, in planting order
    uint64_t archetype;                      // served by the archetype routine for "w_pi_pistol"
};

// Plants the three stores at their descriptors, with the drawables listed in the .cpp. With
// `full_stores`, each store has that many slots (at most 250,000), every one of them holding an
// object: the weapons' own and fillers of other names.
const PlantedWorld& plant_weapon_world(uint32_t full_stores = 0);
// The one-at-a-time hash of the lower-cased text, as the game keys its stores.
uint32_t joaat_lower(const std::string& text);
// The parameter index of a planted shader's parameter by its name hash (the place of its value
// in the shader's parameter data block at +16), or -1 when the shader has no such parameter.
int planted_param_index(uint64_t shader, uint32_t hash);

// Calls of the game routines the walkers use.
struct ArchetypeCall {
    uint64_t key;
    uint32_t slot_in;
};
extern Recorder<ArchetypeCall> archetype_calls;
struct ParamLookupCall {
    uint64_t effect;
    uint32_t hash;
};
extern Recorder<ParamLookupCall> param_lookup_calls;

// ---- the flush routes ----

// How the host's refresh exports answer: version 1 and refreshing; version 2 (refused); a fault in
// the refresh function; or not exported at all (their names are taken out of the export table).
enum class RefreshMode { Ready, Refuses, Faults, Absent };
void set_refresh_mode(RefreshMode mode);

// Plants route 2 (the copy-path entry, form A or B, its table and routines), route 3's two
// routines and route 4's map and unmap. A route whose `fault` flag is set faults when called.
struct RouteFaults {
    bool copy_path = false;
    bool recreate = false;
    bool map = false;
};
void plant_flush_routes(bool form_b, RouteFaults faults = RouteFaults());
// Route 3's resource routine as the build's empty stub: route 3 is then not used.
void plant_empty_recreate();

struct RefreshCall {
    std::string route;  // "tiln_refresh", "copy_path", "split_copy", "recreate", "make_view", "map", "unmap"
    uint64_t address;   // data address, buffer or request
    uint64_t size;
};
extern Recorder<RefreshCall> refresh_calls;

}  // namespace standin
