#pragma once
// Opening a library at run time instead of linking it: for a library whose
// mere mapping costs every run memory (OpenSSL, libmosquitto), opened only
// when its feature is asked for.
#include <cstddef>

// One function to find: its name, and where its address goes (a pointer
// to the caller's function pointer).
struct DynlibSymbol {
    const char* name;
    void* slot;
};

// Opens `soname` (RTLD_NOW, RTLD_LOCAL) and fills every slot. The handle,
// or nullptr with why..whyEnd saying "cannot open <soname>: <reason>" or
// "<soname> lacks <name>"; the library is closed again then, and no slot
// is trusted. The caller keeps the handle for the life of the process.
[[nodiscard]] void* dynlib_open(const char* soname, const DynlibSymbol* symbols, size_t count,
                                char* why, const char* whyEnd);
