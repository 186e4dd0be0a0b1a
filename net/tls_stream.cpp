#include "net/tls_stream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "net/tls_functions.h"
#include "net/wait.h"
#include "platform/dynlib.h"
#include "platform/hostclock.h"
#include "platform/str.h"

namespace {

// ---------------------------------------------------------------- limits

constexpr int KEY_SIZE = 272;         // "host:port": 255 + 1 + 5 and a NUL
constexpr int FAILURE_SIZE = 160;     // "TLS: " and a short reason
constexpr int CA_PATH_SIZE = 4096;    // PATH_MAX
constexpr int KEPT_SESSIONS = 4;      // servers whose newest session is kept
constexpr char TLS_PREFIX[] = "TLS: ";

// ---------------------------------------------------------------- library

struct Api {
#define TLS_DECLARE(name) decltype(&::name) name = nullptr;
    TLS_FUNCTIONS(TLS_DECLARE)
#undef TLS_DECLARE
};

static_assert(sizeof(void*) == sizeof(&::SSL_new), "dlsym gives function addresses as void*");

Api api;
void* library = nullptr;

// Opens the library once and finds every function; false with the reason.
bool loadLibrary(char* why, const char* whyEnd)
{
#define TLS_SYMBOL(name) {#name, &api.name},
    const DynlibSymbol symbols[] = {TLS_FUNCTIONS(TLS_SYMBOL)};
#undef TLS_SYMBOL
    return dynlib_open_once(library, TAVRIX_LIBSSL, symbols, DYNLIB_COUNT(symbols), why, whyEnd);
}

// ---------------------------------------------------------------- state

struct KeptSession {
    char key[KEY_SIZE] = "";
    SSL_SESSION* session = nullptr;
    uint64_t stamp = 0;  // when it was kept, in kept order
    // The full handshake whose certificate check the session stands on
    // (hostclock_monotonic_ms), carried over to the tickets that renew it.
    int64_t verifiedAtMs = 0;
};

SSL_CTX* context = nullptr;
BIO_METHOD* socketMethod = nullptr;
char caPath[CA_PATH_SIZE] = "";  // empty: the system store
KeptSession kept[KEPT_SESSIONS];
uint64_t keptCount = 0;

}  // namespace

struct TlsConn {
    SSL* ssl = nullptr;
    int fd = -1;
    bool atEnd = false;   // the socket has given its end of stream
    bool broken = false;  // a fatal error: no close_notify may follow
    int64_t offeredVerifiedAtMs = 0;  // of the kept session offered for resumption
    int lastErrno = 0;    // of the last failed send or receive on the socket
    int firstByte = -1;   // the first byte the server sent, -1 before it came
    char key[KEY_SIZE] = "";
    char failure[FAILURE_SIZE] = "";
};

