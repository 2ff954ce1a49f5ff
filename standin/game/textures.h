// The stand-in game's texture dictionaries (scenarios/textures.cpp): the dictionary hash table,
// the dictionary pool, the asset table and the name-object routines and asset loader at their
// offsets of the measured build. Its loader takes a load request only with a well-formed DDS file
// (magic, header size, flags, size, pitch, pixel format, masks and length), then registers the
// dictionary in the next slot of the pool and at the head of its hash's chain and answers 4.
#pragma once

namespace standin {

// Plants the globals and routines above (the texture tables start empty).
void install_texture_game();

}  // namespace standin
