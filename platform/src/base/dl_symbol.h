// Functions of a library the platform opens itself (dlopen) rather than links.
#pragma once

#include <dlfcn.h>

#include <cstring>

#include "base/private.h"

namespace trv {

// Sets out to the function name names in library; false when there is none. POSIX gives object
// and function pointers one representation: the bytes are taken over.
template <class F>
bool dl_symbol(void* library, const char* name, F*& out) {
    void* symbol = dlsym(library, name);
    static_assert(sizeof(symbol) == sizeof(out), "function pointers are object-pointer sized");
    std::memcpy(&out, &symbol, sizeof out);
    return symbol != nullptr;
}

}  // namespace trv
