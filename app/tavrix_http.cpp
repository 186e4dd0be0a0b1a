// tavrix_http: polls a tavrix USB receiver and reports every recent
// reading to a web server as one HTTP request. Entry point, start-up and
// main loop.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app/globals.h"
#include "measurement/deviceCatalogue.h"
#include "platform/results.h"
#include "receiver/usb_file.h"
#include "receiver/usb_loop.h"
#include "report/rulefile.h"
#include "report/tls_stream.h"

namespace {

constexpr unsigned PAUSE_SECONDS = 2;
constexpr char CA_FILE_OPTION[] = "--ca-file=";
constexpr int CA_WHY_SIZE = 600;  // the path and OpenSSL's reason

// Trusts the CA file of a --ca-file=FILE argument for https servers; the
// file is read now, so a bad one stops the start. False after saying why.
bool useCaFile(const char* arg)
{
    char why[CA_WHY_SIZE];
    if (tls_use_ca_file(arg + sizeof CA_FILE_OPTION - 1, why, why + sizeof why) == TLS_OK)
        return true;
    fprintf(stderr, "--ca-file: %s\n", why);
    return false;
}

// Takes every byte waiting on standard input straight from descriptor 0,
// bypassing stdio so that nothing typed can hide in a buffer kbhit cannot
// see. True when a newline was among them.
bool enter_pressed(int waiting)
{
    bool newline = false;
    char chunk[256];
    while (waiting > 0) {
        size_t want = waiting < static_cast<int>(sizeof chunk) ? static_cast<size_t>(waiting)
                                                                : sizeof chunk;
        ssize_t got = read(0, chunk, want);
        if (got <= 0)
            break;
        if (memchr(chunk, '\n', static_cast<size_t>(got)))
            newline = true;
        waiting -= static_cast<int>(got);
    }
    return newline;
}

}  // namespace

int usage()
{
    printf("tavrix_http version %s\n", TAVRIX_VERSION);
    puts("reads data from a tavrix device and sends the measurement data as http requests");
    puts("usage:");
    puts("tavrix_http [options] rule_file");
    puts("options:");
    puts("-v:\tverbose");
    puts("rule_file:\tmessages are sent according to this rule file");
    return 1;
}

// Bytes waiting on standard input; a failed query counts as none.
int kbhit()
{
    int waiting = 0;
    if (ioctl(0, FIONREAD, &waiting) != 0)
        return 0;
    return waiting;
}

void init()
{
    usbCountdown = USB_COUNTDOWN_START;
    basetime = compute_basetime();
    if (bVerbose)
        printf("basetime = %ld\n", static_cast<long>(basetime));
    (void)usbDevice.Open();  // a missing receiver is looked for again every pass
    (void)SetUSBClock();
    (void)LoadConvertInfoXML("./device.xml");
}

int main(int argc, char** argv)
{
    bVerbose = false;
    // Line-buffered even into a pipe or the journal, so status lines are
    // seen when they happen.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc <= 1)
        return usage();

    int next = 1;
    if (strcmp(argv[1], "-v") == 0) {
        bVerbose = true;
        ++next;
    }
    for (; next < argc && strncmp(argv[next], CA_FILE_OPTION, sizeof CA_FILE_OPTION - 1) == 0;
         ++next)
        if (!useCaFile(argv[next]))
            return 1;
    puts("hit enter to stop");
    if (bVerbose)
        puts("verbose output");
    const char* ruleFile = next < argc ? argv[next] : nullptr;
    if (!ruleFile) {
        fprintf(stderr, "no rule file named on the command line\n");
        return 1;
    }
    if (load_rulefile(ruleFile) != RULEFILE_OK)
        return 1;
    (void)rulefile_check(ruleFile);

    init();
    for (;;) {
        (void)usb_loop();
        int waiting = kbhit();
        if (waiting > 0 && enter_pressed(waiting))
            break;
        sleep(PAUSE_SECONDS);
    }
    usbDevice.Close();
    tls_release();
    return 0;
}
