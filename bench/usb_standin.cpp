// A receiver that answers from memory, linked in place of libusb into a
// copy of the gateway built for the benchmarks (tavrix_http_standin). The
// gateway's own code runs unchanged from the USB read to the web server;
// only the USB link costs nothing, so what is measured is the gateway.
//
// Set through the environment:
//   BENCH_READINGS     current readings to serve, then nothing (default 0:
//                      a receiver with nothing to say)
//   BENCH_PER_REPLY    records per reply, 1 to 6 (default 6, a full reply)
//   BENCH_AGE          seconds added to each record's time (default 0;
//                      -3600 makes them too old to send: decoding only)
//   BENCH_PER_PASS     readings served in one polling pass at most, the
//                      rest in the passes after (default: all in one),
//                      for readings that come at a receiver's steady pace
//   BENCH_NO_RECEIVER  when set, the bus is empty
//   BENCH_CODE         sensor code of every record (default 0x1234, a
//                      temperature of the built-in catalogue)
//
// Every record has length 10 (with a signal byte). A read that follows a
// clock setting, and any read once the readings are served, times out at
// once, as a receiver with nothing to say would after 200 ms.
//
// After the first read that finds nothing left, one line goes to stdout:
//   standin: from <t>, <readings> readings, <wall> s, <cpu> s cpu
// measured from the first reply with records to that read: the gateway's
// cost of the pass by itself, start-up excluded; <t> is the monotonic
// clock's reading at the first reply, for timing from there to the sink.
#include <libusb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

struct libusb_device {
    int unused;
};
struct libusb_device_handle {
    int unused;
};

namespace {

enum : int {
    FRAME = 64,
    RECORD_LENGTH = 10,
    MAX_PER_REPLY = 6,  // six records of 10 bytes fill bytes 1..60
    CMD_READ_DATA = 3,
};
constexpr long DEVICE_EPOCH = 946684800;  // 2000-01-01 00:00:00 UTC

struct Standin {
    bool configured = false;
    long remaining = 0;
    long served = 0;
    int perReply = MAX_PER_REPLY;
    long perPass = 0;  // 0: no limit
    long servedThisPass = 0;
    long age = 0;
    bool receiver = true;
    unsigned code = 0x1234;
    unsigned char lastCommand = 0;
    bool lastTimeZero = false;
    bool reported = false;
    double wall0 = 0, cpu0 = 0;
};

Standin standin;
libusb_device theDevice{0};
libusb_device* deviceList[2] = {&theDevice, nullptr};
libusb_device* emptyList[1] = {nullptr};
libusb_device_handle theHandle{0};

long env_long(const char* name, long fallback)
{
    const char* text = getenv(name);
    return text && *text ? strtol(text, nullptr, 0) : fallback;
}

void configure()
{
    if (standin.configured)
        return;
    standin.configured = true;
    standin.remaining = env_long("BENCH_READINGS", 0);
    long per = env_long("BENCH_PER_REPLY", MAX_PER_REPLY);
    standin.perReply = per < 1 ? 1 : per > MAX_PER_REPLY ? MAX_PER_REPLY : static_cast<int>(per);
    standin.age = env_long("BENCH_AGE", 0);
    standin.perPass = env_long("BENCH_PER_PASS", 0);
    standin.receiver = getenv("BENCH_NO_RECEIVER") == nullptr;
    standin.code = static_cast<unsigned>(env_long("BENCH_CODE", 0x1234)) & 0xFFFF;
}

double clock_seconds(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One record at p: length, code (little-endian), raw (big-endian), time
// (little-endian), signal byte.
void put_record(unsigned char* frame, int p, uint32_t deviceTime, long index)
{
    const unsigned raw = 14732 + static_cast<unsigned>(index % 50);
    frame[p] = RECORD_LENGTH;
    frame[p + 1] = static_cast<unsigned char>(standin.code & 0xFF);
    frame[p + 2] = static_cast<unsigned char>(standin.code >> 8);
    frame[p + 3] = static_cast<unsigned char>(raw >> 8);
    frame[p + 4] = static_cast<unsigned char>(raw & 0xFF);
    for (int i = 0; i < 4; ++i)
        frame[p + 5 + i] = static_cast<unsigned char>((deviceTime >> (8 * i)) & 0xFF);
    frame[p + 9] = 0x80;
}

int serve_reply(unsigned char* frame)
{
    if (standin.served == 0) {
        standin.wall0 = clock_seconds(CLOCK_MONOTONIC);
        standin.cpu0 = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    }
    memset(frame, 0, FRAME);
    const uint32_t deviceTime =
        static_cast<uint32_t>(static_cast<long>(time(nullptr)) - DEVICE_EPOCH + standin.age);
    int p = 1;
    for (int i = 0; i < standin.perReply && standin.remaining > 0; ++i) {
        put_record(frame, p, deviceTime, standin.served);
        p += RECORD_LENGTH;
        --standin.remaining;
        ++standin.served;
        ++standin.servedThisPass;
    }
    return 0;
}

void report_once()
{
    if (standin.reported || standin.served == 0)
        return;
    standin.reported = true;
    printf("standin: from %.6f, %ld readings, %.6f s, %.6f s cpu\n", standin.wall0,
           standin.served, clock_seconds(CLOCK_MONOTONIC) - standin.wall0,
           clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - standin.cpu0);
    fflush(stdout);
}

}  // namespace

int libusb_init(libusb_context**)
{
    configure();
    return 0;
}

void libusb_exit(libusb_context*) {}

ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list)
{
    configure();
    *list = standin.receiver ? deviceList : emptyList;
    return standin.receiver ? 1 : 0;
}

