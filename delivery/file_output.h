#pragma once
// The file output of the queue (delivery/transport.h): each reading is one
// line appended to the file a file:///path URL names, created 0600. The
// lines written in one loop round are made durable with one fdatasync
// before their attempts end; a file that cannot be opened or written (a
// full disk) fails its attempts as a server that is away does, so the
// readings are kept. Opened when first written, closed by a reopen (at
// SIGHUP) so that a rotated file is followed.
#include <cstddef>
#include <cstdint>

#include "delivery/delivery.h"
#include "delivery/transport.h"

int file_output_begin(Loop& loop, const char* url, const char* request, size_t length,
                      uint64_t token, DeliveryDoneFn done);
void file_output_abandon(uint64_t token);

// Closes every file; the next line opens its path again.
void file_output_reopen();

// Makes it the output of file:// URLs.
void file_output_install(DeliveryQueue& q);
