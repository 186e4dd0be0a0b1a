// The polling pass and the setting of the receiver's clock.
#include "receiver/usb_loop.h"

#include <cstdio>
#include <cstring>

#include "measurement/neglected.h"
#include "measurement/processData.h"
#include "platform/hostclock.h"
#include "platform/results.h"
#include "platform/tell.h"
#include "platform/trace.h"
#include "receiver/usb_file.h"

static_assert(sizeof(time_t) >= 8, "host times past 2038 must not wrap");

int32_t usbCountdown = USB_COUNTDOWN_START;

namespace {

bool (*passInterrupted)(void*) = nullptr;
void* passInterruptedArg = nullptr;

// Command frame, host to receiver, 64 bytes:
//
//   byte  0      1      2      3      4      5 .. 63
//        +------+------+------+------+------+---------+
//        | code | t0   | t1   | t2   | t3   | 0 ...   |
//        +------+------+------+------+------+---------+
//
//   code   3 = read data, 4 = set clock
//   t0..t3 receiver time, seconds since the device epoch, unsigned 32-bit,
//          least significant byte first: the time to set, or in the read
//          that follows a setting the same time; 0 in a polling read.
//
// Reply frame, receiver to host, 64 bytes:
//
//   byte  0        1          2 .. 63
//        +--------+----------+--------------------+
//        | status | length 1 | rest of records    |
//        +--------+----------+--------------------+
//
//   status    0 = the frame carries records, anything else = nothing to decode
//   length 1  length byte of the first record; 0 = no records. The records
//             themselves are processData's business.
enum : unsigned char {
    CMD_READ_DATA = 3,
    CMD_SET_CLOCK = 4,
};
enum : int {
    CMD_CODE = 0,
    CMD_TIME = 1,  // bytes 1..4
    REPLY_STATUS = 0,
    REPLY_FIRST_LENGTH = 1,
};
// The receiver has more to send while the first record length lies here.
enum : unsigned char { MORE_DATA_MIN = 8, MORE_DATA_MAX = 62 };

using Frame = unsigned char[USB_FRAME_SIZE];
static_assert(sizeof(Frame) == 64, "command and reply frames are 64 bytes");

void clear_frame(Frame frame) { memset(frame, 0, USB_FRAME_SIZE); }

void put_receiver_time(Frame frame, uint32_t receiverTime)
{
    frame[CMD_TIME + 0] = static_cast<unsigned char>(receiverTime & 0xFF);
    frame[CMD_TIME + 1] = static_cast<unsigned char>((receiverTime >> 8) & 0xFF);
    frame[CMD_TIME + 2] = static_cast<unsigned char>((receiverTime >> 16) & 0xFF);
    frame[CMD_TIME + 3] = static_cast<unsigned char>((receiverTime >> 24) & 0xFF);
}

// Host time as the receiver counts it; the receiver's clock is 32 bits wide.
uint32_t receiver_time_of(time_t hostTime)
{
    time_t sinceEpoch = hostTime - basetime;
    return static_cast<uint32_t>(static_cast<uint64_t>(sinceEpoch) & 0xFFFFFFFFu);
}

// The receiver's clock follows the host's: besides the countdown, it is set
// again when the host clock has been stepped since the last setting (the
// network time arriving, an administrator's correction), and once an hour
// to take out the drift of the receiver's crystal.
enum : int64_t {
    STEP_LIMIT_MS = 2000,           // a larger move of the host clock is a step
    DRIFT_PERIOD_MS = 3600 * 1000,  // the longest the receiver runs on its own
};

// The last setting, by the monotonic clock, and the calendar clock's lead
// over the monotonic one then. A step of the host clock moves that lead;
// the monotonic clock never jumps.
struct ClockMark {
    bool known;
    int64_t monotonicMs;
    int64_t leadMs;
};
ClockMark lastSetting = {false, 0, 0};
UsbLoopStats loopStats{};

ClockMark clock_mark_now()
{
    int64_t monotonicMs = hostclock_monotonic_ms();
    return {true, monotonicMs, hostclock_wall_ms() - monotonicMs};
}

// Rounded to whole seconds, away from zero at the half.
long long rounded_seconds(int64_t ms)
{
    return static_cast<long long>((ms + (ms < 0 ? -500 : 500)) / 1000);
}

// True when the receiver's clock is due to be set; says so when the host
// clock was stepped.
bool clock_setting_due()
{
    if (!lastSetting.known)
        return usbCountdown <= 0;
    ClockMark now = clock_mark_now();
    int64_t stepMs = now.leadMs - lastSetting.leadMs;
    if (stepMs > STEP_LIMIT_MS || stepMs < -STEP_LIMIT_MS) {
        // with the rest of the trace under -v, on stderr otherwise
        if (trace_on())
            trace("host clock stepped by %lld s: setting the receiver's clock\n",
                  rounded_seconds(stepMs));
        else
            tell("host clock stepped by %lld s: setting the receiver's clock\n",
                 rounded_seconds(stepMs));
        return true;
    }
    return usbCountdown <= 0 || now.monotonicMs - lastSetting.monotonicMs > DRIFT_PERIOD_MS;
}

// A host clock before the build date has not been set yet: copying it would
// give the receiver a time decades off, so the setting waits for the step
// that brings the right time.
void report_unset_clock(time_t now)
{
    struct tm when;
    memset(&when, 0, sizeof when);
    gmtime_r(&now, &when);
    tell("host clock not set yet (%04d-%02d-%02d %02d:%02d:%02d UTC): "
            "the receiver's clock is set once it is\n",
            when.tm_year + 1900, when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min,
            when.tm_sec);
}

// An exchange that fails leaves the link in an unknown state: close it so
// the next pass starts afresh.
int exchange_or_close(Frame command, Frame reply)
{
    int result = usbDevice.SendMsg(command, reply);
    if (result != USB_OK)
        usbDevice.Close();
    return result;
}

bool carries_records(const Frame reply)
{
    return reply[REPLY_STATUS] == 0 && reply[REPLY_FIRST_LENGTH] != 0;
}

bool more_to_read(const Frame reply)
{
    unsigned char length = reply[REPLY_FIRST_LENGTH];
    return length >= MORE_DATA_MIN && length <= MORE_DATA_MAX;
}

}  // namespace

