#include "mqtt/mosquitto_api.h"

#include <dlfcn.h>

#include <cstring>

#include "platform/str.h"

namespace {

struct Symbol {
    const char* name;
    void* slot;
};

static_assert(sizeof(void*) == sizeof(&::mosquitto_new), "dlsym gives function addresses as void*");

MosquittoApi api;
void* library = nullptr;

bool findAll(void* lib, MosquittoApi& found, char* why, const char* whyEnd)
{
#define MOSQUITTO_SYMBOL(name) {#name, &found.name},
    const Symbol symbols[] = {MOSQUITTO_FUNCTIONS(MOSQUITTO_SYMBOL)};
#undef MOSQUITTO_SYMBOL
    for (const Symbol& s : symbols) {
        void* address = dlsym(lib, s.name);
        if (!address) {
            (void)strcat1(strcat1(why, whyEnd, TAVRIX_LIBMOSQUITTO " lacks "), whyEnd, s.name);
            return false;
        }
        memcpy(s.slot, &address, sizeof address);
    }
    return true;
}

}  // namespace

const MosquittoApi* mosquitto_api(char* why, const char* whyEnd)
{
    if (library)
        return &api;
    void* lib = dlopen(TAVRIX_LIBMOSQUITTO, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        (void)strcat1(strcat1(why, whyEnd, "cannot open " TAVRIX_LIBMOSQUITTO ": "), whyEnd,
                      dlerror());
        return nullptr;
    }
    MosquittoApi found;
    if (!findAll(lib, found, why, whyEnd) || found.mosquitto_lib_init() != MOSQ_ERR_SUCCESS) {
        if (!why[0])
            (void)strcat1(why, whyEnd, "cannot initialise " TAVRIX_LIBMOSQUITTO);
        dlclose(lib);
        return nullptr;
    }
    api = found;
    library = lib;  // kept to the end: OpenSSL under it registers exit handlers
    return &api;
}

bool mosquitto_api_loaded()
{
    return library != nullptr;
}
