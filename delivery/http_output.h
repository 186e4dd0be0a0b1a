#pragma once
// The HTTP and HTTPS output of the queue (delivery/transport.h): each
// attempt is one transfer on the event loop (http/transfer.h), within the
// request bounds in force (http/client.h).
#include <cstddef>
#include <cstdint>

#include "delivery/transport.h"

int http_output_begin(Loop& loop, const char* url, const char* request, size_t length,
                      uint64_t token, DeliveryDoneFn done);
void http_output_abandon(uint64_t token);

struct ProxySettings;
// Sends through the proxies of `settings` from now on (nullptr: direct).
// The settings stay the caller's and must outlive every transfer.
void http_output_use_proxy(const ProxySettings* settings);

// The pair as the queue takes it.
const DeliveryTransport& http_output();
