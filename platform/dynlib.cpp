#include "platform/dynlib.h"

#include <dlfcn.h>

#include <cstring>

#include "platform/str.h"

void* dynlib_open(const char* soname, const DynlibSymbol* symbols, int count, char* why,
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
    for (int i = 0; i < count; ++i) {
        void* address = dlsym(lib, symbols[i].name);
        if (!address) {
            (void)strcat1(strcat1(strcat1(why, whyEnd, soname), whyEnd, " lacks "), whyEnd,
                          symbols[i].name);
            dlclose(lib);
            return nullptr;
        }
        memcpy(symbols[i].slot, &address, sizeof address);
    }
    return lib;
}
