// The ANSI printf family, so %zu and %llu format as everywhere else.
#define __USE_MINGW_ANSI_STDIO 1
#include "lib/scenario.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <vector>

namespace standin {

namespace {

// Keeps a table of named runs, starts the one the command line asks for, and reports its checks.
// Registration objects fill the table before main; run_main looks a name up, prepares the folders,
// starts the watchdog thread and calls the function. Checks from any thread go through record,
// which updates the shared counters and prints through out, and finish turns those counters into
// the exit code. The same executable also starts itself again, either to run a part on the current
// game folder or to hold a file open.
struct Entry {
    ScenarioFn fn;
    ScenarioKind kind;
};

// A function-local static is built on first use, so Registration objects in other source files can
// add entries during static initialisation, whatever order those files are initialised in. The map
// keeps names sorted, which gives --list its order.
std::map<std::string, Entry>& registry() {
    static std::map<std::string, Entry> r;
    return r;
}

SRWLOCK g_out_lock = SRWLOCK_INIT;
std::atomic<int> g_passed{0};
std::atomic<int> g_failed{0};
std::string g_name;
std::wstring g_game_folder;
std::wstring g_exe_folder;

// Straight to the standard output handle, so a line is complete even when another thread ends
// the process right after it.
void out(const std::string& s) {
    AcquireSRWLockExclusive(&g_out_lock);
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD done = 0;
    WriteFile(h, s.data(), DWORD(s.size()), &done, nullptr);
    ReleaseSRWLockExclusive(&g_out_lock);
}

// A va_list can be walked only once, so the length is measured on a copy and the text written from
// the original. For "%d" with 42, n is 2 and the second call gets size 3, its terminator landing
// on the string's own. A formatting error (negative n) gives an empty string.
std::string vstrf(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string s(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) vsnprintf(s.data(), s.size() + 1, fmt, ap);
    return s;
}

bool record(bool ok, const std::string& what) {
    (ok ? g_passed : g_failed)++;
    out(std::string(ok ? "ok    " : "FAIL  ") + what + "\n");
    return ok;
}

}  // namespace

// Registering a name again replaces the earlier entry, so names must differ across all kinds, not
// just within one.
Registration::Registration(const char* name, ScenarioFn fn, ScenarioKind kind) { registry()[name] = {fn, kind}; }

std::string strf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vstrf(fmt, ap);
    va_end(ap);
    return s;
}

bool check(bool ok, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string what = vstrf(fmt, ap);
    va_end(ap);
    return record(ok, what);
}

bool check_text(const std::string& got, const std::string& want, const char* what) {
    if (got == want) return record(true, what);
    return record(false, strf("%s\n        got:  \"%s\"\n        want: \"%s\"", what, escaped(got).c_str(),
                              escaped(want).c_str()));
}

// An empty part is found in every text, so that check passes.
bool check_contains(const std::string& text, const std::string& part, const char* what) {
    if (text.find(part) != std::string::npos) return record(true, what);
    return record(false, strf("%s\n        looked for: \"%s\"\n        in:         \"%s\"", what,
                              escaped(part).c_str(), escaped(text).c_str()));
}

void note(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vstrf(fmt, ap);
    va_end(ap);
    out("      " + s + "\n");
}

// The block is built whole and printed with one call, so lines from other threads cannot land
// inside it. A CR before the LF is dropped, and a final LF adds no empty line: "a\r\n\nb\n" prints
// a, an empty line and b.
void print_block(const std::string& title, const std::string& text) {
    std::string s = "      " + title + ":\n";
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        s += "        | " + line + "\n";
        at = end + 1;
    }
    out(s);
}

// Success needs at least one passed check as well as no failed one: a run that checks nothing
// prints "0 passed, 0 failed" and exits with 1.
[[noreturn]] void finish() {
    out(strf("%d passed, %d failed\n", g_passed.load(), g_failed.load()));
    // TerminateProcess rather than ExitProcess: other threads may be inside the DLL or hold a lock,
    // and nothing of this process needs tearing down.
    TerminateProcess(GetCurrentProcess(), g_failed.load() == 0 && g_passed.load() > 0 ? 0 : 1);
    for (;;) Sleep(1000);
}

const std::string& scenario_name() { return g_name; }
const std::wstring& game_folder() { return g_game_folder; }
const std::wstring& exe_folder() { return g_exe_folder; }