namespace {

// ---------------------------------------------------------------- sessions

KeptSession* findKept(const char* key)
{
    for (KeptSession& k : kept)
        if (k.session && strcmp(k.key, key) == 0)
            return &k;
    return nullptr;
}

void forgetSession(const char* key)
{
    KeptSession* k = findKept(key);
    if (!k)
        return;
    api.SSL_SESSION_free(k->session);
    *k = KeptSession{};
}

void forgetAllSessions()
{
    for (KeptSession& k : kept)
        if (k.session)
            forgetSession(k.key);
}

// The slot of `key`, else an empty one, else the one kept longest ago.
KeptSession& slotFor(const char* key)
{
    KeptSession* k = findKept(key);
    if (k)
        return *k;
    KeptSession* oldest = &kept[0];
    for (KeptSession& s : kept) {
        if (!s.session)
            return s;
        if (s.stamp < oldest->stamp)
            oldest = &s;
    }
    forgetSession(oldest->key);
    return *oldest;
}

// OpenSSL hands over each new session of a connection: with TLS 1.3 the
// tickets come after the handshake, while the answer is read. The newest
// replaces the one kept for the server. 1: the reference is ours now.
int keepSession(SSL* ssl, SSL_SESSION* session)
{
    auto* conn = static_cast<TlsConn*>(api.SSL_get_ex_data(ssl, 0));
    if (!conn || !conn->key[0])
        return 0;
    KeptSession& k = slotFor(conn->key);
    if (k.session)
        api.SSL_SESSION_free(k.session);
    (void)strcat1(k.key, k.key + sizeof k.key, conn->key);  // fits: the same size
    k.session = session;
    k.stamp = ++keptCount;
    // A resumed connection checked no certificate: its tickets keep the
    // time of the full handshake they stem from.
    k.verifiedAtMs = api.SSL_session_reused(ssl) == 1 ? conn->offeredVerifiedAtMs
                                                      : hostclock_monotonic_ms();
    return 1;
}

// ---------------------------------------------------------------- socket BIO

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when
// the server has gone; this one sends with MSG_NOSIGNAL. Neither call ever
// blocks: the caller waits in poll with the time left.
int bioWrite(BIO* b, const char* data, int len)
{
    auto* conn = static_cast<TlsConn*>(api.BIO_get_data(b));
    api.BIO_clear_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    ssize_t n = send(conn->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0)
        return static_cast<int>(n);
    conn->lastErrno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        api.BIO_set_flags(b, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
    return -1;
}

int bioRead(BIO* b, char* buf, int cap)
{
    auto* conn = static_cast<TlsConn*>(api.BIO_get_data(b));
    api.BIO_clear_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    ssize_t n = recv(conn->fd, buf, static_cast<size_t>(cap), MSG_DONTWAIT);
    if (n > 0 && conn->firstByte < 0)
        conn->firstByte = static_cast<unsigned char>(buf[0]);
    if (n > 0)
        return static_cast<int>(n);
    if (n == 0) {
        conn->atEnd = true;
        return 0;
    }
    conn->lastErrno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        api.BIO_set_flags(b, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    return -1;
}

// BIO_CTRL_EOF lets OpenSSL tell a server that closed TCP without
// close_notify, which SSL_OP_IGNORE_UNEXPECTED_EOF turns into a plain end.
long bioCtrl(BIO* b, int cmd, long, void*)
{
    auto* conn = static_cast<TlsConn*>(api.BIO_get_data(b));
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return conn && conn->atEnd ? 1 : 0;
    default:
        return 0;
    }
}

bool makeSocketMethod()
{
    socketMethod = api.BIO_meth_new(api.BIO_get_new_index() | BIO_TYPE_SOURCE_SINK,
                                    "tavrix socket");
    return socketMethod && api.BIO_meth_set_write(socketMethod, bioWrite) == 1 &&
           api.BIO_meth_set_read(socketMethod, bioRead) == 1 &&
           api.BIO_meth_set_ctrl(socketMethod, bioCtrl) == 1;
}

// ---------------------------------------------------------------- context

// The reason of the oldest error OpenSSL queued, or `fallback`.
const char* queuedReason(const char* fallback)
{
    unsigned long e = api.ERR_get_error();
    const char* reason = e ? api.ERR_reason_error_string(e) : nullptr;
    api.ERR_clear_error();
    return reason ? reason : fallback;
}

void freeContext()
{
    forgetAllSessions();
    if (context)
        api.SSL_CTX_free(context);
    context = nullptr;
    if (socketMethod)
        api.BIO_meth_free(socketMethod);
    socketMethod = nullptr;
}

bool trustStore(char* why, const char* whyEnd)
{
    if (!caPath[0]) {
        // The hashed directory: a lookup loads only the certificates a
        // chain needs, where the bundle file would put all of them on the
        // heap. OpenSSL's built-in one, not SSL_CERT_DIR: the environment
        // does not choose whom the gateway trusts.
        if (api.SSL_CTX_load_verify_dir(context, api.X509_get_default_cert_dir()) == 1)
            return true;
        (void)strcat1(strcat1(why, whyEnd, "system certificate store: "), whyEnd,
                      queuedReason("cannot be used"));
        return false;
    }
    if (api.SSL_CTX_load_verify_file(context, caPath) == 1)
        return true;
    why = strcat1(why, whyEnd, caPath);
    why = strcat1(why, whyEnd, ": no CA certificate could be read from it (");
    (void)strcat1(strcat1(why, whyEnd, queuedReason("not PEM")), whyEnd, ")");
    return false;
}

bool configureContext(char* why, const char* whyEnd)
{
    const uint64_t cacheMode = SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE;
    if (api.SSL_CTX_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1) {
        (void)strcat1(why, whyEnd, "cannot require TLS 1.2");
        return false;
    }
    (void)api.SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    api.SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    (void)api.SSL_CTX_ctrl(context, SSL_CTRL_SET_SESS_CACHE_MODE, static_cast<long>(cacheMode),
                           nullptr);
    api.SSL_CTX_sess_set_new_cb(context, keepSession);
    if (!makeSocketMethod()) {
        (void)strcat1(why, whyEnd, "cannot make the socket method");
        return false;
    }
    return trustStore(why, whyEnd);
}

// The one context of the process, made at its first use.
bool ensureContext(char* why, const char* whyEnd)
{
    if (context)
        return true;
    if (!loadLibrary(why, whyEnd))
        return false;
    // The system's openssl.cnf (and whatever it would load) stays out.
    if (api.OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
        (void)strcat1(why, whyEnd, "OpenSSL cannot start");
        return false;
    }
    api.ERR_clear_error();
    context = api.SSL_CTX_new(api.TLS_client_method());
    if (!context) {
        (void)strcat1(why, whyEnd, queuedReason("cannot make a TLS context"));
        return false;
    }
    if (configureContext(why, whyEnd))
        return true;
    freeContext();
    return false;
}

// What to wait for after a TLS call returned `result`, or 0 when it failed.
short eventsToWait(TlsConn* conn, int result)
{
    switch (api.SSL_get_error(conn->ssl, result)) {
    case SSL_ERROR_WANT_READ:
        return POLLIN;
    case SSL_ERROR_WANT_WRITE:
        return POLLOUT;
    default:
        return 0;
    }
}

void setFailure(char* out, const char* outEnd, const char* reason)
{
    (void)strcat1(strcat1(out, outEnd, TLS_PREFIX), outEnd, reason);
}

// The reason a TLS call failed with `result`: the socket's error, the end
// of the stream, or what OpenSSL queued.
const char* streamReason(TlsConn* conn, int result, const char* closed)
{
    int kind = api.SSL_get_error(conn->ssl, result);
    if (kind == SSL_ERROR_ZERO_RETURN)
        return closed;
    if (kind == SSL_ERROR_SYSCALL) {
        api.ERR_clear_error();
        if (conn->atEnd || conn->lastErrno == 0)
            return closed;
        return conn->lastErrno == ECONNRESET ? "connection reset" : strerror(conn->lastErrno);
    }
    return queuedReason("protocol error");
}

// ---------------------------------------------------------------- handshake

// The certificate's fault in OpenSSL's words; the host check's one with a
// capital, as users know it.
const char* verifyReason(long result)
{
    if (result == X509_V_ERR_HOSTNAME_MISMATCH)
        return "Hostname mismatch";
    return api.X509_verify_cert_error_string(result);
}

// SNI and the name check for a host name, the address check for a literal.
bool expectPeer(SSL* ssl, const char* host, bool ipLiteral)
{
    if (ipLiteral)
        return api.X509_VERIFY_PARAM_set1_ip_asc(api.SSL_get0_param(ssl), host) == 1;
    api.SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return api.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                        const_cast<char*>(host)) == 1 &&
           api.SSL_set1_host(ssl, host) == 1;
}

// The SSL object of `conn` with the socket beneath it; false when out of memory.
bool attachSocket(TlsConn* conn)
{
    conn->ssl = api.SSL_new(context);
    if (!conn->ssl)
        return false;
    BIO* bio = api.BIO_new(socketMethod);
    if (!bio)
        return false;
    api.BIO_set_data(bio, conn);
    api.BIO_set_init(bio, 1);
    api.SSL_set_bio(conn->ssl, bio, bio);  // one reference, owned by the SSL now
    return api.SSL_set_ex_data(conn->ssl, 0, conn) == 1;
}

// A server answers a ClientHello with a handshake record or an alert; any
// other first byte (the 'H' of "HTTP/1.1 400", say) is no TLS at all,
// which OpenSSL would only call a wrong version number.
bool answeredInTls(const TlsConn* conn)
{
    constexpr int RECORD_ALERT = 21;
    constexpr int RECORD_HANDSHAKE = 22;
    return conn->firstByte < 0 || conn->firstByte == RECORD_ALERT ||
           conn->firstByte == RECORD_HANDSHAKE;
}

// One SSL_connect: TLS_OK when the handshake is done, TLS_AGAIN with what
// to wait for in `wants`, or TLS_FAILED with the reason.
int handshakeStep(TlsConn* conn, short& wants, char* why, const char* whyEnd)
{
    api.ERR_clear_error();
    int r = api.SSL_connect(conn->ssl);
    if (r == 1)
        return TLS_OK;
    wants = eventsToWait(conn, r);
    if (wants)
        return TLS_AGAIN;
    conn->broken = true;
    long verified = api.SSL_get_verify_result(conn->ssl);
    if (verified != X509_V_OK) {
        setFailure(why, whyEnd, verifyReason(verified));
    } else if (!answeredInTls(conn)) {
        api.ERR_clear_error();
        setFailure(why, whyEnd, "the server did not answer in TLS (is the URL http://?)");
    } else {
        setFailure(why, whyEnd, streamReason(conn, r, "connection closed during the handshake"));
    }
    return TLS_FAILED;
}

void freeConn(TlsConn*& conn)
{
    if (conn->ssl)
        api.SSL_free(conn->ssl);
    api.ERR_clear_error();
    delete conn;
    conn = nullptr;
}

}  // namespace

