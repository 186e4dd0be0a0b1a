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

enum : int { DYNLIB_SYMBOLS_MAX = 128 };

// The number of entries of a table of symbols.
#define DYNLIB_COUNT(symbols) static_cast<int>(sizeof(symbols) / sizeof((symbols)[0]))

// Opens `soname` (RTLD_NOW | RTLD_LOCAL) and writes each function's
// address into its slot, all or none: the slots are written only once
// every function was found. Returns the handle, or nullptr with the reason
// in `why` (platform/str.h rules): "cannot open <soname>: <dlerror>",
// "<soname> lacks <name>", or more than DYNLIB_SYMBOLS_MAX functions; the
// library is then closed again and no slot changed.
[[nodiscard]] void* dynlib_open(const char* soname, const DynlibSymbol* symbols, int count,
                                char* why, const char* whyEnd);

// dynlib_open once for the life of the process: `handle` holds the open
// library, and a call that finds it set does nothing. True when open.
[[nodiscard]] bool dynlib_open_once(void*& handle, const char* soname,
                                    const DynlibSymbol* symbols, int count, char* why,
                                    const char* whyEnd);
