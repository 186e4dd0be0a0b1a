/*
 * Turns one reading into a point of line protocol and wraps that point in the write request for an
 * influx URL. influx_build checks the URL first, has line_protocol_point write the point into a
 * local buffer, then hands it to http_build_request, which fills the caller's area. The appends
 * are chained: each takes the position the last one returned, and a nullptr from one that did not
 * fit is carried to the end, so only the final result is tested.
 */
#include "report/line_protocol.h"

#include <cmath>
#include <cstdio>

#include "http/request_text.h"
#include "http/url.h"
#include "platform/hostclock.h"
#include "platform/results.h"
#include "platform/str.h"
#include "platform/tell.h"
#include "report/number_format.h"
#include "report/quantity.h"

namespace {

constexpr int32_t SIGNAL_FLAG = 0x8000;  // the record had a signal byte
constexpr int POINT_SIZE = 512;          // a point: the measurement and some 100 bytes

// The quantity tag: shorter names than the catalogue's for the common ones.
char* appendQuantity(char* pos, const char* end, int32_t type)
{
    const Quantity* q = quantity_of(type);
    if (!q)
        return strcarlong(pos, end, type & 0xFF);
    if (q->code == 5)
        return strcat1(pos, end, "co2");
    return strcat1(pos, end, q->name);
}

// The signal level as an integer, as $r has it: truncated toward zero.
int32_t signalLevel(float level)
{
    // NaN is the one value unequal to itself. The range is tested before the cast, since
    // converting a float that int32_t cannot hold is undefined; -70.9 gives -70.
    if (level != level || level > 1e6f || level < -1e6f)
        return 0;
    return static_cast<int32_t>(level);
}

}  // namespace

char* line_protocol_measurement(char* pos, const char* end, const char* name)
{
    for (const char* p = name; *p && pos; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '\\')
            return nullptr;  // a line end would split the point
        if (*p == ',' || *p == ' ')
            pos = strcatch(pos, end, '\\');
        pos = strcatch(pos, end, *p);
    }
    return pos;
}

char* line_protocol_point(char* pos, const char* end, const char* measurement, const context& c,
                          bool& refused)
{
    // Set on every call, so that after a nullptr the caller can tell a bad value from a full
    // buffer.
    refused = !std::isfinite(c.value);
    if (refused)
        return nullptr;
    pos = line_protocol_measurement(pos, end, measurement);
    pos = strcarlong(strcat1(pos, end, ",id="), end, c.id);
    pos = appendQuantity(strcat1(pos, end, ",quantity="), end, c.type);
    pos = strcarlong(strcat1(pos, end, ",type="), end, c.type & 0xFF);
    pos = getRoundedFloat(c.value, 1, strcat1(pos, end, " value="), end);
    if (c.type & SIGNAL_FLAG)
        pos = strcarlong(strcat1(pos, end, ",signal="), end, signalLevel(c.signalLevel));
    pos = strcatch(pos, end, ' ');
    // The sum is made in 64 bits, and the record's time is taken as unsigned, so a value with its
    // top bit set adds to basetime instead of subtracting.
    pos = strcaru64(pos, end, static_cast<uint64_t>(static_cast<int64_t>(basetime) +
                                                    static_cast<uint32_t>(c.time)));
    return strcatch(pos, end, '\n');
}

int influx_build(const char* url, const context& c, char* out, const char* end,
                 const char* headers)
{
    (void)strcat1(out, end, "");
    const HttpUrl* server = url_usable(url);
    if (!server || !url_is_influx(*server))
        return HTTP_BAD_URL;
    char point[POINT_SIZE];
    bool refused = false;
    point[0] = '\0';
    if (!line_protocol_point(point, point + sizeof point, server->influx.measurement, c,
                             refused)) {
        // Both cases return HTTP_TOO_LONG; only the line told here separates them.
        tell(refused ? "reading not sent: its value is not a number\n"
                     : "reading not sent: its point is too long\n");
        return HTTP_TOO_LONG;
    }
    if (!http_build_request(out, end, *server, point, true, false, headers))
        return HTTP_TOO_LONG;
    return HTTP_OK;
}
