/*
 * Builds a run of neighbouring pages with differing access, so a read can be made to cross from
 * one state into another.
 */
#include "lib/pages.h"

#include <windows.h>

namespace standin {

uint8_t* lay_out_pages(std::initializer_list<PageKind> kinds) {
    size_t n = kinds.size();
    // Reserving the whole run in one call is what makes the pages adjacent; each is then
    // committed, or left alone, inside it.
    auto* base = static_cast<uint8_t*>(VirtualAlloc(nullptr, n * PAGE_SIZE, MEM_RESERVE, PAGE_NOACCESS));
    if (!base) return nullptr;
    size_t i = 0;
    for (PageKind k : kinds) {
        uint8_t* page = base + i++ * PAGE_SIZE;
        switch (k) {
            case PageKind::Committed: VirtualAlloc(page, PAGE_SIZE, MEM_COMMIT, PAGE_READWRITE); break;
            case PageKind::Uncommitted: break;
            case PageKind::Guard: VirtualAlloc(page, PAGE_SIZE, MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD); break;
            case PageKind::NoAccess: VirtualAlloc(page, PAGE_SIZE, MEM_COMMIT, PAGE_NOACCESS); break;
        }
    }
    return base;
}

}  // namespace standin
