#include "app/status_page.h"

#include <cstdio>
#include <cstring>

#include "delivery/delivery.h"
#include "platform/results.h"
#include "platform/str.h"
#include "platform/tell.h"
#include "status/status_server.h"
#include "status/status_store.h"
#include "status/status_view.h"

bool status_page_start(Loop& loop, const Options& options, const DeliveryQueue& queue)
{
    if (!options.statusOn)
        return true;
    status_view_set_queue(&queue);
    char why[STATUS_WHY_SIZE] = "";
    if (status_server_start(loop, options.status, why, why + sizeof why) != STATUS_OK) {
        tell("--status: %s\n", why);
        return false;
    }
    const StatusAddress& a = options.status;
    bool brackets = a.ipv6 && !a.name[0];
    printf("status page on http://%s%s%s:%d/%s\n", brackets ? "[" : "",
           a.name[0] ? a.name : a.host, brackets ? "]" : "", status_server_port(),
           status_server_loopback() ? ""
                                    : " (reachable from the network, not only from this machine)");
    return true;
}

void status_page_url(const Options& options, char* out, const char* end)
{
    out[0] = '\0';
    const StatusAddress& a = options.status;
    if (!options.statusOn || (!a.name[0] && (!strcmp(a.host, "0.0.0.0") || !strcmp(a.host, "::"))))
        return;
    bool brackets = a.ipv6 && !a.name[0];
    char* pos = strcat1(out, end, brackets ? "http://[" : "http://");
    pos = strcat1(pos, end, a.name[0] ? a.name : a.host);
    pos = strcat1(pos, end, brackets ? "]:" : ":");
    char port[8];
    snprintf(port, sizeof port, "%d", status_server_port());
    if (!strcat1(strcat1(pos, end, port), end, "/"))
        out[0] = '\0';
}

void status_page_report(const context& c) { (void)status_record_reading(c); }

void status_page_stop() { status_server_stop(); }
