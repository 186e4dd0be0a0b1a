#include "http/influx_url.h"

#include <cstring>

#include "platform/str.h"

namespace {

constexpr char DEFAULT_MEASUREMENT[] = "tavrix";

// One query value, as written (it stays percent-encoded in the request).
struct Span {
    const char* p = nullptr;
    size_t n = 0;
};

struct Options {
    Span org, bucket, measurement;
};

bool sameName(const char* p, size_t n, const char* name)
{
    return strlen(name) == n && strncmp(p, name, n) == 0;
}

bool readOption(const char* p, const char* stop, Options& o)
{
    const char* equals = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(stop - p)));
    if (!equals || equals + 1 == stop)
        return false;
    size_t n = static_cast<size_t>(equals - p);
    Span value{equals + 1, static_cast<size_t>(stop - equals - 1)};
    if (sameName(p, n, "org"))
        o.org = value;
    else if (sameName(p, n, "bucket"))
        o.bucket = value;
    else if (sameName(p, n, "measurement"))
        o.measurement = value;
    else
        return false;
    return true;
}

bool readOptions(const char* query, Options& o)
{
    const char* end = query + strlen(query);
    for (const char* p = query; p < end;) {
        const char* stop = static_cast<const char*>(memchr(p, '&', static_cast<size_t>(end - p)));
        if (!stop)
            stop = end;
        if (stop > p && !readOption(p, stop, o))
            return false;
        p = stop + 1;
    }
    return true;
}

// The measurement name, percent-decoded; false when it holds a control
// character, which line protocol cannot carry, or a backslash (see
// report/line_protocol.h).
bool decodeMeasurement(const Span& s, char* out, const char* end)
{
    char* pos = out;
    for (size_t i = 0; i < s.n && pos; ++i) {
        char c = s.p[i];
        if (c == '%' && i + 2 < s.n && str_hex_value(s.p[i + 1]) >= 0 &&
            str_hex_value(s.p[i + 2]) >= 0) {
            c = static_cast<char>(str_hex_value(s.p[i + 1]) * 16 + str_hex_value(s.p[i + 2]));
            i += 2;
        }
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\')
            return false;
        pos = strcatch(pos, end, c);
    }
    return pos != nullptr;
}

char* appendSpan(char* pos, const char* end, const Span& s)
{
    for (size_t i = 0; i < s.n && pos; ++i)
        pos = strcatch(pos, end, s.p[i]);
    return pos;
}

}  // namespace

bool influx_url_read(HttpUrl& url, const char*& reason)
{
    char given[URL_PATH_SIZE];
    given[0] = '\0';
    (void)strcat1(given, given + sizeof given, url.path[0] == '/' ? url.path + 1 : url.path);
    char* question = strchr(given, '?');
    Options o;
    if (question) {
        *question = '\0';
        if (!readOptions(question + 1, o)) {
            reason = "bad InfluxDB option";
            return false;
        }
    }
    Span database{given, strlen(given)};
    bool v2 = o.org.n > 0 || o.bucket.n > 0;
    if (v2 ? (o.org.n == 0 || o.bucket.n == 0 || database.n > 0) : database.n == 0) {
        reason = v2 ? "bad InfluxDB option" : "no InfluxDB database";
        return false;
    }
    char* mEnd = url.influx.measurement + sizeof url.influx.measurement;
    bool named = o.measurement.n > 0
                     ? decodeMeasurement(o.measurement, url.influx.measurement, mEnd)
                     : strcat1(url.influx.measurement, mEnd, DEFAULT_MEASUREMENT) != nullptr;
    if (!named || !url.influx.measurement[0]) {
        reason = "bad InfluxDB option";
        return false;
    }
    char* end = url.path + sizeof url.path;
    char* pos = strcat1(url.path, end, "");
    if (v2) {
        pos = appendSpan(strcat1(pos, end, "/api/v2/write?org="), end, o.org);
        pos = appendSpan(strcat1(pos, end, "&bucket="), end, o.bucket);
    } else {
        pos = appendSpan(strcat1(pos, end, "/write?db="), end, database);
    }
    url.pathHasQuery = true;
    if (!strcat1(pos, end, "&precision=s")) {
        reason = "bad InfluxDB option";  // never: the E text is far shorter than the path
        return false;
    }
    return true;
}
