// The texture atlas. Cells are 512 pixels with a 504-pixel tile and a 4-pixel gutter of repeated
// edge pixels, so that filtering at a cell's border never reads a neighbouring cell.
#include "brennik/tex_atlas.h"

#include "base/mem.h"
#include "base/sort.h"

namespace brennik {

namespace {

bool is_finite(f32 v) { return __builtin_isfinite(v); }

// floor for any finite f32 (values of 2^23 and beyond are whole already).
f32 floor_f32(f32 v) {
    // Written as a negated range test so that NaN, which fails both comparisons, returns here too.
    // What passes fits an i32, which the cast below needs.
    if (!(v < 8388608.0f && v > -8388608.0f)) return v;
    // The cast drops the fraction towards zero, which is one too high for negative fractions:
    // -1.25 gives -1, then -2.
    f32 t = f32(i32(v));
    return t > v ? t - 1 : t;
}

// Adding 0.5 before the cut rounds to nearest: 0.5 becomes 128, and 1.0 becomes 255.5 and so 255.
// NaN must be filtered out before the call, as factor_pixel does.
u8 unit_to_byte(f32 v) {
    f32 s = clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f;
    return u8(u32(s));
}

// A w x h image of one pixel.
RgbaImage solid_image(u32 w, u32 h, const u8 px[4]) {
    RgbaImage img;
    img.width = w;
    img.height = h;
    img.pixels.resize(usize(w) * h * 4);
    for (usize i = 0; i < usize(w) * h; i++) mem_copy(img.pixels.data() + i * 4, px, 4);
    return img;
}

// The material each triangle counts for: its entry of triangle_materials (0 past the end), and
// material 0 for an index not below the material count.
u32 triangle_material(const quarn::GlbModel& m, usize t) {
    // The result indexes the per-material counts in build_model_textures, which makes sure
    // beforehand that there is at least one material.
    u32 mat = t < m.triangle_materials.len() ? m.triangle_materials[t] : 0;
    return mat < m.materials.len() ? mat : 0;
}

Option<RgbaImage> decode_material_image(const Option<quarn::GlbImage>& image, u32 max_side) {
    if (!image) return None;
    return decode_image(image->bytes.span(), max_side);
}

// Images decoded for the atlas, by the identity of their bytes: materials that share an image
// decode it once.
struct TileSources {
    // The two lists run in parallel: keys[i] identifies the bytes that images[i] was decoded from.
    // A failed decode is stored as None as well, so it is not tried again.
    Vec<const void*> keys;
    Vec<Option<RgbaImage>> images;

