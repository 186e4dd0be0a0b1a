// Arbitrary receiver replies through the record decoder, with the built-in
// catalogue and the reports expanded into the request text area instead of
// being sent. The first 4 bytes after the reply pick the host clock, so
// that recent, old and future records are all reached.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/client.h"
#include "measurement/deviceCatalogue.h"
#include "measurement/processData.h"
#include "platform/hostclock.h"
#include "platform/trace.h"
#include "receiver/usb_loop.h"
#include "report/rulefile.h"
#include "report/template.h"

namespace {

time_t pinned_now;
time_t pinned_clock() { return pinned_now; }

int expand_report(const context& c)
{
    const char* tmpl = lines[RULE_Z];
    char text[HTTP_TEXT_SIZE];
    char* end = strcatReplaceTags1(text, text + sizeof text, tmpl, c, true);
    if (end && (end < text || end >= text + sizeof text))
        abort();
    return 0;
}

void setup_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    if (!freopen("/dev/null", "w", stdout))
        abort();
    LoadConvertInfoXML("");
    basetime = compute_basetime();
    hostclock_set_source(pinned_clock);
    processData_set_reporter(expand_report);
    strcpy(lines[RULE_Z], "t==$S&&i==$i&&q==$q&&v==$v&&r==$r&&w==$w$$");
    strcpy(lines[RULE_E], "http://127.0.0.1:9/");
    trace_set(true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setup_once();
    unsigned char reply[64] = {0};
    memcpy(reply, data, size < sizeof reply ? size : sizeof reply);
    uint32_t clock = 0;
    for (size_t i = 0; i < 4 && 64 + i < size; ++i)
        clock |= static_cast<uint32_t>(data[64 + i]) << (8 * i);
    pinned_now = basetime + clock;
    unsigned char copy[64];
    memcpy(copy, reply, sizeof reply);
    (void)processData(reply);
    if (memcmp(copy, reply, sizeof reply) != 0)
        abort();  // the reply must not be changed
    return 0;
}