int SetUSBClock()
{
    if (!usbDevice.IsOpen())
        return USB_ERR;
    puts("SetUSBClock");
    const ClockMark mark = clock_mark_now();
    const time_t now = hostclock_now();
    if (!hostclock_is_set(now)) {
        report_unset_clock(now);
        // Counted as a setting, so that neither the countdown nor the hourly
        // correction repeats this every pass; the step to the right time
        // sets the clock.
        lastSetting = mark;
        usbCountdown = USB_COUNTDOWN_START;
        return USB_OK;
    }
    uint32_t receiverTime = receiver_time_of(now);
    Frame command;
    Frame reply;
    clear_frame(command);
    clear_frame(reply);
    command[CMD_CODE] = CMD_SET_CLOCK;
    put_receiver_time(command, receiverTime);
    if (trace_on())
        printf("set clock to %lu\r\n", static_cast<unsigned long>(receiverTime));

    int result = exchange_or_close(command, reply);
    if (result != USB_OK)
        return result;
    // The read that follows carries the same time; its reply is not looked at.
    command[CMD_CODE] = CMD_READ_DATA;
    result = exchange_or_close(command, reply);
    if (result != USB_OK)
        return result;
    lastSetting = mark;
    usbCountdown = USB_COUNTDOWN_START;
    ++loopStats.clockSettings;
    loopStats.clockSetAt = now;
    return USB_OK;
}

void usb_loop_set_interrupt(bool (*interrupted)(void*), void* arg)
{
    passInterrupted = interrupted;
    passInterruptedArg = arg;
}

void usb_clock_forget() { lastSetting = {false, 0, 0}; }

int usb_loop()
{
    ++loopStats.passes;
    if (!usbDevice.IsOpen()) {
        int result = usbDevice.Open();
        if (result != USB_OK)
            return result;
        // A failure closes the link again, and the first read below says so.
        (void)SetUSBClock();
    }

    Frame command;
    Frame reply;
    bool decoded = false;
    bool again = true;
    bool setClock = false;
    while (again) {
        clear_frame(command);
        clear_frame(reply);
        command[CMD_CODE] = CMD_READ_DATA;
        int result = exchange_or_close(command, reply);
        if (result != USB_OK)
            return result;
        decoded = carries_records(reply);
        // Decided before the reply is handed on, whatever the decoder does.
        again = decoded && more_to_read(reply);
        if (decoded) {
            usbCountdown -= processData(reply);
            neglected_report();
        }
        // Checked after every exchange, so that a pass that never ends
        // (a receiver that always has more) still sets the clock.
        setClock = clock_setting_due();
        again = again && !setClock;
        if (again && passInterrupted && passInterrupted(passInterruptedArg))
            break;
    }

    if (setClock)
        return SetUSBClock();
    return decoded ? LOOP_DECODED : LOOP_NOT_DECODED;
}

const UsbLoopStats& usb_loop_stats() { return loopStats; }
