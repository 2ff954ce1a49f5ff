// Pictures of the stand-in game's models: a geometry (or every visible geometry of a drawable) is
// read straight from game memory in the game's layouts, its packed positions and cluster stream
// decoded, and its triangles drawn flat-shaded from a fixed camera fitted to the model into a PNG.
// A drawable's geometry is drawn with the diffuse texture its shader has bound, when the caller
// says how to find that texture's pixels (a texture is the stand-in game's own object); otherwise,
// and for a geometry without texture coordinates, in a plain colour.
//
// Usage, one call and a path:
//
//     const PlantedWorld& w = plant_weapon_world();
//     Picture p = render_drawable_png(w.drawables[0].drawable, picture_path("original"));
//     check(p.ok && p.drawn_pixels > 0, "%s", p.summary().c_str());
//
// The position header says how the 128-byte vertex header turns packed positions into metres.
// The game's own models keep an offset and a per-step scale there (PositionHeader::Game); a model
// the mod has packed into a geometry keeps its minimum and maximum instead, the steps being the
// range over 2^24 - 1 (first two packed axes) or 2^16 - 1 (third) (PositionHeader::Packed). So
// render with Packed after an install and with Game before it and after a restore.
//
// Render between frames (after run_frames returns): the DLL writes these buffers on the game
// thread. Nothing here trusts game memory: every range is checked readable before it is read, and a
// geometry that cannot be decoded gives a Picture with ok false and the reason.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "game/weapons.h"

namespace standin {

enum class PositionHeader { Game, Packed };

// A decoded geometry: positions in metres on the game's axes (x, y, z) and triangles as indices
// into them. A hidden geometry (cluster count 0 in its descriptor) decodes to no triangles.
struct Mesh {
    std::vector<std::array<float, 3>> positions;
    std::vector<std::array<float, 2>> uvs;  // channel 28 when the geometry has it, else empty
    std::vector<std::array<uint32_t, 3>> triangles;
    uint32_t clusters = 0;
};
// Decodes the geometry at `geometry`; false with `error` set when its memory or its words are
// not what the layouts say.
bool decode_geometry(uint64_t geometry, PositionHeader header, Mesh& out, std::string& error);

// A texture's pixels: RGBA, rows top to bottom.
struct TexturePixels {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};
// The diffuse texture a shader (its address in game memory) has bound, or null for none.
using DiffuseLookup = std::function<const TexturePixels*(uint64_t shader)>;

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // rows top to bottom, 3 bytes a pixel
    bool operator==(const Image&) const = default;
};

struct Picture {
    bool ok = false;
    std::string error;           // why nothing was written (ok false)
    std::wstring path;
    int width = 0, height = 0;
    size_t geometries = 0;       // geometries drawn (visible ones)
    size_t vertices = 0;         // over the drawn geometries
    size_t triangles = 0;
    size_t drawn_pixels = 0;     // pixels that differ from the background
    size_t textured_pixels = 0;  // drawn pixels coloured from a texture
    Image image;                 // what was written
    float min[3] = {0, 0, 0}, max[3] = {0, 0, 0};  // bounds of the drawn triangles' corners
    std::string summary() const;
};

// One geometry; or every geometry of every model in the drawable's main model list (at +80),
// each in its own colour. A picture with no triangle is still written (the background alone) and
// counts as ok; callers check `triangles` and `drawn_pixels`.
Picture render_geometry_png(uint64_t geometry, const std::wstring& path, PositionHeader header = PositionHeader::Game);
Picture render_geometry_png(const PlantedGeometry& g, const std::wstring& path,
                            PositionHeader header = PositionHeader::Game);
Picture render_drawable_png(uint64_t drawable, const std::wstring& path, PositionHeader header = PositionHeader::Game,
                            const DiffuseLookup& diffuse = {});

// <exe folder>\pictures\<name>.png, the folder created when missing.
std::wstring picture_path(const std::string& name);

// ---- the pieces, for checks ----

// A PNG of 8-bit RGB with the image data in stored (uncompressed) deflate blocks.
std::vector<uint8_t> encode_png(const Image& image);
uint32_t crc32(const uint8_t* data, size_t n, uint32_t crc = 0);
uint32_t adler32(const uint8_t* data, size_t n);

}  // namespace standin
