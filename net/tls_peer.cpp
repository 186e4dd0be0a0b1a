#include "net/tls_peer.h"

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "platform/dynlib.h"
#include "platform/str.h"

namespace {

#define TLS_PEER_FUNCTIONS(X)            \
    X(OPENSSL_init_ssl)                  \
    X(TLS_client_method)                 \
    X(SSL_CTX_new)                       \
    X(SSL_CTX_free)                      \
    X(SSL_CTX_ctrl)                      \
    X(SSL_CTX_set_verify)                \
    X(SSL_CTX_load_verify_file)          \
    X(SSL_CTX_load_verify_dir)           \
    X(X509_get_default_cert_dir)         \
    X(SSL_CTX_get0_param)                \
    X(SSL_CTX_set_info_callback)         \
    X(SSL_get0_param)                    \
    X(SSL_ctrl)                          \
    X(X509_VERIFY_PARAM_set1_host)       \
    X(X509_VERIFY_PARAM_get0_host)       \
    X(X509_VERIFY_PARAM_set_hostflags)   \
    X(X509_VERIFY_PARAM_set1_ip_asc)     \
    X(ERR_get_error)                     \
    X(ERR_clear_error)                   \
    X(ERR_reason_error_string)

struct Api {
#define TLS_PEER_DECLARE(name) decltype(&::name) name = nullptr;
    TLS_PEER_FUNCTIONS(TLS_PEER_DECLARE)
#undef TLS_PEER_DECLARE
};

Api api;
void* library = nullptr;  // kept to the end, as the library that drives the context keeps it

bool loadLibrary(char* why, const char* whyEnd)
{
    if (library)
        return true;
    Api found;
#define TLS_PEER_SYMBOL(name) {#name, &found.name},
    const DynlibSymbol symbols[] = {TLS_PEER_FUNCTIONS(TLS_PEER_SYMBOL)};
#undef TLS_PEER_SYMBOL
    void* lib = dynlib_open(TAVRIX_LIBSSL, symbols,
                            static_cast<int>(sizeof symbols / sizeof symbols[0]), why, whyEnd);
    if (!lib)
        return false;
    // The system's openssl.cnf (and whatever it would load) stays out.
    if (found.OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
        (void)strcat1(why, whyEnd, "OpenSSL cannot start");
        dlclose(lib);
        return false;
    }
    api = found;
    library = lib;
    return true;
}

// At the start of the handshake, before the ClientHello is written: the
// library set the address it connects to as SNI; a name goes in its place.
// OpenSSL hands the callback a const SSL, but setting the name is what the
// hook is for at this point.
void atHandshake(const SSL* ssl, int where, int)
{
    if (!(where & SSL_CB_HANDSHAKE_START))
        return;
    SSL* s = const_cast<SSL*>(ssl);
    char* name = api.X509_VERIFY_PARAM_get0_host(api.SSL_get0_param(s), 0);
    if (name)
        (void)api.SSL_ctrl(s, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name);
}

bool trust(SSL_CTX* ctx, const char* caFile)
{
    if (caFile && caFile[0])
        return api.SSL_CTX_load_verify_file(ctx, caFile) == 1;
    // The hashed directory: a lookup loads only the certificates a chain
    // needs, where the bundle file would put all of them on the heap.
    return api.SSL_CTX_load_verify_dir(ctx, api.X509_get_default_cert_dir()) == 1;
}

bool expectPeer(SSL_CTX* ctx, const char* host, bool ipLiteral)
{
    X509_VERIFY_PARAM* param = api.SSL_CTX_get0_param(ctx);
    if (ipLiteral)
        return api.X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1;
    api.X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (api.X509_VERIFY_PARAM_set1_host(param, host, 0) != 1)
        return false;
    api.SSL_CTX_set_info_callback(ctx, atHandshake);
    return true;
}

const char* failure(const char* fallback)
{
    unsigned long e = api.ERR_get_error();
    const char* reason = e ? api.ERR_reason_error_string(e) : nullptr;
    api.ERR_clear_error();
    return reason ? reason : fallback;
}

}  // namespace

void* tls_peer_context(const char* host, bool ipLiteral, const char* caFile, char* why,
                       const char* whyEnd)
{
    char* pos = strcat1(why, whyEnd, "TLS: ");
    if (!loadLibrary(pos, whyEnd))
        return nullptr;
    api.ERR_clear_error();
    SSL_CTX* ctx = api.SSL_CTX_new(api.TLS_client_method());
    if (!ctx) {
        (void)strcat1(pos, whyEnd, failure("cannot make a TLS context"));
        return nullptr;
    }
    const char* fault = nullptr;
    if (api.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1)
        fault = "cannot require TLS 1.2";
    else if (!trust(ctx, caFile))
        fault = "the CA certificates cannot be used";
    else if (!expectPeer(ctx, host, ipLiteral))
        fault = "the peer's name cannot be checked";
    if (fault) {
        api.ERR_clear_error();
        (void)strcat1(pos, whyEnd, fault);
        api.SSL_CTX_free(ctx);
        return nullptr;
    }
    api.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Less memory for a connection that stays open and idles between readings.
    (void)api.SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_RELEASE_BUFFERS, nullptr);
    return ctx;
}

void tls_peer_release(void* context)
{
    if (context && library)
        api.SSL_CTX_free(static_cast<SSL_CTX*>(context));
}
