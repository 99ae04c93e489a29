// For the preloaded shims: the program's own definition of a function that a
// shim puts itself in front of.
#pragma once

#include <dlfcn.h>

template <typename Fn> Fn next_symbol(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
