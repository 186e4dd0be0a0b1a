#pragma once
// Result codes of the gateway, in one place. 0 is success everywhere.
//
// The receiver link passes negative libusb codes through unchanged, so its
// own failure is -1 and never collides with them (libusb starts at -1 for
// LIBUSB_ERROR_IO, which the link never produces itself for an exchange).

// Receiver link (transport, polling pass, clock setting).
enum : int {
    USB_OK = 0,
    USB_ERR = -1,  // transport not open, or no receiver could be opened
};

// Result of one polling pass when no step failed.
enum : int {
    LOOP_DECODED = 0,     // the last reply was handed to processData
    LOOP_NOT_DECODED = 1, // it was not
};

// Rule-file loader.
enum : int {
    RULEFILE_OK = 0,
    RULEFILE_ERR = 1,  // cannot open, or no Z line
};

// HTTP request (Request and httpRequest). Only HTTP_OK is a delivery.
enum : int {
    HTTP_OK = 0,           // sent, and the answer's status line carried a 2xx code
    HTTP_NO_SOCKET = 1,    // socket() failed
    HTTP_NO_CONNECT = 2,   // refused, unreachable, or connect timed out
    HTTP_NO_SEND = 3,      // the request text was not taken whole
    HTTP_NO_RECEIVE = 4,   // recv() failed or the answer timed out
    HTTP_TOO_LONG = 5,     // the expanded template does not fit: nothing sent
    HTTP_STATUS = 6,       // an HTTP answer whose status code is not 2xx
    HTTP_NOT_HTTP = 7,     // the answer does not begin with an HTTP status line
    HTTP_NO_NAME = 8,      // the name server says the host name has no address
    HTTP_BAD_URL = 9,      // the E line is not a URL the gateway can use
    HTTP_TLS = 10,         // the TLS handshake or the TLS stream failed
    HTTP_ABANDONED = 11,   // given up at the stop, its answer not awaited
    HTTP_MQTT = 12,        // the broker refused the login or the session broke: the reason says how
    HTTP_CLOSED_EMPTY = 13,  // the server closed the connection without sending a byte
    HTTP_NAME_TIMEOUT = 14,  // the name lookup did not end within the bound
    HTTP_NAME_FAILED = 15,   // the name server failed or could not be asked (try again)
    HTTP_REFUSED = 16,       // the broker took the message and refused it (MQTT 5 reason 0x80 or above)
    HTTP_PROXY = 17,       // the proxy could not be reached or refused: the reason says how
    // Codes of the steps on the loop stand apart from every result above
    // and from each other: NET_AGAIN 100, RESOLVER_PENDING 101, the queue's
    // DELIVERY_BEGUN 102 (delivery/transport.h), the broker's MQTT_BEGUN
    // 103 (mqtt/broker.h). The broker output's own results are 120 to 129
    // (MQTT_*, mqtt/broker.h), mapped onto these by delivery/mqtt_output.cpp.
    NET_AGAIN = 100,       // a step of the event loop: not done yet, wait and call again
    // resolver_begin gives it beside the lookup's HTTP_* results, so it is
    // none of them.
    RESOLVER_PENDING = 101,  // the name's lookup is under way
};

// Command-line options (app/options.h).
enum : int {
    OPTIONS_OK = 0,
    OPTIONS_HELP = 1,       // --help: print the usage text and the option lines
    OPTIONS_UNKNOWN = 2,    // an argument that looks like an option names none
    OPTIONS_BAD_VALUE = 3,  // an option's value is missing or refused
};

// The spool of kept readings (delivery/spool.h).
enum : int {
    SPOOL_OK = 0,
    SPOOL_ERR = -1,    // no spool: not open, cannot be created, opened, read or locked
    SPOOL_WRITE = -2,  // a write failed (full disk, I/O error); nothing of it is kept
};

// Status page (status/).
enum : int {
    STATUS_OK = 0,
    STATUS_NO_LISTEN = 1,   // the address could not be bound
    STATUS_NO_LIBRARY = 2,  // libmicrohttpd could not be opened or started
    STATUS_NO_SOURCE = 3,   // the event loop has no room for the server
};
