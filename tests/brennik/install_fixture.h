// A weapon drawable built in test memory at the measured build's layouts, for the install,
// restore, texture and apply tests: a shader group whose shaders carry effect records and
// parameter blocks, a main model list of models and geometries with vertex buffers,
// declarations, vertex formats, index buffers, index stores and cluster data, and three
// lower-detail slots. The game's parameter lookup is a test function placed at its offset.
#pragma once
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "brennik/game_fixture.h"
#include "quarn/glb/model.h"
#include "quarn-rt/game/drawables.h"
#include "quarn-rt/game/textures.h"

namespace install_fixture {

using base::u16;
using base::u32;
using base::u64;
using base::u8;
using game_fixture::get;
using game_fixture::put;

using namespace quarn_rt::game;

// The game's parameter lookup: the 1-based number of the record whose value word is the hash.
inline u64 __attribute__((ms_abi)) fake_param_lookup(u64 effect, u32 hash, u64) {
    u8 count = get<u8>(effect + EFFECT_PARAM_COUNT);
    u64 records = get<u64>(effect + EFFECT_PARAMS);
    for (u32 i = 0; i < count; i++)
        if (get<u32>(records + PARAM_RECORD * i) == hash) return i + 1;
    return 0;
}

// The game's texture routines over the shaders' parameter blocks, with reference counts: a raw
// value with the top bit set refers to the object in its other bits.
constexpr u64 OBJECT_BIT = PARAM_OBJECT_BIT;

struct TextureGame {
    std::map<u64, int> refs;
    int set_calls = 0, restore_calls = 0;
};
inline TextureGame& texture_game() {
    static TextureGame t;
    return t;
}

inline int param_index_of(u64 shader, u32 hash) {
    u64 effect = get<u64>(get<u64>(shader));
    u64 n = fake_param_lookup(effect, hash, 0);
    return n ? get<u16>(get<u64>(effect + EFFECT_PARAMS) + 16 * (n - 1) + 8) : -1;
}

inline void set_raw(u64 block, u64 index, u64 raw) {
    u64 old = get<u64>(block + 8 * index);
    if (old & OBJECT_BIT) texture_game().refs[old & ~OBJECT_BIT]--;
    put<u64>(block + 8 * index, raw);
    if (raw & OBJECT_BIT) texture_game().refs[raw & ~OBJECT_BIT]++;
}

inline u64 __attribute__((ms_abi)) fake_param_texture(u64 block, u64 index) {
    return get<u64>(block + 8 * index) & ~OBJECT_BIT;
}
inline void __attribute__((ms_abi)) fake_set_group_texture(u64 group, u32 hash, u64 texture) {
    texture_game().set_calls++;
    u64 array = get<u64>(group + 16);
    u16 n = get<u16>(group + 24);
    for (u16 i = 0; i < n; i++) {
        u64 shader = get<u64>(array + 8 * i);
        int index = param_index_of(shader, hash);
        if (index >= 0) set_raw(get<u64>(shader + 16), u64(index), texture | OBJECT_BIT);
    }
}
inline void __attribute__((ms_abi)) fake_add_ref(u64 object, u64, u64, u64) { texture_game().refs[object]++; }
inline void __attribute__((ms_abi)) fake_release_ref(u64 object, u64) { texture_game().refs[object]--; }
inline void __attribute__((ms_abi)) fake_restore_param(u64 shader, u64 index, u64, u64 texture, u64 held) {
    texture_game().restore_calls++;
    set_raw(get<u64>(shader + 16), u16(index), held ? (held | OBJECT_BIT) : texture);
}

struct Geometry {
    u64 geometry, vb, decl, vf, vdata, ib, istore, idata;
    u32 vertices;
    u64 vertex_size, index_size;
};

// A shader whose parameters are the given name hashes, at parameter indexes 0, 1, ...
struct Shader {
    u64 shader, effect, block;
};

struct Drawable {
    u64 drawable, group, shader_array, list, model_array;
    std::vector<u64> models;
    std::vector<std::vector<Geometry>> geoms;  // per model
    std::vector<Shader> shaders;
    u64 lods[3];
};

class Builder {
public:
    explicit Builder(game_fixture::GameImage& g) : g_(g) {
        g_.place_call(PARAM_LOOKUP, reinterpret_cast<const void*>(&fake_param_lookup));
        g_.place_call(PARAM_TEXTURE, reinterpret_cast<const void*>(&fake_param_texture));
        g_.place_call(SET_GROUP_TEXTURE, reinterpret_cast<const void*>(&fake_set_group_texture));
        g_.place_call(ADD_REF, reinterpret_cast<const void*>(&fake_add_ref));
        g_.place_call(RELEASE_REF, reinterpret_cast<const void*>(&fake_release_ref));
        g_.place_call(RESTORE_PARAM, reinterpret_cast<const void*>(&fake_restore_param));
        texture_game() = TextureGame{};
    }

