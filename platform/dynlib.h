#pragma once
// A library opened with dlopen only when its feature is asked for, its
// functions found by name all at once. A library whose mere linking would
// add resident memory to every run (OpenSSL, libmicrohttpd and the GnuTLS
// it pulls) is used this way.

// One function to find: its name, and where its address goes (the address
// of a function pointer of the right type).
struct DynlibSymbol {
    const char* name;
    void* slot;
};

// Opens `soname` (RTLD_NOW | RTLD_LOCAL) and writes each function's
// address into its slot. Returns the handle, or nullptr with the reason in
// `why` (platform/str.h rules): "cannot open <soname>: <dlerror>" or
// "<soname> lacks <name>"; the library is then closed again and the slots
// found so far may hold addresses, so callers point them at a scratch copy.
[[nodiscard]] void* dynlib_open(const char* soname, const DynlibSymbol* symbols, int count,
                                char* why, const char* whyEnd);
