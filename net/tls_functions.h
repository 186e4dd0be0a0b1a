#pragma once
// Private to net/tls_stream.cpp, which includes the OpenSSL headers first.
//
// The OpenSSL functions the gateway uses, looked up in the library when it
// is opened. The program does not link OpenSSL: mapping and relocating
// libssl and libcrypto costs about 2 MiB of resident memory, which a
// gateway sending plain HTTP must not pay. Macros of the OpenSSL headers
// that stand for a call (SSL_CTX_set_min_proto_version and the like) are
// written out there as the *_ctrl calls they stand for.
#define TLS_FUNCTIONS(X)                 \
    X(OPENSSL_init_ssl)                  \
    X(TLS_client_method)                 \
    X(SSL_CTX_new)                       \
    X(SSL_CTX_free)                      \
    X(SSL_CTX_ctrl)                      \
    X(SSL_CTX_set_options)               \
    X(SSL_CTX_set_verify)                \
    X(SSL_CTX_load_verify_file)          \
    X(SSL_CTX_load_verify_dir)           \
    X(X509_get_default_cert_dir)         \
    X(SSL_CTX_sess_set_new_cb)           \
    X(SSL_new)                           \
    X(SSL_free)                          \
    X(SSL_ctrl)                          \
    X(SSL_set_bio)                       \
    X(SSL_set_ex_data)                   \
    X(SSL_get_ex_data)                   \
    X(SSL_set_hostflags)                 \
    X(SSL_set1_host)                     \
    X(SSL_get0_param)                    \
    X(SSL_set_session)                   \
    X(SSL_session_reused)                \
    X(SSL_SESSION_free)                  \
    X(SSL_connect)                       \
    X(SSL_get_error)                     \
    X(SSL_get_verify_result)             \
    X(SSL_write_ex)                      \
    X(SSL_read_ex)                       \
    X(SSL_has_pending)                   \
    X(SSL_shutdown)                      \
    X(X509_VERIFY_PARAM_set1_ip_asc)     \
    X(X509_verify_cert_error_string)     \
    X(ERR_get_error)                     \
    X(ERR_clear_error)                   \
    X(ERR_reason_error_string)           \
    X(BIO_get_new_index)                 \
    X(BIO_meth_new)                      \
    X(BIO_meth_free)                     \
    X(BIO_meth_set_write)                \
    X(BIO_meth_set_read)                 \
    X(BIO_meth_set_ctrl)                 \
    X(BIO_new)                           \
    X(BIO_free)                          \
    X(BIO_set_data)                      \
    X(BIO_get_data)                      \
    X(BIO_set_init)                      \
    X(BIO_set_flags)                     \
    X(BIO_clear_flags)