int tls_use_ca_file(const char* path, char* why, const char* whyEnd)
{
    (void)strcat1(why, whyEnd, "");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st{};
    int fault = fd < 0 ? errno : fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (fd >= 0)
        close(fd);
    if (fault) {
        (void)strcat1(strcat1(strcat1(why, whyEnd, path), whyEnd, ": "), whyEnd, strerror(fault));
        return TLS_FAILED;
    }
    if (!strcat1(caPath, caPath + sizeof caPath, path)) {
        caPath[0] = '\0';
        (void)strcat1(why, whyEnd, "the CA file's path is too long");
        return TLS_FAILED;
    }
    if (library)
        freeContext();  // made with another trust store
    if (ensureContext(why, whyEnd))
        return TLS_OK;
    caPath[0] = '\0';
    return TLS_FAILED;
}

int tls_begin(TlsConn*& conn, int fd, const char* host, bool ipLiteral, const char* serverKey,
              char* why, const char* whyEnd)
{
    conn = nullptr;
    char* reason = strcat1(why, whyEnd, TLS_PREFIX);
    if (!ensureContext(reason, whyEnd))
        return TLS_FAILED;
    (void)strcat1(why, whyEnd, "");
    conn = new (std::nothrow) TlsConn;
    if (!conn) {
        setFailure(why, whyEnd, "out of memory");
        return TLS_FAILED;
    }
    conn->fd = fd;
    // The handshake's last flight and the request go out as separate small
    // writes; with Nagle the second would wait for the server's delayed ACK
    // of the first (some 40 ms a reading).
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!strcat1(conn->key, conn->key + sizeof conn->key, serverKey))
        conn->key[0] = '\0';  // too long to be a server of a URL: nothing kept
    if (!attachSocket(conn) || !expectPeer(conn->ssl, host, ipLiteral)) {
        setFailure(why, whyEnd, ipLiteral ? "bad address" : "bad host name");
        freeConn(conn);
        return TLS_FAILED;
    }
    KeptSession* k = conn->key[0] ? findKept(conn->key) : nullptr;
    if (k && hostclock_monotonic_ms() - k->verifiedAtMs >= TLS_RESUME_MAX_MS) {
        forgetSession(conn->key);  // too long since its certificate was checked
        k = nullptr;
    }
    if (k) {
        conn->offeredVerifiedAtMs = k->verifiedAtMs;
        (void)api.SSL_set_session(conn->ssl, k->session);
    }
    return TLS_OK;
}

