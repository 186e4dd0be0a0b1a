/*
 * Loads a shared library at run time and fills the caller's function pointers. A first pass looks
 * every name up into a local array and a second copies the addresses out, so a failure has nothing
 * to undo in the slots.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

#include <cstring>

#include "platform/str.h"

void* dynlib_open(const char* soname, const DynlibSymbol* symbols, int count, char* why,
                  const char* whyEnd)
{
    if (count < 0 || count > DYNLIB_SYMBOLS_MAX) {
        (void)strcat1(strcat1(why, whyEnd, soname), whyEnd, ": too many functions to find");
        return nullptr;
    }
    void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* reason = dlerror();
        (void)strcat1(strcat1(strcat1(strcat1(why, whyEnd, "cannot open "), whyEnd, soname),
                              whyEnd, ": "),
                      whyEnd, reason ? reason : "");
        return nullptr;
    }
    void* found[DYNLIB_SYMBOLS_MAX];
    for (int i = 0; i < count; ++i) {
        found[i] = dlsym(lib, symbols[i].name);
        if (!found[i]) {
            (void)strcat1(strcat1(strcat1(why, whyEnd, soname), whyEnd, " lacks "), whyEnd,
                          symbols[i].name);
            dlclose(lib);
            return nullptr;
        }
    }
    // A slot is the address of a function pointer of any type, so the found address is copied in
    // as bytes.
    for (int i = 0; i < count; ++i)
        memcpy(symbols[i].slot, &found[i], sizeof found[i]);
    return lib;
}

bool dynlib_open_once(void*& handle, const char* soname, const DynlibSymbol* symbols, int count,
                      char* why, const char* whyEnd)
{
    // A failed open leaves `handle` null, so the next call tries again.
    if (!handle)
        handle = dynlib_open(soname, symbols, count, why, whyEnd);
    return handle != nullptr;
}