void libusb_free_device_list(libusb_device**, int) {}

int libusb_get_device_descriptor(libusb_device*, libusb_device_descriptor* desc)
{
    memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->idVendor = 0x0451;
    desc->idProduct = 0x3211;
    desc->bNumConfigurations = 1;
    return 0;
}

uint8_t libusb_get_bus_number(libusb_device*) { return 1; }

uint8_t libusb_get_device_address(libusb_device*) { return 2; }

// The receiver sits on port 1 of bus 1's root hub: "1-1".
int libusb_get_port_numbers(libusb_device*, uint8_t* ports, int length)
{
    if (length < 1)
        return LIBUSB_ERROR_OVERFLOW;
    ports[0] = 1;
    return 1;
}

libusb_device* libusb_get_device(libusb_device_handle*) { return &theDevice; }

int libusb_open(libusb_device*, libusb_device_handle** handle)
{
    *handle = &theHandle;
    return 0;
}

void libusb_close(libusb_device_handle*) {}

int libusb_bulk_transfer(libusb_device_handle*, unsigned char endpoint, unsigned char* data,
                         int length, int* actual, unsigned int)
{
    if (!(endpoint & LIBUSB_ENDPOINT_IN)) {
        standin.lastCommand = data[0];
        standin.lastTimeZero = !data[1] && !data[2] && !data[3] && !data[4];
        if (actual)
            *actual = length;
        return 0;
    }
    if (actual)
        *actual = 0;
    const bool polling = standin.lastCommand == CMD_READ_DATA && standin.lastTimeZero;
    const bool passFull = standin.perPass > 0 && standin.servedThisPass >= standin.perPass;
    if (!polling || standin.remaining == 0 || passFull || length < FRAME) {
        if (polling && standin.remaining == 0)
            report_once();
        if (polling)
            standin.servedThisPass = 0;  // the pass ends here
        return LIBUSB_ERROR_TIMEOUT;
    }
    if (actual)
        *actual = FRAME;
    return serve_reply(data);
}

const char* libusb_error_name(int code)
{
    return code == LIBUSB_ERROR_TIMEOUT ? "LIBUSB_ERROR_TIMEOUT" : "LIBUSB_ERROR";
}
