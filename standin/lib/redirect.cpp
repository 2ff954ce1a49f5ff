/*
 * Patches the start of a function with a 12-byte absolute jump; redirect_exports finds each
 * export's address and ends the scenario at the first failure.
 */
#include "lib/redirect.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

#include "lib/scenario.h"

namespace standin {

bool redirect(void* at, const void* fn) {
    DWORD old = 0;
    if (!VirtualProtect(at, 12, PAGE_EXECUTE_READWRITE, &old)) return false;
    // The 64-bit address reaches a target at any distance, at the cost of rax and 12 overwritten
    // bytes.
    uint8_t code[12] = {0x48, 0xB8};
    uint64_t target = reinterpret_cast<uint64_t>(fn);
    std::memcpy(code + 2, &target, 8);
    code[10] = 0xFF;
    code[11] = 0xE0;
    std::memcpy(at, code, sizeof code);
    // Keeps the processor from running stale instructions fetched before the write.
    FlushInstructionCache(GetCurrentProcess(), at, sizeof code);
    return true;
}

void redirect_exports(const wchar_t* module, std::initializer_list<Redirect> redirects) {
    HMODULE m = LoadLibraryW(module);
    if (!check(m != nullptr, "%ls is loaded", module)) finish();
    for (const Redirect& r : redirects) {
        void* at = reinterpret_cast<void*>(GetProcAddress(m, r.name));
        if (!check(at && redirect(at, r.fn), "%ls's %s answers from the stand-in", module, r.name)) finish();
    }
}

}  // namespace standin
