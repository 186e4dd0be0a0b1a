// URL parsing of arbitrary text of up to 253 bytes (the longest E text of
// a rule file), and the request built from a URL that parses: every part
// terminated inside its buffer, a good URL is http, https, mqtt or mqtts with a host
// and a port 1..65535, the host carries no separator or invisible byte,
// the path starts at '/' and holds only visible ASCII, and the request fits
// its area. A good broker URL has a topic template without wildcards, a
// QoS of 0..2, a visible client id and no Basic credentials. DecodeURL,
// built on the parser, keeps its 255-character host and path.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/client.h"
#include "http/request_text.h"
#include "http/url.h"
#include "platform/results.h"

namespace {

bool terminatedIn(const char* text, size_t size)
{
    return memchr(text, '\0', size) != nullptr;
}

void checkParts(const HttpUrl& url, int result)
{
    if (!terminatedIn(url.host, sizeof url.host) || !terminatedIn(url.path, sizeof url.path) ||
        !terminatedIn(url.credentials, sizeof url.credentials))
        abort();
    if (url.path[0] && url.path[0] != '/')
        abort();
    for (const char* p = url.path; *p; ++p)
        if (static_cast<unsigned char>(*p) <= 0x20 || static_cast<unsigned char>(*p) > 0x7E ||
            *p == '#')
            abort();
    if (result != HTTP_OK)
        return;
    if (!url.host[0] || url.port < 1 || url.port > 65535 ||
        url.scheme < URL_HTTP || url.scheme > URL_MQTTS)
        abort();
    for (const char* p = url.host; *p; ++p)
        if (static_cast<unsigned char>(*p) <= 0x20 || static_cast<unsigned char>(*p) > 0x7E ||
            *p == '/' || *p == '?' || *p == '#' || (*p == ':' && !url.ipv6Literal))
            abort();
}

void checkBroker(const MqttUrl& mqtt, const HttpUrl& url)
{
    if (!terminatedIn(mqtt.topic, sizeof mqtt.topic) || !terminatedIn(mqtt.user, sizeof mqtt.user) ||
        !terminatedIn(mqtt.password, sizeof mqtt.password) ||
        !terminatedIn(mqtt.client, sizeof mqtt.client))
        abort();
    if (strchr(mqtt.topic, '+') || strchr(mqtt.topic, '#') || mqtt.qos < 0 || mqtt.qos > 2 ||
        url.credentials[0])
        abort();
    for (const char* p = mqtt.client; *p; ++p)
        if (static_cast<unsigned char>(*p) <= 0x20 || static_cast<unsigned char>(*p) > 0x7E)
            abort();
}

void checkRequest(const HttpUrl& url)
{
    // The longest expanded text, so the request is as long as it can be.
    static const std::string text(1023, 'x');
    for (bool post : {false, true}) {
        char* area = static_cast<char*>(malloc(HTTP_REQUEST_SIZE));
        if (!http_build_request(area, area + HTTP_REQUEST_SIZE, url, text.c_str(), post, false))
            abort();  // the area holds the longest request
        free(area);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 253)
        size = 253;
    std::string text(reinterpret_cast<const char*>(data), size);

    HttpUrl* url = new HttpUrl;
    const char* reason = nullptr;
    int result = url_parse(text.c_str(), *url, reason);
    if (!reason || (result == HTTP_OK) != (reason[0] == '\0'))
        abort();
    checkParts(*url, result);
    if (result == HTTP_OK && url_is_mqtt(*url))
        checkBroker(url->mqtt, *url);
    else if (result == HTTP_OK)
        checkRequest(*url);
    delete url;

    char* host = static_cast<char*>(malloc(HTTP_HOST_SIZE));
    char* path = static_cast<char*>(malloc(HTTP_PATH_SIZE));
    int port = 0;
    DecodeURL(text.c_str(), host, path, port);
    if (!terminatedIn(host, HTTP_HOST_SIZE) || !terminatedIn(path, HTTP_PATH_SIZE))
        abort();
    free(host);
    free(path);
    return 0;
}
