#pragma once
// What a reading becomes for InfluxDB (an influx:// or influxs:// E line):
// one point of line protocol,
//
//   <measurement>,id=<id>,quantity=<name>,type=<type> value=<v>[,signal=<dBm>] <time>
//
// with quantity temperature, humidity or co2 for the catalogue's type
// codes and the decimal code for another, type the code without the
// signal flag ($q), value with one digit after the point, signal ($r)
// only for a record with a signal byte, and time in seconds since 1970.
#include "report/reading.h"

// Appends `name` as a measurement: ',' and ' ' escaped with '\'. nullptr
// for a name with a control character or a '\' (refused already where
// the URL is read, http/influx_url.h): how a server reads "\\" is not
// the same everywhere.
[[nodiscard]] char* line_protocol_measurement(char* pos, const char* end, const char* name);

// Appends the point of `c` and its LF. nullptr when it does not fit, or
// for a value that is not a number (line protocol has no null): `refused`
// then says it was the value.
[[nodiscard]] char* line_protocol_point(char* pos, const char* end, const char* measurement,
                                        const context& c, bool& refused);

// The write request of one reading to the server of `url` (POST, the point
// as a text/plain body), with `headers` ("Name: value\r\n" lines, or
// nullptr) added. HTTP_OK, HTTP_BAD_URL, or HTTP_TOO_LONG with a line on
// stderr for a point that cannot be written.
[[nodiscard]] int influx_build(const char* url, const context& c, char* out, const char* end,
                               const char* headers);