// An empty file and one that cannot be opened both give ""; file_exists tells them apart.
std::string read_whole_file(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "";
    std::string s;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) s.append(buf, got);
    CloseHandle(h);
    return s;
}

bool write_whole_file(const std::wstring& path, const std::string& bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    BOOL ok = WriteFile(h, bytes.data(), DWORD(bytes.size()), &done, nullptr);
    CloseHandle(h);
    return ok && done == bytes.size();
}

// True for a folder as well as for a file.
bool file_exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string escaped(const std::string& text) {
    std::string s;
    // Unsigned, so bytes from 0x80 up are not taken for control characters and UTF-8 text passes
    // through unchanged. A tab becomes \x09.
    for (unsigned char c : text) {
        if (c == '\r') s += "\\r";
        else if (c == '\n') s += "\\n";
        else if (c == '\0') s += "\\0";
        else if (c == '"' || c == '\\') (s += '\\') += char(c);
        else if (c < 0x20 || c == 0x7F) s += strf("\\x%02x", c);
        else s += char(c);
    }
    return s;
}

std::string narrow(const std::wstring& w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

namespace {
// Owns the function object that spawn allocated, and deletes it once the call has returned.
DWORD WINAPI thread_main(void* arg) {
    auto* fn = static_cast<std::function<void()>*>(arg);
    (*fn)();
    delete fn;
    return 0;
}
}  // namespace

// The function moves to the heap because the new thread may start after this call has returned and
// its parameter is gone. When no thread can be created the result is null, which join answers with
// false.
void* spawn(std::function<void()> fn) {
    auto* heap_fn = new std::function<void()>(std::move(fn));
    return CreateThread(nullptr, 0, thread_main, heap_fn, 0, nullptr);
}

// On a timeout the handle stays open, so the same thread can be joined again; after true it must
// not be used.
bool join(void* thread, uint32_t ms) {
    if (!thread) return false;
    bool done = WaitForSingleObject(thread, ms) == WAIT_OBJECT_0;
    if (done) CloseHandle(thread);
    return done;
}

// ---- the program's entry ----

namespace {

constexpr DWORD SCENARIO_TIME_LIMIT_MS = 60000;

// Runs beside the scenario for the life of the process. A scenario that finishes in time ends the
// process and this thread with it; otherwise the failed check recorded here makes the exit code 1.
DWORD WINAPI watchdog(void*) {
    Sleep(SCENARIO_TIME_LIMIT_MS);
    record(false, strf("the scenario ended within %lu ms", SCENARIO_TIME_LIMIT_MS));
    finish();
}

// Keeps the last slash, so names can be appended directly: C:\t\standin.exe gives C:\t\.
std::wstring folder_of_exe() {
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, buf, DWORD(std::size(buf)));
    std::wstring p(buf, n);
    size_t slash = p.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring(L".\\") : p.substr(0, slash + 1);
}

}  // namespace

namespace {

// standin.exe --hold PATH READY RELEASE: opens PATH sharing nothing, sets the event READY, and
// closes it once the event RELEASE is set (or after 60 s).
int hold_main(wchar_t** argv) {
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
    HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, argv[4]);
    if (!ready || !release) return 3;
    HANDLE f = CreateFileW(argv[2], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 4;
    // Signalled only once the file is open, since the parent takes this event as proof that it is
    // held. If the open fails, the parent sees this process end instead.
    SetEvent(ready);
    WaitForSingleObject(release, 60000);
    CloseHandle(f);
    return 0;
}

}  // namespace

HeldFile hold_in_other_process(const std::wstring& path) {
    static int serial = 0;
    // Process id and serial keep the event names apart between concurrent runs and between several
    // holds in one run, for example standin-hold-1234-2-ready.
    std::wstring base = L"standin-hold-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial);
    std::wstring ready_name = base + L"-ready", release_name = base + L"-release";
    HeldFile h;
    // Both events are manual-reset and start unset, so a signal given before the other side begins
    // to wait is not lost.
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
    h.release = CreateEventW(nullptr, TRUE, FALSE, release_name.c_str());
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --hold \"" + path + L"\" " + ready_name + L" " + release_name;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (ready && h.release &&
        CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        h.process = pi.hProcess;
        HANDLE both[2] = {ready, pi.hProcess};
        // Waiting on the process too means an early exit of the helper ends the wait at once, with
        // held false, rather than after the full 10 s.
        h.held = WaitForMultipleObjects(2, both, FALSE, 10000) == WAIT_OBJECT_0;
    }
    if (ready) CloseHandle(ready);
    return h;
}

