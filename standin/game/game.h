// The stand-in game: its image, the routines placed in it, and the game thread that calls the
// cheat-input handler (the DLL's input hook) once a frame.
//
// The image is a zero-filled, 4096-aligned region of standin.exe's own .bss, as long as the
// measured game build's image, so its pages are image memory of the main executable. Every game
// offset the DLL uses is relative to game_base(). Data offsets are writable as they are; code
// offsets are made executable by place_stub or make_executable.
//
// Adding a game routine: write the stand-in function with the Windows x64 convention (any
// ordinary function of this program), record what it needs, and place it:
//
//     static uint64_t my_routine(uint64_t a, uint64_t b) { ...; return 1; }
//     place_stub(SOME_ROUTINE_OFFSET, (void*)&my_routine);
//     ... run frames ...
//     check(stub_calls(SOME_ROUTINE_OFFSET) == 1, "...");
//
// Adding expected bytes: plant_bytes(offset, {0x48, 0x89, ...}) writes them at the offset; the
// DLL's table of the stand-in game's byte runs must agree with what the scenario plants.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <vector>

namespace standin {

// The measured build's image is this long; every built-in offset lies below it.
constexpr uint64_t GAME_IMAGE_SIZE = 0xB100000;

uint64_t game_base();
uint8_t* game_ptr(uint64_t off);
// The address of a game offset, as the game's own pointers hold it.
inline uint64_t game_addr(uint64_t off) { return game_base() + off; }
template <class T>
T* game_at(uint64_t off) { return reinterpret_cast<T*>(game_ptr(off)); }

// A value of type T written to or read from any address of this process (game memory, objects
// the scenarios build for the game), unaligned.
template <class T>
void put(uint64_t addr, T v) { std::memcpy(reinterpret_cast<void*>(addr), &v, sizeof v); }
template <class T>
T get(uint64_t addr) {
    T v;
    std::memcpy(&v, reinterpret_cast<const void*>(addr), sizeof v);
    return v;
}

// Makes [off, off + len) readable, writable and executable.
void make_executable(uint64_t off, size_t len);

// Writes at `off` a 5-byte relative jump (E9, then a 32-bit displacement) to a trampoline just past
// the image that counts the call and jumps on to `fn` with every register as the caller left it
// (the count goes through r10 and the jump through r11, both volatile and neither an argument
// register). The range becomes executable. The n-th stub placed in a run (from 0) has its
// trampoline at image offset GAME_IMAGE_SIZE + 32 n, so a scenario that places its stubs in a
// fixed order gets the same five bytes at each offset on every run; the bytes that follow are
// untouched. Placing a stub again at the same offset keeps its trampoline and count.
constexpr size_t STUB_SIZE = 5;
void place_stub(uint64_t off, const void* fn);
// Calls that reached the stub at `off` so far (0 for an offset without a stub).
uint64_t stub_calls(uint64_t off);

// Writes bytes into the image.
void plant_bytes(uint64_t off, std::initializer_list<uint8_t> bytes);
void plant_bytes(uint64_t off, const void* bytes, size_t len);

// ---- the cheat-input handler and its continuation ----

// The argument registers the game's handler is entered with.
struct InputRegs {
    uint64_t rcx, rdx, r8, r9;
    uint64_t xmm[4][2];  // xmm0 to xmm3, low then high 64 bits
};
// Distinct values for one call, from a thread salt and a call number.
InputRegs input_regs_for(uint32_t salt, uint64_t n);

// Enters `handler` (normally dll().input_hook) as the game enters its cheat-input handler, with
// `regs` in rcx, rdx, r8, r9 and xmm0-xmm3. The link's continuation (continuation_address())
// stands in for the game's own handler: it records what arrived and returns to the caller.
struct HookOutcome {
    bool reached;   // the continuation ran exactly once
    bool intact;    // the eight argument registers arrived unchanged
    bool stack_ok;  // the stack pointer at the continuation was the one the handler was entered with
};
HookOutcome enter_cheat_input(void* handler, const InputRegs& regs);
void* continuation_address();

// Totals over every call of enter_cheat_input on every thread.
struct InputStats {
    uint64_t calls, reached, intact, stack_ok;
};
InputStats input_stats();

// ---- the game thread ----

// Starts the game thread (once). Each frame: the clock advances by frame_ms (default 16), the
// frame callback runs, then the cheat-input handler is entered with input_regs_for(1, frame).
void start_game_thread();
// While held, frames do not enter the first DLL (dll()), only its further copies: a mod loader
// that starts that mod later.
void hold_back_first_dll(bool held);
uint32_t game_thread_id();
void set_frame_ms(uint64_t ms);
// Runs on the game thread at the start of every frame, before the handler; for game logic.
void set_frame_callback(std::function<void(uint64_t frame)> fn);
// Runs `n` frames and waits for them (false when they did not end within `ms`).
bool run_frames(int n, uint32_t ms = 30000);
// Asks for `n` frames without waiting; wait_frames waits until every asked frame ran.
void run_frames_async(int n);
bool wait_frames(uint32_t ms = 30000);
// How long each frame's call of the first DLL's input hook took, in microseconds of real time,
// since the last clear (the frames' own clock is the stand-in's and says nothing about speed).
std::vector<double> input_hook_times_us();
void clear_input_hook_times();

// Frames run so far.
uint64_t frames_run();

}  // namespace standin
