/*
 * Serves the status page, metrics and JSON over HTTP from inside the program's own event loop,
 * without a thread. Starting binds the socket, loads libmicrohttpd, starts its daemon and puts the
 * daemon's epoll descriptor and one timer on the loop. From then on each wake-up, by socket or by
 * timer, goes through run(), and the library calls answer() and the two notification callbacks
 * from within it. They share the static render buffer, view and deadline table without locks,
 * which holds only as long as everything stays on the loop's thread.
 */
#include "status/status_server.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/dynlib.h"
#include "platform/hostclock.h"
#include "platform/loop.h"
#include "platform/results.h"
#include "platform/str.h"
#include "status/status_deadline.h"
#include "status/status_host.h"
#include "status/status_render.h"
#include "status/status_route.h"
#include "status/status_view.h"

// The libmicrohttpd functions the server uses, looked up when the library
// is opened. Linking it would map GnuTLS, nettle, gmp, p11-kit and the rest
// into every run (see BENCHMARKS.md).
#define MHD_FUNCTIONS(X)              \
    X(MHD_start_daemon)               \
    X(MHD_stop_daemon)                \
    X(MHD_run)                        \
    X(MHD_get_timeout)                \
    X(MHD_get_daemon_info)            \
    X(MHD_create_response_from_buffer) \
    X(MHD_add_response_header)        \
    X(MHD_queue_response)             \
    X(MHD_destroy_response)           \
    X(MHD_lookup_connection_value)    \
    X(MHD_get_connection_info)

namespace {

constexpr int LISTEN_BACKLOG = 64;

// One pointer per function of the list above, typed by decltype from the library's header.
// decltype does not evaluate its operand, so naming the functions here creates no link dependency.
struct Api {
#define MHD_DECLARE(name) decltype(&::name) name = nullptr;
    MHD_FUNCTIONS(MHD_DECLARE)
#undef MHD_DECLARE
};

static_assert(sizeof(void*) == sizeof(&::MHD_run), "dlsym gives function addresses as void*");

// Null until loadLibrary() fills it, so nothing may call through it earlier. Stopping the server
// leaves it and the library handle in place for a later start.
Api api;
void* library = nullptr;
MHD_Daemon* server = nullptr;
// Belongs to the daemon, which closes it when it stops; it must not be closed here.
int epollFd = -1;
int boundPort = 0;
// The server's registration on the loop it was started on.
struct OnLoop {
    Loop* loop = nullptr;
    int watch = LOOP_NONE;
    int timer = LOOP_NONE;
};
OnLoop onLoop;
char servedName[STATUS_NAME_SIZE] = "";  // --status=NAME:PORT, for the Host check
bool servedLoopback = true;
StatusDeadlines deadlines;

// Where every answer is rendered; libmicrohttpd copies it. Only the pages
// a render writes are ever touched.
char renderBuffer[STATUS_RENDER_SIZE];
StatusView view;

bool loadLibrary(char* why, const char* whyEnd)
{
#define MHD_SYMBOL(name) {#name, &api.name},
    // Each entry pairs a function's name with the address of its pointer in `api`, so a function
    // added to MHD_FUNCTIONS is declared and looked up with no further edit.
    const DynlibSymbol symbols[] = {MHD_FUNCTIONS(MHD_SYMBOL)};
#undef MHD_SYMBOL
    return dynlib_open_once(library, TAVRIX_LIBMICROHTTPD, symbols, DYNLIB_COUNT(symbols), why,
                            whyEnd);
}

// "host:port" as a URL writes it, for the messages.
char* hostPort(char* pos, const char* end, const StatusAddress& a, int port)
{
    pos = strcat1(strcat1(pos, end, a.ipv6 ? "[" : ""), end, a.host);
    return strcarlong(strcat1(pos, end, a.ipv6 ? "]:" : ":"), end, port);
}

// The listening socket, bound here so that a refusal can say why.
int listenOn(const StatusAddress& a, char* why, const char* whyEnd)
{
    int fd = socket(a.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        (void)strcat1(strcat1(why, whyEnd, "socket: "), whyEnd, strerror(errno));
        return -1;
    }
    // SO_REUSEADDR lets a restarted program bind again while connections of the previous run are
    // still in TIME_WAIT.
    int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Keeps an IPv6 socket to IPv6 whatever the system default is, so listening on "::" does not
    // take in IPv4 clients as well.
    if (a.ipv6)
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a.socket), a.length) != 0 ||
        listen(fd, LISTEN_BACKLOG) != 0) {
        // Saved first, because the calls before strerror() could overwrite errno.
        int e = errno;
        char* pos = hostPort(strcat1(why, whyEnd, "cannot listen on "), whyEnd, a, a.port);
        (void)strcat1(strcat1(pos, whyEnd, ": "), whyEnd, strerror(e));
        close(fd);
        return -1;
    }
    return fd;
}

