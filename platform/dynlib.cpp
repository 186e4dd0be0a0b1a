/*
 * Opens a library at run time and resolves a table of names into the caller's pointers. The first
 * missing name closes the library again and returns null, though slots filled before it keep their
 * now stale addresses.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

#include <cstring>

#include "platform/str.h"

static_assert(sizeof(void*) == sizeof(void (*)()), "dlsym gives function addresses as void*");

void* dynlib_open(const char* soname, const DynlibSymbol* symbols, size_t count, char* why,
                  const char* whyEnd)
{
    void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* reason = dlerror();
        (void)strcat1(strcat1(strcat1(strcat1(why, whyEnd, "cannot open "), whyEnd, soname),
                              whyEnd, ": "),
                      whyEnd, reason ? reason : "");
        return nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
        void* address = dlsym(lib, symbols[i].name);
        if (!address) {
            (void)strcat1(strcat1(strcat1(why, whyEnd, soname), whyEnd, " lacks "), whyEnd,
                          symbols[i].name);
            dlclose(lib);
            return nullptr;
        }
        // The slot points to a function pointer of unknown type, so the address is copied as
        // bytes.
        memcpy(symbols[i].slot, &address, sizeof address);
    }
    return lib;
}