    // Null means the material has no image; a pointer to an empty Option means decoding failed.
    // The pointer leads into a growing list, so use it before the next call.
    const Option<RgbaImage>* get(const Option<quarn::GlbImage>& image) {
        if (!image) return nullptr;
        const void* key = image->bytes.identity();
        for (usize i = 0; i < keys.len(); i++)
            if (keys[i] == key) return &images[i];
        keys.push(key);
        images.push(decode_material_image(image, ATLAS_TILE));
        return &images[images.len() - 1];
    }
};

// A tile: the decoded image resized to 504 x 504 (with the factor when given), or else a fill.
Vec<u8> atlas_tile(TileSources& sources, const Option<quarn::GlbImage>& image, const f32* factor, const u8 fill[4],
                   bool* decoded) {
    *decoded = false;
    const Option<RgbaImage>* img = sources.get(image);
    if (img && img->is_some()) {
        // A resize that fails, because the image holds fewer pixels than its stated size, falls
        // through to the fill just as a failed decode does.
        if (Option<Vec<u8>> px = resize_bilinear(**img, ATLAS_TILE, ATLAS_TILE, factor)) {
            *decoded = true;
            return px.take();
        }
    }
    return move(solid_image(ATLAS_TILE, ATLAS_TILE, fill).pixels);
}

// With one material in use no atlas is needed, so the UVs stay as they are and the texture keeps
// its decoded size. Without an image, the diffuse texture is a 4 x 4 block of the factor's colour.
ModelTextures single_material(quarn::GlbModel model, u32 m) {
    ModelTextures out;
    const quarn::GlbMaterial& mat = model.materials[m];
    if (!mat.base_color_image) {
        u8 px[4];
        factor_pixel(mat.base_color_factor.v, px);
        out.diffuse = solid_image(4, 4, px);
    } else if (Option<RgbaImage> img = decode_material_image(mat.base_color_image, SINGLE_TEXTURE_MAX_SIDE)) {
        // Source and target sizes are equal, so the sample points fall on the pixels themselves
        // and the call serves to multiply in the colour factor.
        if (Option<Vec<u8>> px = resize_bilinear(*img, img->width, img->height, mat.base_color_factor.v)) {
            RgbaImage d;
            d.width = img->width;
            d.height = img->height;
            d.pixels = px.take();
            out.diffuse = move(d);
            out.decoded_texture_count = 1;
        }
    }
    out.normal = decode_material_image(mat.normal_image, SINGLE_TEXTURE_MAX_SIDE);
    out.material_count = 1;
    out.cells_per_side = 1;
    // Moved last, because mat refers into the model until here.
    out.model = move(model);
    return out;
}

template <class T>
void copy_vertex_attr(const Vec<T>& src, Vec<T>& dst, usize vertex_count, usize w) {
    // An attribute list that does not have one entry per vertex is treated as absent: its output
    // stays empty rather than going out of step with the positions.
    if (src.len() == vertex_count) dst.push(src[w]);
}

struct CellRect {
    f32 offset[2];
    f32 scale;
};

// Rebuilds the vertex lists so that each vertex has its own copy per cell it is used in.
u32 remap_uvs(quarn::GlbModel& m, CSpan<i32> cell_of_material, u32 cells, u32 side) {
    // Rebuilds vertices in the order triangles first use them, so vertices no triangle uses drop
    // out. One shared by triangles in cells 0 and 2 comes out twice, with different UVs, and adds
    // 1 to the returned count.
    usize vcount = m.positions.len();
    Vec<quarn::Float3> positions;
    Vec<quarn::Float3> normals;
    Vec<quarn::Float4> tangents;
    Vec<quarn::Float2> uvs;
    Vec<u32> colors;
    Vec<quarn::Joints4> joints;
    Vec<quarn::Float4> weights;
    Vec<u32> indices;

    // The copies of each vertex: a chain of (cell, new index) per old vertex, at most one link
    // per cell; a vertex with a chain has been seen.
    struct Copy { u32 cell; u32 new_index; i32 next; };
    // Holds the index in copies of each old vertex's newest link, or -1 while the vertex is
    // unseen.
    Vec<i32> head = Vec<i32>::filled(vcount, -1);
    Vec<Copy> copies;
    u32 duplicated = 0;

    usize tri_count = m.indices.len() / 3;
    indices.reserve(tri_count * 3);
    for (usize t = 0; t < tri_count; t++) {
        u32 mat = t < m.triangle_materials.len() ? m.triangle_materials[t] : 0;
        i32 cell = mat < cell_of_material.len ? cell_of_material[mat] : -1;
        // Materials that got no cell share cell 0, which holds the material with the most
        // triangles.
        if (cell < 0) cell = 0;
        // The offset skips the gutter, and the scale covers the tile only. With 2 cells per side
        // and a side of 1024, cell 3 starts at 516/1024 on both axes and its tile ends at
        // 1020/1024.
        f32 ox = f32((u32(cell) % cells) * ATLAS_CELL + ATLAS_GUTTER) / f32(side);
        f32 oy = f32((u32(cell) / cells) * ATLAS_CELL + ATLAS_GUTTER) / f32(side);
        f32 scale = f32(ATLAS_TILE) / f32(side);
        for (int k = 0; k < 3; k++) {
            u32 w = m.indices[t * 3 + k];
            if (w >= vcount) continue;  // the reader guarantees this; never index past the lists
            i32 found = -1;
            for (i32 c = head[w]; c >= 0; c = copies[usize(c)].next) {
                if (copies[usize(c)].cell == u32(cell)) { found = i32(copies[usize(c)].new_index); break; }
            }
            if (found >= 0) {
                indices.push(u32(found));
                continue;
            }
            // Tested before the new link is added, so a vertex's first copy is not counted, only
            // those for further cells.
            if (head[w] >= 0) duplicated++;
            positions.push(m.positions[w]);
            copy_vertex_attr(m.normals, normals, vcount, w);
            copy_vertex_attr(m.tangents, tangents, vcount, w);
            copy_vertex_attr(m.colors, colors, vcount, w);
            copy_vertex_attr(m.joints, joints, vcount, w);
            copy_vertex_attr(m.weights, weights, vcount, w);
            quarn::Float2 uv{};
            // A vertex without a UV samples the middle of its tile.
            f32 u = 0.5f, v = 0.5f;
            if (w < m.uvs.len()) {
                u = m.uvs[w].v[0];
                v = m.uvs[w].v[1];
            }
            // Wrapping comes first, since a coordinate outside 0 to 1 would land in another cell
            // once scaled.
            uv.v[0] = wrap_uv(u) * scale + ox;
            uv.v[1] = wrap_uv(v) * scale + oy;
            uvs.push(uv);
            u32 new_index = u32(positions.len() - 1);
            copies.push(Copy{u32(cell), new_index, head[w]});
            head[w] = i32(copies.len() - 1);
            indices.push(new_index);
        }
    }
    // The old lists are replaced only now, because the loop reads from them throughout.
    m.positions = move(positions);
    m.normals = move(normals);
    m.tangents = move(tangents);
    m.uvs = move(uvs);
    m.colors = move(colors);
    m.joints = move(joints);
    m.weights = move(weights);
    m.indices = move(indices);
    return duplicated;
}

// Rank decides the cell: material ranked[r] gets cell r, counted row by row. Both the blitting and
// remap_uvs rely on this numbering. triangle_counts must have one entry per material.
ModelTextures atlas(quarn::GlbModel model, CSpan<u32> triangle_counts) {
    // Rank materials by triangle count, larger first, then by index.
    Vec<u32> ranked;
    for (u32 i = 0; i < triangle_counts.len; i++) {
        if (triangle_counts[i] > 0) ranked.push(i);
    }
    // Stability keeps ties in index order: counts 5, 9, 5 rank as 1, 0, 2.
    stable_sort(ranked.span(), [&](u32 a, u32 b) { return triangle_counts[a] > triangle_counts[b]; });
    if (ranked.len() > ATLAS_MAX_MATERIALS) ranked.truncate(ATLAS_MAX_MATERIALS);
    u32 kept = u32(ranked.len());
    // Up to four materials fit a 2 x 2 grid, 1024 pixels a side; more take 4 x 4, 2048 a side.
    u32 cells = kept <= 4 ? 2 : 4;
    u32 side = cells * ATLAS_CELL;

    Vec<i32> cell_of_material = Vec<i32>::filled(model.materials.len(), -1);
    for (u32 r = 0; r < kept; r++) cell_of_material[ranked[r]] = i32(r);

    const u8 clear[4] = {0, 0, 0, 0};
    RgbaImage diffuse = solid_image(side, side, clear);
    bool any_normal = false;
    for (u32 m : ranked) any_normal = any_normal || model.materials[m].normal_image.is_some();
    Option<RgbaImage> normal;
    // Starting from the flat normal keeps unused cells neutral; a kept material without a usable
    // normal image gets a flat tile as well.
    if (any_normal) normal = solid_image(side, side, FLAT_NORMAL_PIXEL);

    ModelTextures out;
    TileSources sources;
    for (u32 r = 0; r < kept; r++) {
        const quarn::GlbMaterial& mat = model.materials[ranked[r]];
        u32 cx = (r % cells) * ATLAS_CELL, cy = (r / cells) * ATLAS_CELL;
        u8 fill[4];
        factor_pixel(mat.base_color_factor.v, fill);
        bool decoded = false;
        Vec<u8> tile = atlas_tile(sources, mat.base_color_image, mat.base_color_factor.v, fill, &decoded);
        // Counts base colour tiles, so an image shared by two materials counts twice although it
        // is decoded once.
        if (decoded) out.decoded_texture_count++;
        blit_with_gutter(diffuse.pixels.span(), side, cx, cy, ATLAS_CELL, tile.span(), ATLAS_TILE, ATLAS_TILE);
        if (normal) {
            // No factor is passed, as tinting would bend the normals.
            Vec<u8> ntile = atlas_tile(sources, mat.normal_image, nullptr, FLAT_NORMAL_PIXEL, &decoded);
            blit_with_gutter(normal->pixels.span(), side, cx, cy, ATLAS_CELL, ntile.span(), ATLAS_TILE, ATLAS_TILE);
        }
    }
    out.duplicated_vertices = remap_uvs(model, cell_of_material.span(), cells, side);
    out.diffuse = move(diffuse);
    out.normal = move(normal);
    out.material_count = kept;
    out.cells_per_side = cells;
    out.model = move(model);
    return out;
}

}  // namespace

// Non-finite components become 255, matching resize_bilinear, which treats them as 1.
void factor_pixel(const f32 factor[4], u8 out[4]) {
    for (int c = 0; c < 4; c++) out[c] = is_finite(factor[c]) ? unit_to_byte(factor[c]) : 255;
}

// Brings a repeating coordinate into 0 to 1, both ends included. Exactly 1 is kept, so that a
// tile's far edge does not fold back to its near one.
f32 wrap_uv(f32 u) {
    if (!is_finite(u)) return 0.5f;
    if (u >= 0.0f && u <= 1.0f) return u;
    f32 f = floor_f32(u);
    // Whole numbers outside the range go to an edge: 3 gives 1 and -2 gives 0. Others keep their
    // fraction: 2.25 gives 0.25 and -0.25 gives 0.75.
    if (f == u) return u > 0 ? 1.0f : 0.0f;
    return u - f;
}

Option<Vec<u8>> resize_bilinear(const RgbaImage& src, u32 tw, u32 th, const f32* factor) {
    u32 sw = max(src.width, 1u), sh = max(src.height, 1u);
    tw = max(tw, 1u);
    th = max(th, 1u);
    // Dividing the pixel count, rather than multiplying width by height, cannot overflow.
    if (src.pixels.len() / 4 / sw < sh) return None;  // fewer pixels than the stated size

    // Non-finite factor components count as 1, as they do for the factor's own colour.
    f32 f[4] = {1, 1, 1, 1};
    bool scaled = false;
    if (factor) {
        for (int c = 0; c < 4; c++) {
            f[c] = is_finite(factor[c]) ? clamp(factor[c], 0.0f, 1.0f) : 1.0f;
            // A factor within 0.001 of 1 in every component is not applied at all.
            if (__builtin_fabsf(f[c] - 1.0f) > 0.001f) scaled = true;
        }
    }

    Vec<u8> out = Vec<u8>::filled(usize(tw) * th * 4, 0xFF);
    const u8* p = src.pixels.data();
    for (u32 y = 0; y < th; y++) {
        // Maps pixel centres to pixel centres. Going from 2 rows to 4, row 1 samples at 0.25, a
        // blend of three parts row 0 and one part row 1; row 0 would sample at -0.25 and is
        // clamped to 0.
        f32 sy = th >= 2 ? clamp((f32(y) + 0.5f) * f32(sh) / f32(th) - 0.5f, 0.0f, f32(sh - 1)) : 0.0f;
        // At the last row or column the second sample repeats the first instead of reading past
        // the image.
        u32 y0 = u32(sy), y1 = min(y0 + 1, sh - 1);
        f32 fy = sy - f32(y0);
        for (u32 x = 0; x < tw; x++) {
            f32 sx = tw >= 2 ? clamp((f32(x) + 0.5f) * f32(sw) / f32(tw) - 0.5f, 0.0f, f32(sw - 1)) : 0.0f;
            u32 x0 = u32(sx), x1 = min(x0 + 1, sw - 1);
            f32 fx = sx - f32(x0);
            const u8* p00 = p + (usize(y0) * sw + x0) * 4;
            const u8* p01 = p + (usize(y0) * sw + x1) * 4;
            const u8* p10 = p + (usize(y1) * sw + x0) * 4;
            const u8* p11 = p + (usize(y1) * sw + x1) * 4;
            u8* o = out.data() + (usize(y) * tw + x) * 4;
            for (int c = 0; c < 4; c++) {
                f32 v = (f32(p11[c]) * fx + f32(p10[c]) * (1 - fx)) * fy +
                        (f32(p01[c]) * fx + f32(p00[c]) * (1 - fx)) * (1 - fy);
                if (scaled) v *= f[c];
                o[c] = u8(u32(clamp(v, 0.0f, 255.0f) + 0.5f));
            }
        }
    }
    return out;
}

// Fills the whole cell, gutter included, by clamping the tile coordinate. With a 504-pixel tile in
// a 512-pixel cell, rows 0 to 4 take tile row 0 and rows 507 to 511 take row 503.
void blit_with_gutter(MutBytes atlas, u32 atlas_width, u32 cell_x, u32 cell_y, u32 cell_size, Bytes tile,
                      u32 tile_width, u32 tile_height) {
    if (tile_width == 0 || tile_height == 0 || tile.len / 4 / tile_width < tile_height) return;
    for (u32 i = 0; i < cell_size; i++) {
        u32 ty = i < ATLAS_GUTTER ? 0 : min(i - ATLAS_GUTTER, tile_height - 1);
        u64 ay = u64(cell_y) + i;
        for (u32 j = 0; j < cell_size; j++) {
            u32 tx = j < ATLAS_GUTTER ? 0 : min(j - ATLAS_GUTTER, tile_width - 1);
            u64 ax = u64(cell_x) + j;
            // Going on past the right edge would write into the start of the next atlas row.
            if (ax >= atlas_width) break;
            u64 at = (ay * atlas_width + ax) * 4;
            // Offsets only grow from here, so nothing later in the cell could fit either.
            if (at + 4 > atlas.len) return;
            mem_copy(atlas.ptr + at, tile.ptr + (usize(ty) * tile_width + tx) * 4, 4);
        }
    }
}

ModelTextures build_model_textures(quarn::GlbModel model) {
    // Without a material or a full triangle there is nothing to texture, and the model goes back
    // unchanged.
    if (model.materials.is_empty() || model.indices.len() < 3) {
        ModelTextures out;
        out.model = move(model);
        return out;
    }
    Vec<u32> counts = Vec<u32>::filled(model.materials.len(), 0);
    usize tri_count = model.indices.len() / 3;
    for (usize t = 0; t < tri_count; t++) counts[triangle_material(model, t)]++;
    u32 in_use = 0, only = 0;
    for (u32 i = 0; i < counts.len(); i++) {
        if (counts[i] > 0) { in_use++; only = i; }
    }
    // At least one triangle was counted, so in_use is 1 here and only names that material. Unused
    // materials therefore do not force an atlas.
    if (in_use <= 1) return single_material(move(model), only);
    return atlas(move(model), counts.span());
}

}  // namespace brennik