// Asks the kernel rather than the configuration: with a configured port of 0 the kernel picks one,
// and only getsockname() tells which. Gives 0 on failure.
int portOf(int fd)
{
    sockaddr_storage ss{};
    socklen_t n = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &n) != 0)
        return 0;
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

// The path as it came: the library's own decoding would turn "/%00" into "/".
size_t keepEscapes(void*, MHD_Connection*, char* s) { return strlen(s); }

// Gathers a fresh view for each call and returns the text's length without its terminator.
// `window` is null when the request has no such argument.
size_t render(int resource, const char* window)
{
    status_view_gather(view);
    view.windowMinutes = status_window_parse(window);
    char* end = renderBuffer + sizeof renderBuffer;
    char* pos = nullptr;
    switch (resource) {
    case STATUS_ROUTE_PAGE: pos = status_render_html(renderBuffer, end, view); break;
    case STATUS_ROUTE_METRICS: pos = status_render_metrics(renderBuffer, end, view); break;
    case STATUS_ROUTE_JSON: pos = status_render_json(renderBuffer, end, view); break;
    // Reached for STATUS_ROUTE_NOT_FOUND; answer() writes the texts for a bad method and a wrong
    // Host itself.
    default: pos = strcat1(renderBuffer, end, "not found\n"); break;
    }
    if (!pos)  // cannot happen within the sizes derived in status_render.h
        pos = strcat1(renderBuffer, end, "");
    return static_cast<size_t>(pos - renderBuffer);
}

// The library calls this once when the headers are in and again for any body. The first call
// queues the complete answer, so a request body is never read for its content.
MHD_Result answer(void*, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t* uploadSize, void** state)
{
    // Setting the size to 0 tells the library that the whole chunk was consumed.
    if (*state) {  // the rest of a body the refusal did not wait for
        *uploadSize = 0;
        return MHD_YES;
    }
    *state = &onLoop;  // any address: the request has been seen
    status_deadline_headers(deadlines, connection);
    StatusRoute route = status_route(method, url);
    const char* host = api.MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
    // Checked after routing so that it overrides it: a POST to an unknown path with a foreign Host
    // gets 421, not 405 or 404.
    if (!status_host_allowed(host, servedName))
        route = StatusRoute{STATUS_ROUTE_MISDIRECTED, 421};
    size_t length = 0;
    if (route.resource == STATUS_ROUTE_MISDIRECTED)
        length = static_cast<size_t>(
            strcat1(renderBuffer, renderBuffer + sizeof renderBuffer,
                    "this server answers to its address, localhost or its --status name\n") -
            renderBuffer);
    else if (route.resource == STATUS_ROUTE_BAD_METHOD)
        length = static_cast<size_t>(
            strcat1(renderBuffer, renderBuffer + sizeof renderBuffer, "GET and HEAD only\n") -
            renderBuffer);
    else
        length = render(route.resource,
                        api.MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND,
                                                        "window"));
    // The copy is needed because a slow client may still be receiving this answer when the next
    // request overwrites renderBuffer.
    MHD_Response* response =
        api.MHD_create_response_from_buffer(length, renderBuffer, MHD_RESPMEM_MUST_COPY);
    // MHD_NO makes the library close the connection without an answer.
    if (!response)
        return MHD_NO;
    (void)api.MHD_add_response_header(response, "Content-Type",
                                      status_route_type(route.resource));
    (void)api.MHD_add_response_header(response, "Cache-Control", "no-store");
    // The page carries its style and script inline and fetches its JSON from this server, so just
    // these and data: images are allowed; everything else stays blocked.
    if (route.resource == STATUS_ROUTE_PAGE)
        (void)api.MHD_add_response_header(
            response, "Content-Security-Policy",
            "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
            "connect-src 'self'; img-src data:");
    if (route.resource == STATUS_ROUTE_BAD_METHOD)
        (void)api.MHD_add_response_header(response, "Allow", "GET, HEAD");
    MHD_Result queued =
        api.MHD_queue_response(connection, static_cast<unsigned>(route.httpStatus), response);
    // Gives up only this function's reference. A queued response keeps its own until it is sent,
    // so this is right whether or not queueing succeeded.
    api.MHD_destroy_response(response);
    return queued;
}

