// A native host for unit tests: fills QUARN_LINK with working cells (malloc, a spin lock, a clock
// the test sets, captured debugger output, POSIX-backed file cells) and marks it ready.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace test_host {

// Fills every cell, clears captured output, resets the clock (frequency 1 MHz, counter 0),
// marks the link ready and points LINK_PTR at it. Call at the start of each test.
void install();

void set_frequency(int64_t f);
void set_counter(int64_t c);
// Sets the counter so that clock_us reads ms * 1000 at 1 MHz.
void set_now_ms(uint64_t ms);

// Lines sent to OutputDebugStringA since install().
const std::vector<std::string>& debug_lines();
// Those lines' messages: each without its "[   s.mmm] " time field and its line end.
std::vector<std::string> log_messages();
// How many of those messages equal `message`.
int count_logged(const std::string& message);
// How many of the debug lines contain `part`.
int count_lines_containing(const std::string& part);

// A UTF-16 path as UTF-8, with every '\\' written as '/'.
std::string narrow(const uint16_t* w);

// Makes the next allocations fail (the alloc cell answers null) while true.
void set_alloc_fails(bool fail);

// Memory accounting of the alloc cells: set_alloc_budget refuses every allocation that would
// take the bytes held past `bytes` (~0 for none) and restarts the peak from what is held now;
// went_over_budget says whether one was refused since.
void set_alloc_budget(uint64_t bytes);
uint64_t live_bytes();
uint64_t peak_bytes();
bool went_over_budget();
// How many allocations (alloc and realloc calls) the product has made so far: compare two readings.
uint64_t alloc_calls();

// Makes WriteFile fail while true.
void set_write_fails(bool fail);

// Makes CreateFileW fail (as for a file another process holds without sharing) while true.
void set_open_fails(bool fail);
// Makes ReadFile fail while true.
void set_read_fails(bool fail);

// UTF-16 (NUL-terminated) form of a native path, for cells taking Windows paths.
std::u16string wpath(const std::string& p);

// Reads a whole file natively (for checking what the product wrote).
std::string read_all(const std::string& path);

// A fresh empty folder under the build tree for one test.
std::string temp_dir(const std::string& name);

}  // namespace test_host
