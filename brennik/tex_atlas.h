// The texture atlas: a replaced weapon part has one diffuse and one normal texture, but a model
// may use several materials. build_model_textures turns a merged model's materials into at most
// one diffuse and one normal RGBA8 image: the one material's own texture, or an atlas of up to
// 16 materials in 2 x 2 or 4 x 4 cells with the model's uvs moved into the cells.
#pragma once
#include "base/option.h"
#include "base/span.h"
#include "base/types.h"
#include "base/vec.h"
#include "brennik/tex_decode/decode.h"
#include "quarn/glb/model.h"

namespace brennik {

using namespace base;

struct ModelTextures {
    quarn::GlbModel model;          // unchanged, or with its vertices rebuilt by the uv remap
    Option<RgbaImage> diffuse;
    Option<RgbaImage> normal;
    u32 material_count = 0;         // 0, 1, or the atlas cells used
    u32 decoded_texture_count = 0;  // materials whose base image decoded
    u32 duplicated_vertices = 0;    // vertices copied into a second cell
    u32 cells_per_side = 1;         // 1, 2 or 4
};

inline constexpr u32 ATLAS_CELL = 512;
inline constexpr u32 ATLAS_TILE = 504;
inline constexpr u32 ATLAS_GUTTER = 4;
inline constexpr u32 ATLAS_MAX_MATERIALS = 16;
inline constexpr u32 SINGLE_TEXTURE_MAX_SIDE = 1024;
inline constexpr u8 FLAT_NORMAL_PIXEL[4] = {128, 128, 255, 255};

ModelTextures build_model_textures(quarn::GlbModel model);

// Bilinear resampling to tw x th (sizes of 0 count as 1), each channel times its factor component
// when a factor is given and differs from all ones. None when the source holds fewer bytes than
// its stated size.
Option<Vec<u8>> resize_bilinear(const RgbaImage& src, u32 tw, u32 th, const f32* factor);

// Fills the cell at (cell_x, cell_y) of an atlas `atlas_width` pixels wide with the tile placed
// at (4, 4) inside it and its edge pixels repeated outward. Pixels outside either buffer are
// left alone.
void blit_with_gutter(MutBytes atlas, u32 atlas_width, u32 cell_x, u32 cell_y, u32 cell_size, Bytes tile,
                      u32 tile_width, u32 tile_height);

// The base colour factor as a pixel: infinite or NaN gives 255, else clamp(v, 0, 1) * 255 + 0.5.
void factor_pixel(const f32 factor[4], u8 out[4]);

// A uv component wrapped into [0, 1]: non-finite gives 0.5, inside unchanged, otherwise the
// fraction, where a positive whole number gives 1.
f32 wrap_uv(f32 u);

}  // namespace brennik
