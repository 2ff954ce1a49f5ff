// Textures of the measured game build: the texture dictionary store and its hash, the name
// object and loader that make a dictionary, a dictionary's layout, and the routines that bind a
// texture to a shader parameter.
#pragma once
#include "base/types.h"

namespace quarn_rt::game {

using namespace base;

// The texture dictionary store.
inline constexpr u64 TXD_ARRAY = 0xAB42EC0;
inline constexpr u64 TXD_STRIDE = 0xAB42EC8;
inline constexpr u64 TXD_SLOT_COUNT = 0xAB42ECC;
inline constexpr u64 TXD_HASH_ENTRIES = 0xAB42F08;
inline constexpr u64 TXD_HASH_BUCKETS = 0xAB42F18;
inline constexpr u64 TXD_HASH_BUCKET_COUNT = 0xAB42F20;
inline constexpr u64 NAME_OBJECT_INIT = 0x1BD1F0;
inline constexpr u64 NAME_OBJECT_RELEASE = 0x3C9020;
inline constexpr u64 ASSET_LOADER = 0x274DD60;

// A texture dictionary: name hashes at +32 (u16 count at +40), textures at +48 (u16 count at +56).
inline constexpr u64 DICT_HASHES = 32;
inline constexpr u64 DICT_HASH_COUNT = 40;
inline constexpr u64 DICT_TEXTURES = 48;
inline constexpr u64 DICT_TEXTURE_COUNT = 56;

// Shader parameter name hashes.
inline constexpr u32 DIFFUSE_TEXTURE_HASH = 0xC8E8C282;
inline constexpr u32 NORMAL_TEXTURE_HASH = 0xD7C38241;
inline constexpr u32 FLAT_NORMAL_HASHES[2] = {0x7C0055B9, 0x0CD27763};
// The sampler parameters, in the order a snapshot covers them.
inline constexpr u32 SAMPLER_HASHES[12] = {0xC8E8C282, 0xD7C38241, 0xC1C01CC4, 0x0149D3C3, 0x7C0055B9, 0x0CD27763,
                                           0x12F4EBEB, 0x0814A7FC, 0x50786037, 0xF7589342, 0x7190CD19, 0xCDB6A6B5};

// Texture binding routines.
inline constexpr u64 PARAM_TEXTURE = 0x4EE12A0;      // (block, index) -> texture or 0
inline constexpr u64 SET_GROUP_TEXTURE = 0x293E90;   // (group, hash, texture)
inline constexpr u64 ADD_REF = 0xE9BE0;              // (object, 32, texture or 0, object)
inline constexpr u64 RELEASE_REF = 0x108700;         // (object, 32)
inline constexpr u64 RESTORE_PARAM = 0x4F66840;      // (shader, index, flag, texture or marker, held)
inline constexpr u64 REF_KIND = 32;
// A raw parameter value with this bit set refers to an object that carries references.
inline constexpr u64 PARAM_OBJECT_BIT = 0x8000000000000000ull;

}  // namespace quarn_rt::game
