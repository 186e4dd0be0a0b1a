/*
 * Turns one queue attempt into one transfer on the event loop, directly or through a proxy; the
 * caller's token ties begin, `done` and abandon together.
 */
#include "delivery/http_output.h"

#include "http/client.h"
#include "http/proxy.h"
#include "http/request_text.h"
#include "http/transfer.h"
#include "http/url.h"
#include "platform/results.h"
#include "platform/trace.h"

namespace {

const DeliveryTransport OUTPUT = {http_output_begin, http_output_abandon};
const ProxySettings* proxies = nullptr;  // the app's, set once at the start

}  // namespace

int http_output_begin(Loop& loop, const char* url, const char* request, size_t length,
                      uint64_t token, DeliveryDoneFn done)
{
    // An unusable URL ends here, before `done` is handed on, so the result code is the only
    // report.
    const HttpUrl* server = url_usable(url);
    if (!server)
        return HTTP_BAD_URL;
    const char* shown = request;
    char hidden[HTTP_REQUEST_SIZE];
    // Only the copy for display has its credentials hidden; the transfer still gets `request`
    // itself, and without tracing the copying is skipped.
    if (trace_on()) {
        http_hide_credentials(request, hidden, hidden + sizeof hidden);
        shown = hidden;
    }
    const ProxyServer* proxy = proxies ? proxy_for(*proxies, *server) : nullptr;
    int slot = transfer_begin_via(loop, *server, proxy, request, length, shown, http_bounds(),
                                  token, done);
    // The slot number is dropped, since abandoning goes by token; a negative one becomes
    // HTTP_NO_SOCKET, which the failure lines word as "no connection".
    return slot >= 0 ? static_cast<int>(DELIVERY_BEGUN) : static_cast<int>(HTTP_NO_SOCKET);
}

void http_output_use_proxy(const ProxySettings* settings) { proxies = settings; }

void http_output_abandon(uint64_t token) { transfer_abandon(token); }

const DeliveryTransport& http_output() { return OUTPUT; }
