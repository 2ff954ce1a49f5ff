// The stand-in game's own machinery, without the DLL: the image is image memory of the main
// executable, and stubs placed at game offsets reach stand-in functions with their arguments.
#include <windows.h>

#include <cstring>

#include "game/game.h"
#include "lib/record.h"
#include "lib/scenario.h"

using namespace standin;

namespace {

struct SixArgs {
    uint64_t a[6];
};
Recorder<SixArgs> g_six;

// The sum makes the return value depend on every argument, while the recorder keeps each one in
// its own place, which the sum alone could not tell apart.
uint64_t six_args(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f) {
    g_six.add({{a, b, c, d, e, f}});
    return a + b + c + d + e + f;
}

float scaled(float x, double y) { return float(x * y); }

constexpr uint64_t SIX_ARGS_OFFSET = 0x1000;
constexpr uint64_t FLOAT_OFFSET = 0xB0FFF00;  // near the image's end

}  // namespace

SELF_CHECK(game_image) {
    MEMORY_BASIC_INFORMATION mbi{};
    VirtualQuery(game_ptr(0), &mbi, sizeof mbi);
    check((game_base() & 0xFFF) == 0, "the game image is 4096-aligned (0x%llx)", (unsigned long long)game_base());
    check(mbi.Type == MEM_IMAGE && mbi.AllocationBase == GetModuleHandleW(nullptr),
          "its pages are image memory of the main executable");
    VirtualQuery(game_ptr(GAME_IMAGE_SIZE - 1), &mbi, sizeof mbi);
    check(mbi.Type == MEM_IMAGE && mbi.AllocationBase == GetModuleHandleW(nullptr), "up to its last byte");
    check(game_ptr(GAME_IMAGE_SIZE - 1)[0] == 0 && game_ptr(0x123456)[0] == 0, "it starts zero-filled");

    place_stub(SIX_ARGS_OFFSET, reinterpret_cast<const void*>(&six_args));
    auto six = reinterpret_cast<uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)>(
        game_ptr(SIX_ARGS_OFFSET));
    // Each argument fills one decimal digit, so the sum must be 654321. Under the Windows x64
    // convention the first four travel in registers and the last two on the stack, hence the
    // separate look at a[4] and a[5].
    uint64_t r = six(1, 20, 300, 4000, 50000, 600000);
    std::vector<SixArgs> calls = g_six.all();
    check(r == 654321 && calls.size() == 1 && calls[0].a[4] == 50000 && calls[0].a[5] == 600000,
          "a stub reaches its function with register and stack arguments and returns its result");
    // An E9 jump counts from the end of its own instruction, so the distance starts at offset
    // 0x1000 + STUB_SIZE and ends at the first byte past the image.
    int32_t rel = int32_t(GAME_IMAGE_SIZE - (SIX_ARGS_OFFSET + STUB_SIZE));
    check(game_ptr(SIX_ARGS_OFFSET)[0] == 0xE9 && std::memcmp(game_ptr(SIX_ARGS_OFFSET) + 1, &rel, 4) == 0 &&
              game_ptr(SIX_ARGS_OFFSET)[STUB_SIZE] == 0,
          "the first stub's bytes are E9 and the distance to the first trampoline, and nothing after them changed");
    // This second call brings the count to 2. The offset one byte further holds no stub of its own
    // and must answer 0.
    six(0, 0, 0, 0, 0, 0);
    check(stub_calls(SIX_ARGS_OFFSET) == 2 && stub_calls(SIX_ARGS_OFFSET + 1) == 0, "the stub counts its calls");

    place_stub(FLOAT_OFFSET, reinterpret_cast<const void*>(&scaled));
    auto f = reinterpret_cast<float (*)(float, double)>(game_ptr(FLOAT_OFFSET));
    // 1.5, 4.0 and 6.0 are exact in binary, so comparing with == is sound here.
    check(f(1.5f, 4.0) == 6.0f, "a stub keeps vector arguments and results");

    plant_bytes(0x2000, {0x48, 0x89, 0x5C, 0x24, 0x08});
    // Five bytes fill 0x2000 to 0x2004, so 0x2005 must still be zero.
    check(game_ptr(0x2000)[0] == 0x48 && game_ptr(0x2000)[4] == 0x08 && game_ptr(0x2005)[0] == 0,
          "planted bytes land at their offset");
}