// The event must be set before the wait, as the helper keeps the file until then. Clearing the
// struct at the end makes a second call do nothing.
void release_held(HeldFile& h) {
    if (h.release) SetEvent(h.release);
    if (h.process) {
        WaitForSingleObject(h.process, 30000);
        CloseHandle(h.process);
    }
    if (h.release) CloseHandle(h.release);
    h = HeldFile();
}

bool run_part(const std::string& name) {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring wname(name.begin(), name.end());
    // The folder without its last backslash, which would escape the closing quote.
    std::wstring folder = g_game_folder.substr(0, g_game_folder.size() - 1);
    std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --part " + wname + L" \"" + folder + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    CloseHandle(pi.hThread);
    DWORD code = 1;
    bool ended = WaitForSingleObject(pi.hProcess, SCENARIO_TIME_LIMIT_MS) == WAIT_OBJECT_0;
    if (ended) GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    // The part counts its checks in its own process and only the exit code comes back, so a failed
    // part counts here only when the caller passes this result to check.
    return ended && code == 0;
}

int run_main(int argc, wchar_t** argv) {
    // Handled before any scenario set-up: the helper needs no registry entry, game folder or
    // watchdog, and prints no lines of its own.
    if (argc == 5 && std::wstring(argv[1]) == L"--hold") return hold_main(argv);
    if (argc == 4 && std::wstring(argv[1]) == L"--part") {
        // A part of another scenario: its name, and that scenario's game folder, kept as it is.
        g_name = narrow(argv[2]);
        auto it = registry().find(g_name);
        if (it == registry().end() || it->second.kind != ScenarioKind::Part) {
            out("unknown scenario part: " + g_name + "\n");
            return 2;
        }
        g_exe_folder = folder_of_exe();
        // Puts back the backslash that run_part took off.
        g_game_folder = std::wstring(argv[3]) + L"\\";
        out("part " + g_name + "\n");
        CreateThread(nullptr, 0, watchdog, nullptr, 0, nullptr);
        it->second.fn();
        finish();
    }
    if (argc == 2 && std::wstring(argv[1]) == L"--list") {
        out("scenarios (through the DLL):\n");
        for (auto& [name, e] : registry())
            if (e.kind == ScenarioKind::ThroughTheDll) out("  " + name + "\n");
        out("self-checks (the stand-in alone):\n");
        for (auto& [name, e] : registry())
            if (e.kind == ScenarioKind::SelfCheck) out("  " + name + "\n");
        out("benchmarks (make bench):\n");
        for (auto& [name, e] : registry())
            if (e.kind == ScenarioKind::Benchmark) out("  " + name + "\n");
        out("parts (run by another scenario):\n");
        for (auto& [name, e] : registry())
            if (e.kind == ScenarioKind::Part) out("  " + name + "\n");
        return 0;
    }
    if (argc != 2) {
        out("usage: standin.exe --list | standin.exe SCENARIO\n");
        return 2;
    }
    g_name = narrow(argv[1]);
    auto it = registry().find(g_name);
    // A part is refused here because it works on the folder another scenario left, while this path
    // empties the folder first.
    if (it == registry().end() || it->second.kind == ScenarioKind::Part) {
        out("unknown scenario: " + g_name + " (standin.exe --list shows them)\n");
        return 2;
    }
    g_exe_folder = folder_of_exe();
    g_game_folder = g_exe_folder + L"games\\" + argv[1] + L"\\";
    std::error_code ec;
    // The lookup above has to come first, so that only a registered name becomes a folder to
    // delete. With the error code overloads a failure here does not throw.
    std::filesystem::remove_all(std::filesystem::path(g_game_folder), ec);
    std::filesystem::create_directories(std::filesystem::path(g_game_folder), ec);
    out("scenario " + g_name + "\n");
    CreateThread(nullptr, 0, watchdog, nullptr, 0, nullptr);
    it->second.fn();
    finish();
}

}  // namespace standin
