// Game memory for the mod's tests: a zero-filled, executable stand-in for the game image at
// QUARN_LINK.game_base (as long as the measured build's image; pages are only touched when
// written), an arena of readable memory for structures the game keeps on its heap, and
// trampolines that let game offsets call the test's own functions.
#pragma once
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "quarn-rt/game/image.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/host.h"
#include "support/test_host.h"

namespace game_fixture {

constexpr uint64_t IMAGE_SIZE = 0xB100000;

// The game's import cells of the measured build that the guarded readers use.
constexpr uint64_t import_cell(const char* function) {
    for (const quarn_rt::game::ImportCell& c : quarn_rt::game::IMPORT_CELLS) {
        size_t i = 0;
        while (i < c.function.len && function[i] == c.function.ptr[i]) i++;
        if (i == c.function.len && function[i] == 0) return c.cell_offset;
    }
    return 0;
}
constexpr uint64_t CELL_VIRTUAL_QUERY_EX = import_cell("VirtualQueryEx");
constexpr uint64_t CELL_GET_CURRENT_PROCESS = import_cell("GetCurrentProcess");

// VirtualQueryEx over this process's mappings as /proc/self/maps lists them.
__attribute__((ms_abi)) inline uint64_t fake_virtual_query_ex(void*, const void* address, void* out, uint64_t size) {
    if (size < 48) return 0;
    uint64_t a = reinterpret_cast<uint64_t>(address), prev_end = 0;
    uint64_t info[6] = {};  // BaseAddress, AllocationBase, (protect, partition), RegionSize, (State, Protect), Type
    uint32_t state = 0x10000, protect = 0x01;
    uint64_t base = a & ~0xFFFull, region = 0x1000;
    if (FILE* f = std::fopen("/proc/self/maps", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long s = 0, e = 0;
            char perms[8] = {};
            if (std::sscanf(line, "%llx-%llx %7s", &s, &e, perms) != 3) continue;
            if (a < s) {  // in the gap before this mapping: free
                base = prev_end;
                region = s - prev_end;
                break;
            }
            prev_end = e;
            if (a >= e) continue;
            bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
            protect = !r ? 0x01 : x ? (w ? 0x40 : 0x20) : (w ? 0x04 : 0x02);
            state = 0x1000;
            base = s;
            region = e - s;
            break;
        }
        std::fclose(f);
    }
    info[0] = base;
    info[1] = base;
    info[3] = region;
    info[4] = uint64_t(state) | (uint64_t(protect) << 32);
    info[5] = 0x20000;
    std::memcpy(out, info, 48);
    return 48;
}
__attribute__((ms_abi)) inline void* fake_get_current_process() { return reinterpret_cast<void*>(-1); }

// Maps a fresh game image once per test (unmapped by the destructor) and points the link at it.
class GameImage {
public:
    GameImage() {
        test_host::install();
        void* p = mmap(nullptr, IMAGE_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        base_ = reinterpret_cast<uint64_t>(p);
        QUARN_LINK.game_base = base_;
        QUARN_LINK.game_timestamp = quarn_rt::MEASURED_GAME_TIMESTAMP;
        // The game's imports serve the memory query (there is no fault handler natively).
        put_cell(CELL_VIRTUAL_QUERY_EX, reinterpret_cast<uint64_t>(&fake_virtual_query_ex));
        put_cell(CELL_GET_CURRENT_PROCESS, reinterpret_cast<uint64_t>(&fake_get_current_process));
        quarn_rt::guard_forget();
        // The arena is followed by a page without access, so reads past its end fail.
        arena_ = static_cast<uint8_t*>(
            mmap(nullptr, ARENA + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        mprotect(arena_ + ARENA, 4096, PROT_NONE);
    }
    ~GameImage() {
        munmap(reinterpret_cast<void*>(base_), IMAGE_SIZE);
        munmap(arena_, ARENA + 4096);
        QUARN_LINK.game_base = 0;
    }
    GameImage(const GameImage&) = delete;
    GameImage& operator=(const GameImage&) = delete;

    uint64_t base() const { return base_; }
    uint64_t at(uint64_t off) const { return base_ + off; }

    // Zeroed heap memory, 16-byte aligned, never reused within a test.
    uint64_t alloc(size_t n, size_t align = 16) {
        used_ = (used_ + align - 1) & ~(align - 1);
        uint64_t a = reinterpret_cast<uint64_t>(arena_) + used_;
        used_ += n;
        if (used_ > ARENA) abort();
        return a;
    }
    // The arena's end, for reads that must run into memory without access.
    uint64_t arena_end() const { return reinterpret_cast<uint64_t>(arena_) + ARENA; }

    // At game offset `off`: movabs rax, fn; jmp rax (rax is volatile and carries no argument).
    void place_call(uint64_t off, const void* fn) {
        uint8_t code[12] = {0x48, 0xB8};
        uint64_t target = reinterpret_cast<uint64_t>(fn);
        std::memcpy(code + 2, &target, 8);
        code[10] = 0xFF;
        code[11] = 0xE0;
        std::memcpy(reinterpret_cast<void*>(at(off)), code, sizeof(code));
    }

private:
    void put_cell(uint64_t off, uint64_t v) { std::memcpy(reinterpret_cast<void*>(base_ + off), &v, 8); }
    static constexpr size_t ARENA = size_t(256) << 20;
    uint64_t base_ = 0;
    uint8_t* arena_ = nullptr;
    size_t used_ = 0;
};

template <class T>
inline void put(uint64_t addr, T v) { std::memcpy(reinterpret_cast<void*>(addr), &v, sizeof(T)); }
template <class T>
inline T get(uint64_t addr) {
    T v;
    std::memcpy(&v, reinterpret_cast<const void*>(addr), sizeof(T));
    return v;
}
inline void put_bytes(uint64_t addr, const void* p, size_t n) { std::memcpy(reinterpret_cast<void*>(addr), p, n); }

}  // namespace game_fixture