    Shader shader(const std::vector<u32>& params) {
        Shader s;
        s.shader = g_.alloc(64);
        u64 step = g_.alloc(8);
        s.effect = g_.alloc(96);
        u64 records = g_.alloc(16 * (params.size() + 1));
        s.block = g_.alloc(8 * (params.size() + 1));
        put<u64>(s.shader, step);
        put<u64>(step, s.effect);
        put<u8>(s.effect + 4, u8(params.size()));
        put<u64>(s.effect + 80, records);
        for (size_t i = 0; i < params.size(); i++) {
            put<u32>(records + PARAM_RECORD * i, params[i]);
            put<u16>(records + PARAM_RECORD * i + 8, u16(i));
            put<u8>(records + PARAM_RECORD * i + 12, 0);
        }
        put<u64>(s.shader + 16, s.block);
        return s;
    }

    // A geometry of `vertices` packed positions (channel 0 at offset 128, 8 bytes each) with
    // `index_words` of cluster data and the given cluster descriptor. The vertex and index bytes
    // are filled with a recognisable pattern.
    Geometry geometry(u32 vertices, u32 index_words, u64 descriptor, u8 fill) {
        Geometry r{};
        r.geometry = g_.alloc(80);
        r.vb = g_.alloc(80);
        r.decl = g_.alloc(320);
        r.vf = g_.alloc(80);
        r.vertices = vertices;
        r.vertex_size = 128 + 8ull * vertices;
        if (r.vertex_size < 128) r.vertex_size = 128;
        r.vdata = g_.alloc(r.vertex_size);
        r.ib = g_.alloc(16);
        r.istore = g_.alloc(64);
        r.index_size = 4ull * index_words;
        r.idata = g_.alloc(r.index_size + 16);
        put<u64>(r.geometry + 8, r.vb);
        put<u64>(r.geometry + 32, r.vf);
        put<u64>(r.geometry + 64, r.ib);
        put<u64>(r.vb + 24, r.vdata);
        put<u64>(r.vb + 64, r.decl);
        put<u64>(r.vf + 8, 1);           // channel 0 only
        put<u8>(r.vf + 24, 0x50);        // its format code
        put<u32>(r.decl + 0, 128);       // channel 0 offset
        put<u8>(r.decl + 208, 8);        // channel 0 element size
        put<u32>(r.decl + 312, (vertices << 10) | 0x155);
        // Header: position offset 0 and step 1e-3 per unit on every axis.
        float step = 1e-3f;
        for (int w = 28; w <= 30; w++) put<float>(r.vdata + 4 * w, step);
        for (u64 i = 128; i < r.vertex_size; i++) put<u8>(r.vdata + i, u8(fill + i));
        put<u64>(r.ib + 0, r.istore);
        put<u64>(r.ib + 8, descriptor);
        put<u32>(r.istore + 8, index_words);
        put<u64>(r.istore + 24, r.idata);
        for (u64 i = 0; i < r.index_size; i++) put<u8>(r.idata + i, u8(fill * 3 + i));
        return r;
    }

