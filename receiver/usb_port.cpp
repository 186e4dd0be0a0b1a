/*
 * Converts a USB port between its text and a UsbPort. Parsing walks the text once with a cursor
 * and builds the result in a local, copied out only after the terminator is reached; formatting
 * writes the same form back.
 */
#include "receiver/usb_port.h"

#include "platform/results.h"
#include "platform/str.h"

static_assert(USB_PORT_TEXT_SIZE == 32, "the longest port text and its terminator");

namespace {

// One number 1..255 without a leading zero; moves *cursor past it only on
// success.
bool read_number(const char** cursor, uint8_t* out)
{
    const char* p = *cursor;
    if (*p < '1' || *p > '9')
        return false;
    int value = 0;
    for (int digits = 0; *p >= '0' && *p <= '9'; ++p, ++digits) {
        // A fourth digit is refused before it is added, so value stays at most 999 and cannot
        // overflow.
        if (digits == 3)
            return false;
        value = value * 10 + (*p - '0');
    }
    if (value > 255)
        return false;
    *out = static_cast<uint8_t>(value);
    *cursor = p;
    return true;
}

}  // namespace

int usb_port_parse(const char* text, UsbPort* port)
{
    if (!text)
        return USB_ERR;
    UsbPort read;
    const char* p = text;
    if (!read_number(&p, &read.bus) || *p != '-')
        return USB_ERR;
    char separator = '-';
    while (separator) {
        ++p;  // past '-' or '.'
        // The depth test must come first: it keeps an eighth port from being written past the
        // array. For "1-1.2" the rounds store 1, then 2, and the terminator ends the loop.
        if (read.depth == USB_PORT_DEPTH_MAX || !read_number(&p, &read.ports[read.depth]))
            return USB_ERR;
        ++read.depth;
        separator = *p;
        if (separator != '.' && separator != '\0')
            return USB_ERR;
    }
    *port = read;
    return USB_OK;
}

bool usb_port_equal(const UsbPort& a, const UsbPort& b)
{
    if (a.bus != b.bus || a.depth != b.depth)
        return false;
    // Entries beyond depth are unused and don't count.
    for (int i = 0; i < a.depth; ++i)
        if (a.ports[i] != b.ports[i])
            return false;
    return true;
}

char* usb_port_format(char* pos, const char* end, const UsbPort& port)
{
    // With depth 0 this leaves just "1-" for bus 1, which usb_port_parse refuses.
    pos = strcatch(strcarlong(pos, end, port.bus), end, '-');
    for (int i = 0; i < port.depth; ++i) {
        if (i > 0)
            pos = strcatch(pos, end, '.');
        pos = strcarlong(pos, end, port.ports[i]);
    }
    return pos;
}
