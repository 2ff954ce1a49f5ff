// Scenarios: named functions, one run per process, each printing its checks and ending with the
// line "N passed, N failed".
//
// A scenario is written at the start of a line as
//
//     SCENARIO(name_in_lower_case) {
//         ...
//     }
//
// in any standin/**/*.cpp file; the build makes one test per such line, so a new file of scenarios
// needs no other registration. A scenario runs the DLL. The stand-in's checks of itself (its game
// image, its pictures, its loaders, its pages), which never load the DLL, are written
// SELF_CHECK(name) instead: their tests are named self_check.<name>, scenario.<name> for the rest,
// and `standin.exe --list` lists them apart. BENCHMARK(name) is a run that measures instead of
// checking; no test runs it, `make bench` does. SCENARIO_PART(name) is a run that only another
// scenario starts (run_part), as a process of its own on that scenario's game folder: what one
// run of the game leaves behind for the next.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>

namespace standin {

using ScenarioFn = void (*)();

enum class ScenarioKind { ThroughTheDll, SelfCheck, Benchmark, Part };

struct Registration {
    Registration(const char* name, ScenarioFn fn, ScenarioKind kind);
};

#define SCENARIO(name)                                                                                            \
    static void scenario_##name();                                                                               \
    static const ::standin::Registration scenario_reg_##name(#name, scenario_##name,                             \
                                                              ::standin::ScenarioKind::ThroughTheDll);            \
    static void scenario_##name()

#define SELF_CHECK(name)                                                                                          \
    static void scenario_##name();                                                                               \
    static const ::standin::Registration scenario_reg_##name(#name, scenario_##name,                             \
                                                              ::standin::ScenarioKind::SelfCheck);                \
    static void scenario_##name()

#define BENCHMARK(name)                                                                                           \
    static void scenario_##name();                                                                               \
    static const ::standin::Registration scenario_reg_##name(#name, scenario_##name,                             \
                                                              ::standin::ScenarioKind::Benchmark);                \
    static void scenario_##name()

#define SCENARIO_PART(name)                                                                                       \
    static void scenario_##name();                                                                               \
    static const ::standin::Registration scenario_reg_##name(#name, scenario_##name,                             \
                                                              ::standin::ScenarioKind::Part);                     \
    static void scenario_##name()

// Runs the part `name` as a new standin.exe process on this scenario's game folder (left as it
// is) and waits for it to end; its lines are printed among this scenario's. True when every
// check of the part passed.
bool run_part(const std::string& name);

// printf-style formatting into a std::string.
std::string strf(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));

// One check: prints "ok    what" or "FAIL  what" and counts it. Returns `ok`.
bool check(bool ok, const char* fmt, ...) __attribute__((format(gnu_printf, 2, 3)));
// Equality of two texts; on failure both are shown (with control characters escaped).
bool check_text(const std::string& got, const std::string& want, const char* what);
// Whether `text` contains `part`; on failure the text is shown.
bool check_contains(const std::string& text, const std::string& part, const char* what);

// An information line, not counted.
void note(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
// Prints a block of text, each line indented (used for logs and debugger output).
void print_block(const std::string& title, const std::string& text);

// Ends the scenario from any thread: prints the closing line and ends the process with a
// non-zero code when a check failed.
[[noreturn]] void finish();

// The scenario's name and its own game folder: <exe folder>\games\<name>\ (emptied at start,
// ends with a backslash).
const std::string& scenario_name();
const std::wstring& game_folder();
// The folder of standin.exe, ending with a backslash.
const std::wstring& exe_folder();

// The whole content of a file ("" when it cannot be read), opened sharing read, write and delete.
std::string read_whole_file(const std::wstring& path);
// Creates or truncates the file and writes `bytes`; false when it cannot be opened or written whole.
bool write_whole_file(const std::wstring& path, const std::string& bytes);
bool file_exists(const std::wstring& path);
// Text with CR, LF, NUL and other control bytes written as \r, \n, \0, \xNN.
std::string escaped(const std::string& text);
std::string narrow(const std::wstring& w);

// A second process (standin.exe --hold) that opens the file without sharing it and keeps it
// open until release_held: what another program holding the file looks like to the DLL. `held`
// is false when the process did not get the file within 10 s.
struct HeldFile {
    void* process = nullptr;
    void* release = nullptr;
    bool held = false;
};
HeldFile hold_in_other_process(const std::wstring& path);
// Lets the other process close the file and waits for it to end.
void release_held(HeldFile& h);

// Runs `fn` on a new thread and returns a handle to wait on; `join` waits (up to `ms`) and closes it.
void* spawn(std::function<void()> fn);
bool join(void* thread, uint32_t ms = 30000);

}  // namespace standin