// Each connection's request start, for the time a request may take.
void noteConnection(void*, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code)
{
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        status_deadline_close(deadlines, connection);
        return;
    }
    // A new connection that the deadline table does not accept is shut down at once, so none goes
    // on without a time limit. It is shut down and not closed, as the descriptor is the library's.
    const MHD_ConnectionInfo* info =
        api.MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info && !status_deadline_open(deadlines, connection, info->connect_fd,
                                      hostclock_monotonic_ms()))
        (void)shutdown(info->connect_fd, SHUT_RDWR);
}

// The end of a request need not be the end of its connection: with keep-alive another may follow,
// so the entry is released only on the closed notification.
void noteCompleted(void*, MHD_Connection* connection, void**, MHD_RequestTerminationCode)
{
    status_deadline_done(deadlines, connection, hostclock_monotonic_ms());
}

// A connection past its request's time is shut down; the library sees the
// end of its stream and closes it as any other.
void endOverdue()
{
    // Room for every slot, so one pass can end all overdue connections.
    int fds[STATUS_DEADLINE_SLOTS];
    int n = status_deadline_overdue(deadlines, hostclock_monotonic_ms(), fds, STATUS_DEADLINE_SLOTS);
    for (int i = 0; i < n; ++i)
        (void)shutdown(fds[i], SHUT_RDWR);
}

constexpr int64_t WATCH_EVERY_MS = 1000;  // the delivery times are noted at least this often

void onTime(void*);

// The library's next time-out, a request's deadline, or a second from now
// for the delivery times.
void armTimer()
{
    // Takes the earliest of the three. At 50000 ms the default is 51000; a deadline at 50400
    // brings it to 50400, and a library time-out of 250 ms to 50250.
    int64_t due = hostclock_monotonic_ms() + WATCH_EVERY_MS;
    if (status_deadline_next(deadlines) < due)
        due = status_deadline_next(deadlines);
    // MHD_get_timeout() sets this only when it returns MHD_YES; otherwise the library has no
    // time-out pending and the value is not used.
    MHD_UNSIGNED_LONG_LONG timeoutMs = 0;
    if (api.MHD_get_timeout(server, &timeoutMs) == MHD_YES &&
        static_cast<int64_t>(timeoutMs) < WATCH_EVERY_MS &&
        hostclock_monotonic_ms() + static_cast<int64_t>(timeoutMs) < due)
        due = hostclock_monotonic_ms() + static_cast<int64_t>(timeoutMs);
    loop_timer_set(*onLoop.loop, &onLoop.timer, due, onTime, nullptr, "status page");
}

// The library reads, answers and closes idle connections without waiting
// (its epoll is asked with a zero time-out).
void run()
{
    // Overdue connections are shut down before MHD_run() so that it can notice them in the same
    // pass. The timer is armed last, because the steps before it change the time-outs and
    // deadlines it is computed from.
    endOverdue();
    (void)api.MHD_run(server);
    status_view_watch();
    armTimer();
}

// An epoll descriptor is itself readable when any socket in it is ready, so this one watch covers
// the listening socket and all connections.
void onReady(void*, int, short) { run(); }

