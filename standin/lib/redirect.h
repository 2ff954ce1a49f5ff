// Code redirection: a function of a loaded module (or any code) made to jump into one of the
// stand-in's own, so a scenario decides what the DLL's calls to it answer.
#pragma once
#include <initializer_list>

namespace standin {

// Writes `movabs rax, fn; jmp rax` at `at`. False when the page cannot be made writable.
bool redirect(void* at, const void* fn);

struct Redirect {
    const char* name;  // the export's name
    const void* fn;    // the stand-in's function
};

// Loads `module` and redirects each named export; a module that does not load or an export that
// cannot be redirected ends the scenario as failed.
void redirect_exports(const wchar_t* module, std::initializer_list<Redirect> redirects);

}  // namespace standin