int tls_handshake_step(TlsConn*& conn, short& wants, char* why, const char* whyEnd)
{
    wants = 0;
    int result = handshakeStep(conn, wants, why, whyEnd);
    if (result == TLS_AGAIN)
        return TLS_AGAIN;
    if (result == TLS_OK && api.SSL_get_verify_result(conn->ssl) != X509_V_OK) {
        setFailure(why, whyEnd, verifyReason(api.SSL_get_verify_result(conn->ssl)));
        result = TLS_FAILED;  // never reached with SSL_VERIFY_PEER; a last guard
    }
    if (result == TLS_OK)
        return TLS_OK;
    if (conn->key[0])
        forgetSession(conn->key);
    freeConn(conn);
    return result;
}

void tls_handshake_timed_out(TlsConn*& conn, char* why, const char* whyEnd)
{
    if (!conn)
        return;
    conn->broken = true;
    setFailure(why, whyEnd, "handshake timed out");
    if (conn->key[0])
        forgetSession(conn->key);
    freeConn(conn);
}

int tls_connect(TlsConn*& conn, int fd, const char* host, bool ipLiteral, const char* serverKey,
                int64_t deadline, char* why, const char* whyEnd)
{
    if (tls_begin(conn, fd, host, ipLiteral, serverKey, why, whyEnd) != TLS_OK)
        return TLS_FAILED;
    for (;;) {
        short wants = 0;
        int result = tls_handshake_step(conn, wants, why, whyEnd);
        if (result != TLS_AGAIN)
            return result;
        int ready = net_wait(fd, wants, deadline);
        if (ready == 1)
            continue;
        if (ready == 0) {
            tls_handshake_timed_out(conn, why, whyEnd);
            return TLS_TIMED_OUT;
        }
        conn->broken = true;
        setFailure(why, whyEnd, strerror(errno));
        if (conn->key[0])
            forgetSession(conn->key);
        freeConn(conn);
        return TLS_FAILED;
    }
}