void onTime(void*)
{
    // The timer has fired, so its number is dropped before run() arms the next one.
    onLoop.timer = LOOP_NONE;
    run();
}

int fail(int code, int listenFd)
{
    if (listenFd >= 0)
        close(listenFd);
    return code;
}

}  // namespace

int status_server_start(Loop& loop, const StatusAddress& address, char* why, const char* whyEnd)
{
    // A second start while the server runs succeeds without looking at the new address.
    if (server)
        return STATUS_OK;
    // A copy, because resolving a name fills in the address and the caller's is const.
    StatusAddress a = address;
    if (a.name[0] && status_address_resolve(a, why, whyEnd) != STATUS_ADDRESS_OK)
        return STATUS_NO_LISTEN;
    int fd = listenOn(a, why, whyEnd);
    if (fd < 0)
        return STATUS_NO_LISTEN;
    // Loaded only once the port is bound, so a port in use is reported without mapping the
    // library.
    if (!loadLibrary(why, whyEnd))
        return fail(STATUS_NO_LIBRARY, fd);
    // No threading flag is given, so the library works only while MHD_run() is being called.
    unsigned flags = MHD_USE_EPOLL | MHD_USE_SUPPRESS_DATE_NO_CLOCK;
    // The options are variadic and get no conversion to the type the library reads, hence the
    // casts to unsigned and size_t. The port is 0 because the bound socket is passed in.
    server = api.MHD_start_daemon(
        flags, 0, nullptr, nullptr, answer, nullptr,
        MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(STATUS_CONNECTIONS_MAX),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(STATUS_CLIENT_CONNECTIONS_MAX),
        MHD_OPTION_NOTIFY_CONNECTION, noteConnection, nullptr,
        MHD_OPTION_NOTIFY_COMPLETED, noteCompleted, nullptr,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(STATUS_IDLE_SECONDS),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(STATUS_REQUEST_MEMORY),
        MHD_OPTION_UNESCAPE_CALLBACK, keepEscapes, nullptr,
        MHD_OPTION_END);
    if (!server) {
        (void)strcat1(why, whyEnd, "libmicrohttpd did not start");
        return fail(STATUS_NO_LIBRARY, fd);
    }
    const MHD_DaemonInfo* info = api.MHD_get_daemon_info(server, MHD_DAEMON_INFO_EPOLL_FD);
    epollFd = info ? info->epoll_fd : -1;
    boundPort = portOf(fd);
    servedName[0] = '\0';
    (void)strcat1(servedName, servedName + sizeof servedName, a.name);
    servedLoopback = a.loopback;
    deadlines = StatusDeadlines{};
    status_view_start(hostclock_now());
    // Must be set before armTimer(), which reaches the loop through it, and before a failing start
    // calls status_server_stop().
    onLoop = OnLoop{&loop, LOOP_NONE, LOOP_NONE};
    if (epollFd >= 0)
        onLoop.watch = loop_watch(loop, epollFd, POLLIN, onReady, nullptr, "status page");
    if (onLoop.watch >= 0)
        armTimer();
    if (onLoop.watch < 0 || onLoop.timer < 0) {
        (void)strcat1(why, whyEnd, "no room in the event loop for the status server");
        // The daemon owns the listening socket by now, so this path stops the daemon instead of
        // calling fail().
        status_server_stop();
        return STATUS_NO_SOURCE;
    }
    return STATUS_OK;
}

int status_server_port() { return server ? boundPort : 0; }

bool status_server_loopback() { return servedLoopback; }

void status_server_stop()
{
    if (!server)
        return;
    if (onLoop.loop) {
        // Taken off the loop before the daemon stops: that closes the epoll descriptor, and the
        // loop would otherwise go on polling a number that may by then belong to another file.
        loop_unwatch(*onLoop.loop, onLoop.watch);
        loop_timer_cancel(*onLoop.loop, onLoop.timer);
    }
    onLoop = OnLoop{};
    api.MHD_stop_daemon(server);  // closes the listening socket too
    server = nullptr;
    epollFd = -1;
    boundPort = 0;
}
