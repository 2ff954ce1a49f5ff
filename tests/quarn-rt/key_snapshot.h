// A key snapshot with the given virtual keys down, for the keyboard tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "quarn-rt/key_state.h"

inline quarn_rt::KeySnapshot snapshot_of(const std::vector<uint8_t>& vks) {
    quarn_rt::KeySnapshot s;
    std::memset(s.vk, 0, sizeof s.vk);
    for (uint8_t vk : vks) s.vk[vk] = 0x80;
    return s;
}
