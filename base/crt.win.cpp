// The few compiler support symbols a freestanding MSVC-target DLL needs, and operator new/delete
// on the host heap.
#include "base/mem.h"
#include "base/panic.h"

extern "C" __declspec(dllexport) int _fltused = 0;

// Called through the vtable slot of a pure virtual function; never reached in a correct program.
extern "C" int _purecall() { base::panic("pure virtual function called"); }

void* operator new(base::usize n) { return base::mem_alloc(n); }
void* operator new[](base::usize n) { return base::mem_alloc(n); }
void operator delete(void* p) noexcept { base::mem_free(p); }
void operator delete[](void* p) noexcept { base::mem_free(p); }
void operator delete(void* p, base::usize) noexcept { base::mem_free(p); }
void operator delete[](void* p, base::usize) noexcept { base::mem_free(p); }