    // A drawable over the given models (each a list of geometries) and shaders.
    Drawable drawable(std::vector<std::vector<Geometry>> models, std::vector<Shader> shaders, u64 at = 0) {
        Drawable d;
        d.drawable = at ? at : g_.alloc(272);
        d.group = g_.alloc(32);
        d.shader_array = g_.alloc(8 * shaders.size());
        for (size_t i = 0; i < shaders.size(); i++) put<u64>(d.shader_array + 8 * i, shaders[i].shader);
        put<u64>(d.drawable + 16, d.group);
        put<u64>(d.group + 16, d.shader_array);
        put<u16>(d.group + 24, u16(shaders.size()));
        d.list = g_.alloc(16);
        d.model_array = g_.alloc(8 * models.size());
        put<u64>(d.drawable + 80, d.list);
        put<u64>(d.list, d.model_array);
        put<u16>(d.list + 8, u16(models.size()));
        for (size_t m = 0; m < models.size(); m++) {
            u64 model = g_.alloc(48);
            u64 garray = g_.alloc(8 * models[m].size());
            u64 shader_idx = g_.alloc(2 * models[m].size() + 2);
            put<u64>(d.model_array + 8 * m, model);
            put<u64>(model + 8, garray);
            put<u16>(model + 16, u16(models[m].size()));
            put<u64>(model + 32, shader_idx);
            for (size_t i = 0; i < models[m].size(); i++) put<u64>(garray + 8 * i, models[m][i].geometry);
            d.models.push_back(model);
        }
        for (int i = 0; i < 3; i++) {
            d.lods[i] = g_.alloc(16);
            put<u64>(d.drawable + 88 + 8 * i, d.lods[i]);
        }
        d.geoms = std::move(models);
        d.shaders = std::move(shaders);
        return d;
    }

    // A second drawable over the same model list (as the game's copies of one model share it).
    Drawable sharing(const Drawable& of) {
        Drawable d = of;
        d.drawable = g_.alloc(272);
        put<u64>(d.drawable + 16, of.group);
        put<u64>(d.drawable + 80, of.list);
        for (int i = 0; i < 3; i++) {
            d.lods[i] = g_.alloc(16);
            put<u64>(d.drawable + 88 + 8 * i, d.lods[i]);
        }
        return d;
    }

private:
    game_fixture::GameImage& g_;
};

// Copies of memory ranges, to compare game memory before and after.
class Snapshot {
public:
    void add(u64 a, u64 n) { ranges_.push_back({a, std::vector<u8>(reinterpret_cast<u8*>(a), reinterpret_cast<u8*>(a) + n)}); }
    void add_geometry(const Geometry& g) {
        add(g.vdata, g.vertex_size);
        add(g.idata, g.index_size);
        add(g.decl, 316);
        add(g.ib, 16);
    }
    void add_drawable(const Drawable& d) {
        add(d.drawable, 128);
        for (const auto& m : d.geoms)
            for (const Geometry& g : m) add_geometry(g);
        for (u64 model : d.models) add(get<u64>(model + 32), 16);
        for (const Shader& s : d.shaders) add(s.block, 64);
    }
    // The address of the first byte that differs, or 0.
    u64 first_difference() const {
        for (const auto& r : ranges_)
            for (size_t i = 0; i < r.second.size(); i++)
                if (reinterpret_cast<const u8*>(r.first)[i] != r.second[i]) return r.first + i;
        return 0;
    }

private:
    std::vector<std::pair<u64, std::vector<u8>>> ranges_;
};

// A small quad model: two triangles, four vertices, in the game's axes.
inline quarn::GlbModel quad_model(int copies = 1) {
    quarn::GlbModel m;
    for (int c = 0; c < copies; c++) {
        float z = float(c) * 0.01f;
        u32 b = u32(m.positions.len());
        m.positions.push(quarn::Float3{{0.0f, 0.0f, z}});
        m.positions.push(quarn::Float3{{0.1f, 0.0f, z}});
        m.positions.push(quarn::Float3{{0.1f, 0.1f, z}});
        m.positions.push(quarn::Float3{{0.0f, 0.1f, z}});
        for (int i = 0; i < 4; i++) {
            m.normals.push(quarn::Float3{{0, 0, 1}});
            m.uvs.push(quarn::Float2{{float(i & 1), float(i >> 1)}});
        }
        u32 idx[6] = {b, b + 1, b + 2, b, b + 2, b + 3};
        for (u32 i : idx) m.indices.push(i);
    }
    return m;
}

}  // namespace install_fixture
