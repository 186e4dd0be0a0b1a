/*
 * Fills one process-wide table of function pointers at the first successful call and hands out
 * that same table afterwards; a failed open or init leaves `library` null, so the next call tries
 * again.
 */
#include "mqtt/mosquitto_api.h"

#include <dlfcn.h>

#include "platform/dynlib.h"
#include "platform/str.h"

namespace {

static_assert(sizeof(void*) == sizeof(&::mosquitto_new), "dlsym gives function addresses as void*");

MosquittoApi api;
void* library = nullptr;

}  // namespace

const MosquittoApi* mosquitto_api(char* why, const char* whyEnd)
{
    if (library)
        return &api;
// For mosquitto_new this gives {"mosquitto_new", &api.mosquitto_new}: the symbol's name and the
// slot for its address.
#define MOSQUITTO_SYMBOL(name) {#name, &api.name},
    const DynlibSymbol symbols[] = {MOSQUITTO_FUNCTIONS(MOSQUITTO_SYMBOL)};
#undef MOSQUITTO_SYMBOL
    void* lib = dynlib_open(TAVRIX_LIBMOSQUITTO, symbols, DYNLIB_COUNT(symbols), why, whyEnd);
    if (!lib)
        return nullptr;
    if (api.mosquitto_lib_init() != MOSQ_ERR_SUCCESS) {
        (void)strcat1(why, whyEnd, "cannot initialise " TAVRIX_LIBMOSQUITTO);
        dlclose(lib);
        // After dlclose the pointers may lead to unmapped code, so none is kept.
        api = MosquittoApi{};
        return nullptr;
    }
    library = lib;  // kept to the end: OpenSSL under it registers exit handlers
    return &api;
}

bool mosquitto_api_loaded()
{
    return library != nullptr;
}
