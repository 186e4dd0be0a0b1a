#pragma once
// What an influx:// or influxs:// URL names besides host and port:
//
//   influx[s]://host[:port]/<database>[?measurement=<name>]
//   influx[s]://host[:port]/?org=<org>&bucket=<bucket>[&measurement=<name>]
//
// The first writes through the 1.x API, the second through the 2.x API
// (its token comes from an H line). Port 8086 when not given.
#include "http/url.h"

// Replaces url.path, as the URL parser left it, with the path and query of
// the write request: /write?db=<database>&precision=s, or
// /api/v2/write?org=<org>&bucket=<bucket>&precision=s; the measurement
// (percent-decoded, "tavrix" when not given) goes to url.influx. False with
// `reason` ("no InfluxDB database", "bad InfluxDB option") otherwise.
[[nodiscard]] bool influx_url_read(HttpUrl& url, const char*& reason);
