// Adjacent pages in chosen states, for scenarios where the DLL reads memory that may not be
// readable: committed (read-write), reserved but uncommitted, guard pages and no-access pages.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace standin {

enum class PageKind { Committed, Uncommitted, Guard, NoAccess };

// Reserves one page per kind, next to each other in the given order, and commits and protects
// each as asked; committed pages are zero-filled. The run is never freed.
uint8_t* lay_out_pages(std::initializer_list<PageKind> kinds);

constexpr size_t PAGE_SIZE = 4096;

}  // namespace standin
