// tavrix_probe: a small libusb client that talks to the receiver the way
// the gateway's transport does (default context, first 0451:3211 in list
// order, no configuration set, no interface claimed, 64-byte bulk
// transfers on 0x01 and 0x81 with 200 ms time-outs). Used by the
// simulator's tests; each step given on the command line prints one line.
//
//   open           init, enumerate, open the first receiver:
//                  "found bus B device D" / "none" / "open failed RC"
//   list           every receiver in list order: "receiver bus B device D port P"
//   wait-open MS   open, retried every 50 ms for up to MS ms
//   read           exchange a read command (3)
//   clock T        exchange a set-clock command (4, T LE) and then the read
//                  (3, T LE) that follows it, as the gateway does
//   reads N        up to N read exchanges, stopping at the first failure
//   read-wait MS   a read exchange whose IN transfer waits MS ms instead of
//                  200 (to be killed while an URB is outstanding)
//   sleep MS       pause
//   close          close, free the list, exit libusb
// An exchange prints "exchange out=RC in=RC reply=<128 hex>" (in=skip when
// the OUT transfer failed, as the gateway then skips the IN).
#include <libusb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

enum : int { FRAME = 64, TIMEOUT_MS = 200, VENDOR_ID = 0x0451, PRODUCT_ID = 0x3211 };

struct Probe {
    libusb_device** list = nullptr;
    libusb_device_handle* handle = nullptr;
    bool bInit = false;
};

void closeProbe(Probe& p)
{
    if (p.handle)
        libusb_close(p.handle);
    if (p.list)
        libusb_free_device_list(p.list, 1);
    if (p.bInit)
        libusb_exit(nullptr);
    p = Probe{};
}

bool isReceiver(libusb_device* dev)
{
    libusb_device_descriptor desc;
    return libusb_get_device_descriptor(dev, &desc) == 0 && desc.idVendor == VENDOR_ID &&
           desc.idProduct == PRODUCT_ID;
}

// 1: opened, 0: no receiver, negative: a libusb error.
int openProbe(Probe& p, bool quiet)
{
    if (p.handle)
        return 1;
    int rc = libusb_init(nullptr);
    if (rc < 0)
        return rc;
    p.bInit = true;
    ssize_t n = libusb_get_device_list(nullptr, &p.list);
    if (n < 0) {
        closeProbe(p);
        return static_cast<int>(n);
    }
    for (ssize_t i = 0; i < n; i++) {
        if (!isReceiver(p.list[i]))
            continue;
        int bus = libusb_get_bus_number(p.list[i]);
        int addr = libusb_get_device_address(p.list[i]);
        rc = libusb_open(p.list[i], &p.handle);
        if (rc < 0) {
            printf("open failed %d\n", rc);
            closeProbe(p);
            return rc;
        }
        printf("found bus %d device %d\n", bus, addr);
        return 1;
    }
    if (!quiet)
        printf("none\n");
    closeProbe(p);
    return 0;
}

// "<bus>-<port>[.<port>]..." as libusb gives it, "?" when it cannot.
void printPort(libusb_device* dev)
{
    uint8_t ports[7];
    int depth = libusb_get_port_numbers(dev, ports, 7);
    if (depth <= 0) {
        printf("?\n");
        return;
    }
    printf("%d-", libusb_get_bus_number(dev));
    for (int i = 0; i < depth; i++)
        printf(i ? ".%d" : "%d", ports[i]);
    printf("\n");
}

void listReceivers()
{
    libusb_device** list = nullptr;
    if (libusb_init(nullptr) < 0)
        return;
    ssize_t n = libusb_get_device_list(nullptr, &list);
    for (ssize_t i = 0; i < n; i++)
        if (isReceiver(list[i])) {
            printf("receiver bus %d device %d port ", libusb_get_bus_number(list[i]),
                   libusb_get_device_address(list[i]));
            printPort(list[i]);
        }
    if (n >= 0)
        libusb_free_device_list(list, 1);
    libusb_exit(nullptr);
}

