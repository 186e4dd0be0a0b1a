#include "measurement/processData.h"

#include <cstdio>
#include <cstdlib>

#include "measurement/deviceMeasurementConvertor.h"
#include "measurement/neglected.h"
#include "platform/hostclock.h"
#include "platform/trace.h"

// Reply frame, 64 bytes, as the receiver sends it:
//
//   byte 0      status: 0 = records follow, anything else = nothing to decode
//   byte 1..63  records back to back, each starting with its own length:
//
//   offset  0    1    2    3    4    5    6    7    8    9
//         +----+---------+---------+-------------------+------+
//         | L  | sensor  |  raw    |   timestamp       |signal|
//         |    | lo   hi | hi   lo | b0   b1   b2   b3 |(L=10)|
//         +----+---------+---------+-------------------+------+
//
//   sensorCode is little-endian, rawValue big-endian, the timestamp
//   little-endian seconds since the device epoch. L is 8, 9 or 10; a record
//   of length 8 uses the same offsets, so its timestamp's last byte is the
//   next record's length byte. Decoding stops at any other length byte and
//   at a record that would reach past byte 63.

namespace {

enum : int {
    REPLY_SIZE = 64,
    FIRST_RECORD = 1,
    LAST_INDEX = REPLY_SIZE - 1,
    AHEAD_COUNTED = 5,    // seconds ahead of the host clock that start counting down
    AHEAD_ABANDON = 60,   // seconds ahead beyond which the rest of the reply is dropped
    RECENT_WINDOW = 30,   // seconds back within which a reading is reported
};

// Where recent readings go; the program sets it (to the delivery queue).
ReportFn reporter = nullptr;

struct Record {
    int length;
    uint16_t sensorCode;
    uint16_t rawValue;
    uint32_t timestamp;
    int signalByte;  // -1 when the record has none
};

// Reads the record at p; false when its length byte is not 8..10 or it
// does not lie wholly within the reply.
bool read_record(const unsigned char* reply, int p, Record& r)
{
    int length = reply[p];
    if (length < 8 || length > 10)
        return false;
    int lastOffset = length == 10 ? 9 : 8;
    if (p + lastOffset > LAST_INDEX)
        return false;
    r.length = length;
    r.sensorCode = static_cast<uint16_t>(reply[p + 1] | (reply[p + 2] << 8));
    r.rawValue = static_cast<uint16_t>((reply[p + 3] << 8) | reply[p + 4]);
    r.timestamp = static_cast<uint32_t>(reply[p + 5]) | (static_cast<uint32_t>(reply[p + 6]) << 8) |
                  (static_cast<uint32_t>(reply[p + 7]) << 16) |
                  (static_cast<uint32_t>(reply[p + 8]) << 24);
    r.signalByte = length == 10 ? reply[p + 9] : -1;
    return true;
}

// First rule of the catalogue that accepts the reading.
bool convert_first_match(const Record& r, convert& out)
{
    for (const CDeviceMeasurementConvertor& rule : deviceMeasurementConvertors)
        if (rule.Convert(r.sensorCode, r.rawValue, out))
            return true;
    return false;
}

// Signal level from the signal byte, in two float steps: the byte as a
// voltage, then the voltage as a level.
float signal_level(int signalByte)
{
    const double volts = static_cast<float>(signalByte * static_cast<double>(3.3f) / 256);
    return static_cast<float>(volts * static_cast<double>(-51.3f) - static_cast<double>(49.2f));
}

void trace_predicting(int p, time_t t, time_t now)
{
    if (trace_on())
        printf("%d: Predicting!: time = %lld, before last ( %lld now,  d= %lld sec)\n", p,
               static_cast<long long>(t), static_cast<long long>(now),
               static_cast<long long>(t - now));
}

void report(const Record& r, const convert& result, float signal)
{
    context c;
    c.type = result.type;
    c.id = result.id;
    c.time = static_cast<int32_t>(r.timestamp);
    c.value = result.value;
    c.signalLevel = signal;
    if (reporter)
        (void)reporter(c);
}

}  // namespace

void processData_set_reporter(ReportFn fn) { reporter = fn; }

int processData(unsigned char* reply)
{
    if (reply[0] != 0)
        return 0;
    int p = FIRST_RECORD;
    int ahead = 0;
    Record r;
    while (p <= LAST_INDEX && read_record(reply, p, r)) {
        convert result;
        if (!convert_first_match(r, result)) {
            if (trace_on())
                puts("not valid");
            p += r.length;
            continue;
        }
        float signal = 0.0f;
        if (r.signalByte >= 0) {
            signal = signal_level(r.signalByte);
            result.type |= 0x8000;
        }
        const time_t t = basetime + static_cast<time_t>(r.timestamp);
        const time_t now = hostclock_now();
        if (t > now + AHEAD_COUNTED) {
            trace_predicting(p, t, now);
            ++ahead;
            if (t > now + AHEAD_ABANDON)
                return ahead;
        }
        if (t <= now - RECENT_WINDOW)
            neglected_count(now - t);
        if (t > now - RECENT_WINDOW) {
            if (trace_on())
                printf("RECENT [%d] time %lld, type %x, id %d, value %g\n", p,
                       static_cast<long long>(t), static_cast<unsigned>(result.type), result.id,
                       static_cast<double>(result.value));
            report(r, result, signal);
        } else if (trace_on()) {
            printf("NEGLECT [%d] time %lld (%lld), type %x, id %d, value %g\n", p,
                   static_cast<long long>(t), static_cast<long long>(now),
                   static_cast<unsigned>(result.type), result.id,
                   static_cast<double>(result.value));
        }
        p += r.length;
    }
    return ahead;
}