namespace {

// Ends a send or receive that could not go on: the connection is not used
// again, and its failure text says why.
long failTransfer(TlsConn* conn, int result, short events, int ready, const char* timedOut)
{
    conn->broken = true;
    const char* reason = ready == 0 ? timedOut
                         : events   ? strerror(errno)
                                    : streamReason(conn, result, "connection closed");
    setFailure(conn->failure, conn->failure + sizeof conn->failure, reason);
    return ready == 0 ? TLS_TIMED_OUT : TLS_FAILED;
}

}  // namespace

long tls_send_some(TlsConn* conn, const char* data, size_t len, short& wants)
{
    wants = 0;
    api.ERR_clear_error();
    size_t n = 0;
    int r = api.SSL_write_ex(conn->ssl, data, len, &n);
    if (r == 1)
        return static_cast<long>(n);
    wants = eventsToWait(conn, r);
    if (wants)
        return TLS_AGAIN;
    return failTransfer(conn, r, 0, -1, "");
}

long tls_recv_some(TlsConn* conn, char* buf, size_t cap, short& wants)
{
    wants = 0;
    api.ERR_clear_error();
    size_t n = 0;
    int r = api.SSL_read_ex(conn->ssl, buf, cap, &n);
    if (r == 1)
        return static_cast<long>(n);
    if (api.SSL_get_error(conn->ssl, r) == SSL_ERROR_ZERO_RETURN)
        return 0;  // close_notify, or a TCP close after the data
    wants = eventsToWait(conn, r);
    if (wants)
        return TLS_AGAIN;
    return failTransfer(conn, r, 0, -1, "");
}

bool tls_buffered(const TlsConn* conn)
{
    return conn && conn->ssl && api.SSL_has_pending(conn->ssl) == 1;
}

long tls_timed_out(TlsConn* conn, const char* what)
{
    return failTransfer(conn, 0, 0, 0, what);
}

long tls_send(TlsConn* conn, const char* data, size_t len, int64_t deadline)
{
    size_t sent = 0;
    while (sent < len) {
        short wants = 0;
        long n = tls_send_some(conn, data + sent, len - sent, wants);
        if (n >= 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n != TLS_AGAIN)
            return n;
        int ready = net_wait(conn->fd, wants, deadline);
        if (ready == 1)
            continue;
        return failTransfer(conn, 0, wants, ready, "send timed out");
    }
    return static_cast<long>(sent);
}

long tls_recv(TlsConn* conn, char* buf, size_t cap, int64_t deadline)
{
    for (;;) {
        short wants = 0;
        long n = tls_recv_some(conn, buf, cap, wants);
        if (n != TLS_AGAIN)
            return n;
        int ready = net_wait(conn->fd, wants, deadline);
        if (ready == 1)
            continue;
        return failTransfer(conn, 0, wants, ready, "answer timed out");
    }
}

const char* tls_failure(const TlsConn* conn)
{
    return conn ? conn->failure : "";
}

bool tls_session_reused(const TlsConn* conn)
{
    return conn && conn->ssl && api.SSL_session_reused(conn->ssl) == 1;
}

void tls_close(TlsConn*& conn)
{
    if (!conn)
        return;
    if (!conn->broken) {
        api.ERR_clear_error();
        (void)api.SSL_shutdown(conn->ssl);  // one try: close_notify if it goes out now
    }
    freeConn(conn);
}

void tls_release()
{
    if (library)
        freeContext();
    caPath[0] = '\0';
}