void sleepMs(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

long nowMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

void waitOpen(Probe& p, long ms)
{
    long deadline = nowMs() + ms;
    while (openProbe(p, true) != 1) {
        if (nowMs() >= deadline) {
            printf("none\n");
            return;
        }
        sleepMs(50);
    }
}

// One exchange; false when a transfer failed other than by time-out.
bool exchange(Probe& p, const uint8_t* command, unsigned inTimeoutMs = TIMEOUT_MS)
{
    if (!p.handle) {
        printf("exchange closed\n");
        return false;
    }
    uint8_t out[FRAME];
    uint8_t in[FRAME] = {};
    memcpy(out, command, FRAME);
    int done = 0;
    int rcOut = libusb_bulk_transfer(p.handle, 0x01, out, FRAME, &done, TIMEOUT_MS);
    if (rcOut != 0) {
        printf("exchange out=%d in=skip\n", rcOut);
        return rcOut == LIBUSB_ERROR_TIMEOUT;
    }
    long start = nowMs();
    int rcIn = libusb_bulk_transfer(p.handle, 0x81, in, FRAME, &done, inTimeoutMs);
    long took = nowMs() - start;
    printf("exchange out=%d in=%d in_ms=%ld reply=", rcOut, rcIn, took);
    for (int i = 0; i < FRAME; i++)
        printf("%02x", in[i]);
    printf("\n");
    return rcIn == 0 || rcIn == LIBUSB_ERROR_TIMEOUT;
}

void commandFrame(uint8_t* frame, uint8_t code, uint32_t time)
{
    memset(frame, 0, FRAME);
    frame[0] = code;
    for (int i = 0; i < 4; i++)
        frame[1 + i] = static_cast<uint8_t>(time >> (8 * i));
}

bool needsValue(const char* step)
{
    return !strcmp(step, "wait-open") || !strcmp(step, "read-wait") || !strcmp(step, "clock") || !strcmp(step, "reads") ||
           !strcmp(step, "sleep");
}

int runStep(Probe& p, const char* step, const char* value)
{
    uint8_t frame[FRAME];
    long n = value ? strtol(value, nullptr, 0) : 0;
    if (!strcmp(step, "open")) {
        (void)openProbe(p, false);
    } else if (!strcmp(step, "list")) {
        listReceivers();
    } else if (!strcmp(step, "wait-open")) {
        waitOpen(p, n);
    } else if (!strcmp(step, "read")) {
        commandFrame(frame, 3, 0);
        (void)exchange(p, frame);
    } else if (!strcmp(step, "read-wait")) {
        commandFrame(frame, 3, 0);
        (void)exchange(p, frame, static_cast<unsigned>(n));
    } else if (!strcmp(step, "clock")) {
        commandFrame(frame, 4, static_cast<uint32_t>(strtoul(value, nullptr, 0)));
        if (exchange(p, frame)) {
            frame[0] = 3;
            (void)exchange(p, frame);
        }
    } else if (!strcmp(step, "reads")) {
        commandFrame(frame, 3, 0);
        for (long i = 0; i < n && exchange(p, frame); i++) {
        }
    } else if (!strcmp(step, "sleep")) {
        sleepMs(n);
    } else if (!strcmp(step, "close")) {
        closeProbe(p);
        printf("closed\n");
    } else {
        fprintf(stderr, "tavrix_probe: unknown step %s\n", step);
        return 2;
    }
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Probe p;
    for (int i = 1; i < argc; i++) {
        const char* value = nullptr;
        if (needsValue(argv[i])) {
            if (i + 1 >= argc) {
                fprintf(stderr, "tavrix_probe: %s needs a value\n", argv[i]);
                closeProbe(p);
                return 2;
            }
            value = argv[i + 1];
        }
        if (runStep(p, argv[i], value) != 0) {
            closeProbe(p);
            return 2;
        }
        if (value)
            i++;
    }
    closeProbe(p);
    return 0;
}
