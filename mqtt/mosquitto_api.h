#pragma once
// libmosquitto, opened at the first broker URL. The program does not link
// it: libmosquitto1 depends on OpenSSL, and mapping it into every run
// costs a gateway that only speaks HTTP its resident memory. The calls are
// those of an external event loop (mosquitto_loop_read, _write, _misc on
// the client's socket); none that starts a thread of the library's own.
#include <mosquitto.h>
#include <mqtt_protocol.h>

#define MOSQUITTO_FUNCTIONS(X)            \
    X(mosquitto_lib_init)                 \
    X(mosquitto_new)                      \
    X(mosquitto_destroy)                  \
    X(mosquitto_int_option)               \
    X(mosquitto_void_option)              \
    X(mosquitto_username_pw_set)          \
    X(mosquitto_will_set)                 \
    X(mosquitto_connect_async)            \
    X(mosquitto_disconnect)               \
    X(mosquitto_publish)                  \
    X(mosquitto_subscribe)                \
    X(mosquitto_loop_read)                \
    X(mosquitto_loop_write)               \
    X(mosquitto_loop_misc)                \
    X(mosquitto_socket)                   \
    X(mosquitto_want_write)               \
    X(mosquitto_connect_v5_callback_set)  \
    X(mosquitto_disconnect_callback_set)  \
    X(mosquitto_publish_v5_callback_set)  \
    X(mosquitto_message_callback_set)     \
    X(mosquitto_log_callback_set)

struct MosquittoApi {
#define MOSQUITTO_DECLARE(name) decltype(&::name) name = nullptr;
    MOSQUITTO_FUNCTIONS(MOSQUITTO_DECLARE)
#undef MOSQUITTO_DECLARE
};

// The library's functions, opened and initialised once; nullptr with the
// reason in why..whyEnd when the library or one of them is missing.
const MosquittoApi* mosquitto_api(char* why, const char* whyEnd);

// Whether the library has been opened in this process: for the test that
// a gateway without a broker URL never maps it.
bool mosquitto_api_loaded();
