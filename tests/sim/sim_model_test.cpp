// The receiver model alone: frames in, frames out, with the host clock
// passed in so that every stamp is known.
#include "sim/receiver_model.h"
#include "sim/sim_options.h"
#include "sim/sim_script.h"
#include "sim/sim_text.h"
#include "sim/sim_trace.h"

#include "kit/catalogue.h"
#include "kit/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

const time_t kHost = SIM_DEVICE_EPOCH + 1000000;  // an arbitrary host time

// Starts as all zeros, so a test can tell bytes that were written from bytes that were not.
struct Frame {
    uint8_t b[SIM_FRAME_SIZE] = {};
};

// Builds a command frame: the code in byte 0, the time in bytes 1 to 4 with the lowest byte first,
// so 300 becomes 2c 01 00 00.
Frame command(uint8_t code, uint32_t time = 0)
{
    Frame f;
    f.b[0] = code;
    for (int i = 0; i < 4; i++)
        f.b[1 + i] = static_cast<uint8_t>(time >> (8 * i));
    return f;
}

// One OUT and IN pair. The host time goes in with Command only, so that is the moment a reply
// belongs to; TakeReply just collects it, and each command must have produced one.
Frame exchange(CReceiverModel& model, const Frame& out, time_t host)
{
    model.Command(out.b, host);
    Frame in;
    EXPECT_TRUE(model.TakeReply(in.b));
    return in;
}

// Time 0 makes this a plain read; a read that carries a time is the one that confirms a clock
// setting and brings no records.
Frame readAt(CReceiverModel& model, time_t host)
{
    return exchange(model, command(SIM_CMD_READ), host);
}

// One record as found in a reply. pos is the index of its length byte, and signal is 0 for lengths
// 8 and 9, which have no such byte.
struct Decoded {
    size_t pos;
    uint8_t length;
    uint16_t code;
    uint16_t raw;
    uint32_t stamp;
    uint8_t signal;
};

// Walks a reply as the gateway's decoder does: records from byte 1 while
// the length byte is 8..10 and the record lies within the frame.
std::vector<Decoded> decode(const Frame& f)
{
    std::vector<Decoded> out;
    size_t p = 1;
    while (p <= 63) {
        uint8_t len = f.b[p];
        // The last byte read is p + 9 for length 10 and p + 8 otherwise. A length-10 record at 54
        // ends at 63 and is taken; at 55 it would need byte 64 and ends the walk. A zero length
        // byte ends it as well.
        if (len < 8 || len > 10 || p + (len == 10 ? 9 : 8) > 63)
            break;
        Decoded d;
        d.pos = p;
        d.length = len;
        // The code has its low byte first, the raw value its high byte first.
        d.code = static_cast<uint16_t>(f.b[p + 1] | f.b[p + 2] << 8);
        d.raw = static_cast<uint16_t>(f.b[p + 3] << 8 | f.b[p + 4]);
        // Four bytes are read for all lengths. A length-8 record owns only three of them, so its
        // top stamp byte is the length byte of the record behind it, or whatever else follows. The
        // casts come before the shifts because a byte promoted to int could overflow at << 24.
        d.stamp = static_cast<uint32_t>(f.b[p + 5]) | static_cast<uint32_t>(f.b[p + 6]) << 8 |
                  static_cast<uint32_t>(f.b[p + 7]) << 16 | static_cast<uint32_t>(f.b[p + 8]) << 24;
        d.signal = len == 10 ? f.b[p + 9] : 0;
        out.push_back(d);
        p += len;
    }
    return out;
}

// With nodes off the model has no sensor readings of its own, so replies hold only what a test
// queues or a mode generates.
SimModelConfig quiet()
{
    SimModelConfig c;
    c.nodes = false;
    return c;
}

// Builds a record whose time is an offset from the device clock, -5 meaning five seconds before
// it, instead of a fixed stamp.
SimRecord relativeRecord(uint8_t length, uint16_t code, int64_t offset, uint8_t signal = 0)
{
    SimRecord r;
    r.length = length;
    r.sensorCode = code;
    r.rawValue = 0x0102;
    r.signal = signal;
    r.relative = true;
    r.time = offset;
    return r;
}

bool allZero(const Frame& f)
{
    for (uint8_t byte : f.b)
        if (byte)
            return false;
    return true;
}

TEST(SimModel, RecordsCarryTheDeviceClockOfTheirMoment)
{
    struct Row {
        int64_t drift;
        bool setClock;
        uint32_t setTo;
        int64_t offset;     // of the queued record
        time_t readAfter;   // seconds after the clock was (not) set
        uint32_t expected;
        const char* why;
    };
    const uint32_t hostDevice = static_cast<uint32_t>(kHost - SIM_DEVICE_EPOCH);
    // Fourth row traced: the setting discards the drift of 5000, 10 s pass, the offset takes 5,
    // and 300 + 10 - 5 = 305. Last row: 0xFFFFFFFF + 1 wraps to 0.
    const Row rows[] = {
        {0, false, 0, 0, 0, hostDevice, "no drift: the device clock is the host's"},
        {-300, false, 0, 0, 0, hostDevice - 300, "drift shifts the stamp"},
        {0, true, 300, 0, 0, 300, "set clock takes effect at once"},
        {5000, true, 300, -5, 10, 305, "set clock replaces the drift; offset and time add"},
        {0, true, 0xFFFFFFFFu, 1, 0, 0, "device time wraps at 32 bits"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        SimModelConfig config = quiet();
        config.driftSeconds = row.drift;
        CReceiverModel model(config, kHost);
        if (row.setClock) {
            Frame reply = exchange(model, command(SIM_CMD_SET_CLOCK, row.setTo), kHost);
            EXPECT_TRUE(allZero(reply)) << "a set-clock command gets an empty reply";
        }
        // The record is queued without a host time; its stamp is worked out when the read is
        // served, which is why readAfter shows up in it.
        model.QueueRecord(relativeRecord(9, 0x1234, row.offset));
        std::vector<Decoded> records = decode(readAt(model, kHost + row.readAfter));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].stamp, row.expected);
    }
}

// A slow crystal: the stamp falls behind in proportion to the time since
// power-on or the last setting, and a setting takes the loss back to 0.
TEST(SimModel, SlowClockFallsBehindUntilItIsSet)
{
    struct Row {
        int64_t slowPpm;
        bool setClock;
        time_t readAfter;  // seconds after power-on (and the setting, if any)
        int64_t behind;    // the host's device time minus the stamp
        const char* why;
    };
    // 40 s in an hour: 3600 x 11112 / 1000000 = 40.003, and whole seconds reach the stamp. Half
    // the time gives 20.002.
    const Row rows[] = {
        {11112, false, 3600, 40, "11112 ppm loses 40 s in an hour"},
        {11112, false, 1800, 20, "and 20 s in half of it"},
        {11112, true, 3600, 40, "counted from the setting"},
        {-11112, false, 3600, -40, "a fast clock gains"},
        {0, false, 86400, 0, "a true clock keeps time"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        SimModelConfig config = quiet();
        config.slowPpm = row.slowPpm;
        // Power-on is 1000 s before kHost. In the row that sets the clock at kHost, a loss still
        // counted from power-on would be 4600 x 0.011112 = 51 s and not the expected 40.
        CReceiverModel model(config, kHost - 1000);
        time_t start = kHost - 1000;
        if (row.setClock) {
            start = kHost;
            (void)exchange(model, command(SIM_CMD_SET_CLOCK,
                                          static_cast<uint32_t>(kHost - SIM_DEVICE_EPOCH)),
                           kHost);
        }
        model.QueueRecord(relativeRecord(9, 0x1234, 0));
        std::vector<Decoded> records = decode(readAt(model, start + row.readAfter));
        ASSERT_EQ(records.size(), 1u);
        const int64_t hostDevice = start + row.readAfter - SIM_DEVICE_EPOCH;
        EXPECT_EQ(hostDevice - static_cast<int64_t>(records[0].stamp), row.behind);
    }
}

TEST(SimModel, NodeReadingsAreStampedWhenProducedNotWhenRead)
{
    SimModelConfig config;
    // The readings of 1, 2, 2, 3, 6, 7, 7 and 8 s after power-on are all collected at 8 s. Were
    // they stamped on reading, each would show 1008.
    config.periodSeconds = 5;
    CReceiverModel model(config, kHost);
    (void)exchange(model, command(SIM_CMD_SET_CLOCK, 1000), kHost);
    // Nodes report 1, 2 and 3 s after power-on, then every 5 s; read late.
    std::vector<uint32_t> stamps;
    // Eight readings need two replies at six records each; the further reads must add nothing.
    for (int i = 0; i < 4; i++)
        for (const Decoded& d : decode(readAt(model, kHost + 8)))
            stamps.push_back(d.stamp);
    const std::vector<uint32_t> expected = {1001, 1002, 1002, 1003, 1006, 1007, 1007, 1008};
    EXPECT_EQ(stamps, expected) << "temperature, the humidity pair, CO2, and again, in order";
}

// The reading as the built-in catalogue converts it (the first rule that
// accepts it), NaN when no rule does.
double convertBuiltIn(uint16_t code, uint16_t raw)
{
    // Built once and kept for all calls. The order matters, because the first rule that accepts a
    // code decides the value.
    static const std::vector<CDeviceMeasurementConvertor> rules = builtin_catalogue_rules();
    for (const CDeviceMeasurementConvertor& rule : rules) {
        convert out{};
        if (rule.Convert(code, raw, out))
            return out.value;
    }
    // NaN fails both range checks of the caller, so a code that no rule accepts cannot pass
    // unnoticed.
    return NAN;
}

TEST(SimModel, NodesGiveRoomReadingsTheBuiltInCatalogueAccepts)
{
    struct Row {
        uint16_t code;
        uint8_t length;
        double lo, hi;
        const char* why;
    };
    const Row rows[] = {
        {0x1234, 10, 15, 30, "temperature node, rule 1, with signal byte"},
        {0x4A10, 9, 15, 30, "temperature of the pair, rule 3"},
        {0x4A11, 9, 30, 60, "humidity of the pair, rule 4, same id"},
        {0x6B21, 10, 400, 1000, "CO2 node, rule 6, with signal byte"},
    };
    SimModelConfig config;
    config.periodSeconds = 1;
    CReceiverModel model(config, kHost);
    std::vector<Decoded> seen;
    for (int i = 0; i < 200; i++)  // 50 s of readings, about 200 records
        for (const Decoded& d : decode(readAt(model, kHost + i / 4)))
            seen.push_back(d);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        int count = 0;
        for (const Decoded& d : seen) {
            if (d.code != row.code)
                continue;
            count++;
            EXPECT_EQ(d.length, row.length);
            double value = convertBuiltIn(d.code, d.raw);
            EXPECT_GE(value, row.lo);
            EXPECT_LE(value, row.hi);
            if (row.length == 10) {
                EXPECT_NE(d.signal, 0);
            }
        }
        // Without this count a code that never appears would pass, as the checks above would not
        // run.
        EXPECT_GT(count, 20);
    }
}

TEST(SimModel, RepliesHoldAtMostSixRecordsAndEndWithinTheFrame)
{
    // perReply lists the replies in order; a closing 0 checks that the queue has run empty.
    struct Row {
        std::vector<uint8_t> lengths;      // queued, in order
        std::vector<size_t> perReply;      // records in each following reply
        const char* why;
    };
    // In the mixed row the first six take 9 + 10 + 8 + 9 + 10 + 8 = 54 bytes, up to byte 54. The
    // seventh, of length 9, would still fit in bytes 55 to 63, so it is the limit of six that
    // holds it back.
    const Row rows[] = {
        {{}, {0}, "nothing waits: empty reply"},
        {{9}, {1, 0}, "one record, then empty"},
        {{10, 10, 10, 10, 10, 10}, {6, 0}, "six of the longest end at byte 60"},
        {{10, 10, 10, 10, 10, 10, 10}, {6, 1, 0}, "the seventh waits for the next read"},
        {{9, 10, 8, 9, 10, 8, 9, 10}, {6, 2}, "mixed lengths, six per reply"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        CReceiverModel model(quiet(), kHost);
        for (uint8_t len : row.lengths)
            model.QueueRecord(relativeRecord(len, 0x1234, 0, len == 10 ? 50 : 0));
        // Runs on across the replies of a row, so the lengths must come out in the order they were
        // queued.
        size_t next = 0;
        for (size_t expected : row.perReply) {
            Frame reply = readAt(model, kHost);
            std::vector<Decoded> records = decode(reply);
            ASSERT_EQ(records.size(), expected);
            EXPECT_EQ(reply.b[0], SIM_STATUS_OK);
            // Index just behind the last record; 1 when there is none, which makes the check below
            // look at the first length byte.
            size_t end = 1;
            for (const Decoded& d : records) {
                EXPECT_EQ(d.length, row.lengths[next++]);
                end = d.pos + d.length;
            }
            EXPECT_LE(end, 64u);
            // An index of 64 would lie outside the frame; then there is no byte left to mark the
            // end.
            if (end < 64) {
                EXPECT_EQ(reply.b[end], 0) << "the record area ends with a 0 length byte";
            }
            if (expected == 0) {
                EXPECT_TRUE(allZero(reply));
            }
        }
    }
}

TEST(SimModel, RecordBytesFollowTheWireLayout)
{
    struct Row {
        SimRecord record;
        uint32_t stamp;
        std::vector<uint8_t> bytes;
        const char* why;
    };
    auto rec = [](uint8_t len, uint16_t code, uint16_t raw, uint8_t signal) {
        SimRecord r;
        r.length = len;
        r.sensorCode = code;
        r.rawValue = raw;
        r.signal = signal;
        return r;
    };
    // The lists for lengths 8 and 9 have one byte more than the record: the extra 0 shows that
    // nothing was written behind it. For length 8 the stamp 0x00ABCDEF gives ef cd ab, and its top
    // byte is left out.
    const Row rows[] = {
        {rec(10, 0x1234, 0x3988, 77), 300,
         {0x0a, 0x34, 0x12, 0x39, 0x88, 0x2c, 0x01, 0x00, 0x00, 0x4d},
         "length 10: code LE, raw BE, stamp LE, signal byte"},
        {rec(9, 0x4A11, 0x0535, 0), 0x01020304,
         {0x09, 0x11, 0x4a, 0x05, 0x35, 0x04, 0x03, 0x02, 0x01, 0x00},
         "length 9: no signal byte"},
        {rec(8, 0x4A10, 0x17DE, 0), 0x00ABCDEF,
         {0x08, 0x10, 0x4a, 0x17, 0xde, 0xef, 0xcd, 0xab, 0x00},
         "length 8: three stamp bytes, the fourth is what follows"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Frame f;
        ASSERT_TRUE(simPutRecord(f.b, 1, row.record, row.stamp));
        EXPECT_EQ(std::vector<uint8_t>(f.b + 1, f.b + 1 + row.bytes.size()), row.bytes);
    }
}

TEST(SimModel, RecordsNeverReachPastByte63)
{
    struct Row {
        size_t pos;
        uint8_t length;
        bool fits;
        const char* why;
    };
    // A record needs pos + length - 1 <= 63: 54 + 10 - 1 = 63 fits, 55 + 10 - 1 = 64 does not. For
    // length 8 only its own bytes count, so position 56 is accepted here although decode asks for
    // a ninth byte.
    const Row rows[] = {
        {54, 10, true, "ends exactly at byte 63"},
        {55, 10, false, "one over"},
        {56, 8, true, "length 8 ends at byte 63"},
        {57, 8, false, "length 8, one over"},
        {1, 7, false, "not a record length"},
        {0, 9, false, "byte 0 is the status"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Frame f;
        SimRecord r;
        r.length = row.length;
        // All code and stamp bits are set, so that even a partial write would show up in the
        // zeroed frame.
        r.sensorCode = 0xFFFF;
        EXPECT_EQ(simPutRecord(f.b, row.pos, r, 0xFFFFFFFF), row.fits);
        if (!row.fits) {
            EXPECT_TRUE(allZero(f)) << "nothing written";
        }
    }
}

TEST(SimModel, RepliesWaitForACommand)
{
    // All commands are sent before the first reply is taken, so the last row shows that replies do
    // not queue up.
    struct Row {
        int commands;   // read commands before taking replies
        int takes;
        int expectedReplies;
        const char* why;
    };
    const Row rows[] = {
        {0, 1, 0, "an IN without a command gets nothing (time-out)"},
        {1, 2, 1, "one reply per command"},
        {2, 2, 1, "a new command replaces an untaken reply"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        CReceiverModel model(quiet(), kHost);
        Frame read = command(SIM_CMD_READ);
        for (int i = 0; i < row.commands; i++)
            model.Command(read.b, kHost);
        int replies = 0;
        for (int i = 0; i < row.takes; i++) {
            Frame f;
            replies += model.TakeReply(f.b) ? 1 : 0;
        }
        EXPECT_EQ(replies, row.expectedReplies);
    }
}

TEST(SimModel, ContentIsServedInQueueOrder)
{
    // Distinct values at both ends of the frame show whether it is copied whole. Byte 1 is 0x2A =
    // 42, which is no record length, so the frame must pass through without being read as records.
    Frame scripted;
    scripted.b[0] = 0x07;
    scripted.b[1] = 0x2A;
    scripted.b[63] = 0xFF;
    CReceiverModel model(quiet(), kHost);
    model.QueueRecord(relativeRecord(9, 0x1111, 0));
    model.QueueFrame(scripted.b);
    model.QueueRecord(relativeRecord(9, 0x2222, 0));

    // The reply has room for six records but stops after one, because the waiting frame needs a
    // reply to itself.
    std::vector<Decoded> first = decode(readAt(model, kHost));
    ASSERT_EQ(first.size(), 1u) << "records stop where a frame waits";
    EXPECT_EQ(first[0].code, 0x1111);
    (void)exchange(model, command(SIM_CMD_SET_CLOCK, 5), kHost);
    Frame second = readAt(model, kHost);
    EXPECT_EQ(memcmp(second.b, scripted.b, SIM_FRAME_SIZE), 0)
        << "a frame goes to the next read verbatim, not to a set-clock command";
    std::vector<Decoded> third = decode(readAt(model, kHost));
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].code, 0x2222);
    EXPECT_TRUE(allZero(readAt(model, kHost)));
}

TEST(SimModel, ReplyModes)
{
    struct Row {
        bool storm;
        bool random;
        uint8_t commandCode;
        const char* why;
    };
    const Row rows[] = {
        {true, false, SIM_CMD_READ, "storm: every read carries a record"},
        {false, false, 0x55, "unknown command: a non-zero status"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        SimModelConfig config = quiet();
        config.storm = row.storm;
        CReceiverModel model(config, kHost);
        for (int i = 0; i < 20; i++) {
            Frame reply = exchange(model, command(row.commandCode), kHost + i);
            if (row.storm) {
                EXPECT_EQ(reply.b[0], 0);
                EXPECT_GE(reply.b[1], 8);
                EXPECT_LE(reply.b[1], 62);
                // Tighter than the range above: decode takes lengths 8 to 10 only, so byte 1 has
                // to be one of these, and no second record may follow.
                EXPECT_EQ(decode(reply).size(), 1u);
            } else {
                EXPECT_NE(reply.b[0], 0);
            }
        }
    }
}

TEST(SimModel, RandomRepliesRepeatWithTheSeed)
{
    // Each run gets a new model and the same read times, so the seed is the only thing that can
    // make two runs differ.
    auto run = [](uint64_t seed) {
        SimModelConfig config;
        config.randomReplies = true;
        config.randomSeed = seed;
        CReceiverModel model(config, kHost);
        std::vector<uint8_t> bytes;
        for (int i = 0; i < 4; i++) {
            Frame f = readAt(model, kHost + i);
            bytes.insert(bytes.end(), f.b, f.b + SIM_FRAME_SIZE);
        }
        return bytes;
    };
    std::vector<uint8_t> a = run(7);
    EXPECT_EQ(a, run(7)) << "same seed, same bytes";
    EXPECT_NE(a, run(8)) << "another seed, other bytes";
    EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + 64),
              std::vector<uint8_t>(a.begin() + 64, a.begin() + 128))
        << "each reply is fresh";
}

// The structure-aware random replies reach the decoder: status 0, records
// of every length from byte 1, codes of the catalogue's families and of
// none, stamps recent, old and ahead of the device clock, and empty
// replies often enough for a polling pass to end. Nothing but plain reads
// gets records, and a seed repeats its replies.
TEST(SimModel, RandomRecordsAreRepliesTheDecoderReads)
{
    // Sets the clock to 5000, confirms it with a read that carries the same time, then collects
    // 400 plain replies over 100 s, four in each second.
    auto run = [](uint64_t seed, std::vector<Frame>* replies) {
        SimModelConfig config = quiet();
        config.randomRecords = true;
        config.randomSeed = seed;
        CReceiverModel model(config, kHost);
        EXPECT_TRUE(allZero(exchange(model, command(SIM_CMD_SET_CLOCK, 5000), kHost)));
        EXPECT_TRUE(allZero(exchange(model, command(SIM_CMD_READ, 5000), kHost)))
            << "the read that confirms a clock setting stays empty";
        for (int i = 0; i < 400; i++)
            replies->push_back(readAt(model, kHost + i / 4));
    };
    std::vector<Frame> replies, again, other;
    run(1, &replies);
    run(1, &again);
    run(2, &other);
    size_t empty = 0, known = 0, recent = 0, old = 0, ahead = 0;
    bool lengths[11] = {};
    size_t counts[SIM_MAX_RECORDS_PER_REPLY + 1] = {};
    for (size_t i = 0; i < replies.size(); i++) {
        SCOPED_TRACE(i);
        const Frame& reply = replies[i];
        EXPECT_EQ(reply.b[0], SIM_STATUS_OK);
        EXPECT_EQ(memcmp(reply.b, again[i].b, SIM_FRAME_SIZE), 0) << "same seed, same replies";
        // The device clock was set to 5000 at kHost; the reply was served
        // at kHost + i / 4.
        int64_t now = 5000 + static_cast<int64_t>(i / 4);
        std::vector<Decoded> records = decode(reply);
        empty += records.empty();
        size_t placed = 0;
        for (const Decoded& d : records) {
            lengths[d.length] = true;
            // The top four bits of the code give its sensor family; 0x1234 belongs to 0x1000.
            unsigned family = d.code & 0xF000;
            known += family == 0x1000 || family == 0x2000 || family == 0x4000 ||
                     family == 0x6000;
            // Signed, so a stamp ahead of the clock gives a negative age. A length-8 record with
            // another behind it has that record's length as its top stamp byte, for instance 8 <<
            // 24; its age then lies far outside the three ranges and is not counted.
            int64_t age = now - static_cast<int64_t>(d.stamp);
            recent += age >= 0 && age < 30;
            old += age >= 30 && age <= 45;
            ahead += age < -5 && age >= -90;
            placed++;
        }
        counts[std::min<size_t>(placed, SIM_MAX_RECORDS_PER_REPLY)]++;
    }
    size_t differ = 0;
    for (size_t i = 0; i < replies.size(); i++)
        differ += memcmp(replies[i].b, other[i].b, SIM_FRAME_SIZE) != 0;
    EXPECT_GT(differ, 0u) << "another seed, other replies";
    // With 400 replies this asks for more than 100 empty ones, and the next check for fewer than
    // 300.
    EXPECT_GT(empty, replies.size() / 4) << "passes must be able to end";
    EXPECT_LT(empty, replies.size() * 3 / 4);
    EXPECT_TRUE(lengths[8] && lengths[9] && lengths[10]);
    for (size_t n = 1; n <= SIM_MAX_RECORDS_PER_REPLY; n++) {
        EXPECT_GT(counts[n], 0u) << n << " records in a reply";
    }
    EXPECT_GT(known, 0u);
    EXPECT_GT(recent, 0u);
    EXPECT_GT(old, 0u);
    EXPECT_GT(ahead, 0u);
}

TEST(SimScript, LinesParseOrAreRejectedWithAReason)
{
    const std::string zeros(126, '0');
    struct Row {
        std::string line;
        int rc;
        SimScriptKind kind;
        const char* errorPart;  // expected in the message when rejected
        const char* why;
    };
    // Blank and comment lines are accepted but give no item. "frame g7" has the full 128
    // characters, so only the digit check can reject it; 3000000000 exceeds 2147483647, the
    // largest signed 32-bit number.
    const Row rows[] = {
        {"", SIM_SCRIPT_OK, SIM_ITEM_NONE, "", "blank line"},
        {"   \t\r", SIM_SCRIPT_OK, SIM_ITEM_NONE, "", "blanks and CR only"},
        {"# frame zz", SIM_SCRIPT_OK, SIM_ITEM_NONE, "", "comment"},
        {"frame 07" + zeros, SIM_SCRIPT_OK, SIM_ITEM_FRAME, "", "whole frame"},
        {"  frame 07" + zeros + " \r", SIM_SCRIPT_OK, SIM_ITEM_FRAME, "", "blanks around"},
        {"record 9 0x4a11 535 -5", SIM_SCRIPT_OK, SIM_ITEM_RECORD, "", "0x prefix, negative"},
        {"record 10 1234 FFFF +3 255", SIM_SCRIPT_OK, SIM_ITEM_RECORD, "", "signal 255"},
        {"frame 07" + zeros.substr(2), SIM_SCRIPT_ERR, SIM_ITEM_NONE, "128 hex digits",
         "frame one byte short"},
        {"frame 07" + zeros + "0", SIM_SCRIPT_ERR, SIM_ITEM_NONE, "128 hex digits",
         "frame one digit over"},
        {"frame g7" + zeros, SIM_SCRIPT_ERR, SIM_ITEM_NONE, "not a hex digit", "bad digit"},
        {"frame 07" + zeros + " 00", SIM_SCRIPT_ERR, SIM_ITEM_NONE, "128 hex digits",
         "words after the frame"},
        {"record 7 1234 10 0", SIM_SCRIPT_ERR, SIM_ITEM_NONE, "8, 9 or 10", "length 7"},
        {"record 11 1234 10 0", SIM_SCRIPT_ERR, SIM_ITEM_NONE, "8, 9 or 10", "length 11"},
        {"record 9 12345 10 0", SIM_SCRIPT_ERR, SIM_ITEM_NONE, "sensorCode", "code too wide"},
        {"record 9 1234 xyz 0", SIM_SCRIPT_ERR, SIM_ITEM_NONE, "rawValue", "raw not hex"},
        {"record 9 1234 10 1.5", SIM_SCRIPT_ERR, SIM_ITEM_NONE, "offset", "offset not whole"},
        {"record 9 1234 10 3000000000", SIM_SCRIPT_ERR, SIM_ITEM_NONE, "offset",
         "offset beyond 32 bits"},
        {"record 9 1234 10 0 5", SIM_SCRIPT_ERR, SIM_ITEM_NONE, "length 10",
         "signal on a length-9 record"},
        {"record 10 1234 10 0 256", SIM_SCRIPT_ERR, SIM_ITEM_NONE, "0 to 255", "signal over"},
        {"record 9 1234 10", SIM_SCRIPT_ERR, SIM_ITEM_NONE, "record needs", "missing offset"},
        {"Frame 00", SIM_SCRIPT_ERR, SIM_ITEM_NONE, "unknown item", "keywords are lower case"},
        {"a b c d e f g h i", SIM_SCRIPT_ERR, SIM_ITEM_NONE, "too many", "word limit"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        SimScriptItem item;
        // Passed as its beginning and one past its end. Accepted rows have an empty errorPart,
        // which is found in any text, so the wording is tested for rejected rows only.
        char err[160] = "";
        EXPECT_EQ(simParseScriptLine(row.line.c_str(), &item, err, err + sizeof err), row.rc);
        // A rejected line must also leave the kind at SIM_ITEM_NONE, so a caller cannot pick up
        // half an item.
        EXPECT_EQ(item.kind, row.kind);
        EXPECT_NE(std::string(err).find(row.errorPart), std::string::npos) << err;
    }
}

TEST(SimScript, ParsedValuesReachTheItem)
{
    SimScriptItem item;
    char err[160] = "";
    // Code and raw value are hexadecimal with or without 0x, while length, offset and signal are
    // decimal: 0535 is 0x0535, but 200 is two hundred.
    ASSERT_EQ(simParseScriptLine("record 10 4a11 0535 -40 200", &item, err, err + sizeof err),
              SIM_SCRIPT_OK);
    EXPECT_EQ(item.record.length, 10);
    EXPECT_EQ(item.record.sensorCode, 0x4A11);
    EXPECT_EQ(item.record.rawValue, 0x0535);
    EXPECT_EQ(item.record.time, -40);
    EXPECT_TRUE(item.record.relative);
    EXPECT_EQ(item.record.signal, 200);

    std::string frame = "frame ";
    // Byte i is 3i, at most 189, so all 64 bytes differ and a swapped or shifted digit pair shows.
    // The digits are upper case here, which the parser has to accept too.
    for (int i = 0; i < 64; i++) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02X", i * 3);
        frame += hex;
    }
    ASSERT_EQ(simParseScriptLine(frame.c_str(), &item, err, err + sizeof err), SIM_SCRIPT_OK);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(item.frame[i], static_cast<uint8_t>(i * 3));
}

TEST(SimScript, FilesLoadWholeOrNotAtAll)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    struct Row {
        std::string content;
        int rc;
        const char* errorPart;
        size_t queued;
        const char* why;
    };
    // The NUL row is 22 bytes long by explicit count, as the literal alone would end at the NUL.
    // Cut there, it would read as the valid line "record 9 1234 10 0"; it must be refused instead.
    const Row rows[] = {
        {"# two records\nrecord 9 1234 10 0\n\nrecord 8 4a10 10 -3", SIM_SCRIPT_OK, "", 2,
         "good file without a final line feed"},
        {"record 9 1234 10 0\r\nrecord 9 1234 10 0\r\n", SIM_SCRIPT_OK, "", 2, "CRLF lines"},
        {"record 9 1234 10 0\nrecord 9 1234 10 0\nrecord 12 1234 10 0\n", SIM_SCRIPT_ERR,
         "script.txt:3: record length", 0, "bad third line: its number, nothing queued"},
        {"# " + std::string(SIM_MAX_SCRIPT_LINE, 'x') + "\n", SIM_SCRIPT_ERR,
         ":1: line too long", 0, "an over-long comment is still over-long"},
        {std::string("record 9 1234 10 0\0 9\n", 22), SIM_SCRIPT_ERR, ":1: NUL byte", 0,
         "a NUL cannot cut a line short"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        std::string path = dir + "/script.txt";
        write_file(path, row.content);
        CReceiverModel model(quiet(), kHost);
        char err[640] = "";
        EXPECT_EQ(simLoadScript(path.c_str(), model, err, err + sizeof err), row.rc);
        EXPECT_NE(std::string(err).find(row.errorPart), std::string::npos) << err;
        // For the file with a bad third line this is 0: the two good records before the error must
        // not stay queued.
        EXPECT_EQ(model.PendingItems(), row.queued);
    }
    CReceiverModel model(quiet(), kHost);
    char err[640] = "";
    EXPECT_EQ(simLoadScript((dir + "/missing.txt").c_str(), model, err, err + sizeof err),
              SIM_SCRIPT_NO_FILE);
    EXPECT_NE(std::string(err).find("cannot open"), std::string::npos);
    remove_tree(dir);
}

struct Parsed {
    int rc;
    SimOptions options;
    std::string error;
};

Parsed parse(std::vector<std::string> args)
{
    // Goes in before the pointers are taken, since inserting into the vector moves the strings.
    args.insert(args.begin(), "tavrix_sim");
    // argv points into args, which ends with this function; the tests therefore read only numbers
    // and modes from the options and no text.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    Parsed p;
    char err[256] = "";
    p.rc = simParseOptions(static_cast<int>(args.size()), argv.data(), &p.options, err,
                           err + sizeof err);
    p.error = err;
    return p;
}

TEST(SimOptions, ValuesAndErrors)
{
    struct Row {
        std::vector<std::string> args;
        bool ok;
        const char* errorPart;
        const char* why;
    };
    const Row rows[] = {
        {{"--", "tavrix_http", "-v", "rules.txt"}, true, "", "gateway options stay its own"},
        {{"--stall-in", "2@3", "--", "x"}, true, "", "count and skip"},
        {{"--burst=10:-30", "--", "x"}, true, "", "= form, burst in the past"},
        {{"--replug-delay", "-1", "--", "x"}, true, "", "never back"},
        {{"--help"}, true, "", "help needs no command"},
        {{"--random", "9223372036854775807", "--", "x"}, true, "", "the largest seed"},
        {{"--random", "9223372036854775808", "--", "x"}, false, "bad value", "one past it"},
        {{"--random-records", "77", "--", "x"}, true, "", "records of a seed"},
        {{"--random-records", "-1", "--", "x"}, false, "bad value", "a negative seed"},
        {{"--stall-in", "0", "--", "x"}, false, "--stall-in", "a fault of no transfers"},
        {{"--burst", "5", "--", "x"}, false, "--burst", "burst without seconds"},
        {{"--period", "2s", "--", "x"}, false, "bad value \"2s\"", "trailing letters"},
        {{"--unplug-after"}, false, "missing value", "value missing at the end"},
        {{"--verbose=1", "--", "x"}, false, "unknown option", "flag with a value"},
        {{"--no-receiver"}, false, "no command", "no command"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Parsed p = parse(row.args);
        EXPECT_EQ(p.rc == SIM_OPTIONS_OK, row.ok) << p.error;
        EXPECT_NE(p.error.find(row.errorPart), std::string::npos) << p.error;
    }
    // Counting from the program name as 0: -v is 1, --stall-in 2 and 3, --burst 4 because the =
    // form is one word, --drift 5 and 6, --slow 7 and 8, -- 9 and the command 10. A negative
    // number after an option is its value, not another option.
    Parsed p = parse({"-v", "--stall-in", "2@3", "--burst=10:-30", "--drift", "-7", "--slow",
                      "-25", "--", "tavrix_http", "-v"});
    ASSERT_EQ(p.rc, SIM_OPTIONS_OK);
    EXPECT_EQ(p.options.logMode, SIM_LOG_STDERR);
    EXPECT_EQ(p.options.stallIn.count, 2u);
    EXPECT_EQ(p.options.stallIn.skip, 3u);
    EXPECT_EQ(p.options.burstCount, 10u);
    EXPECT_EQ(p.options.burstAheadSeconds, -30);
    EXPECT_EQ(p.options.model.driftSeconds, -7);
    EXPECT_EQ(p.options.model.slowPpm, -25);
    EXPECT_EQ(p.options.commandIndex, 10) << "the command is argv[10], its -v is its own";
}

TEST(SimOptions, FaultsHitTheTransfersNamed)
{
    struct Row {
        SimFault fault;
        std::vector<int> hits;  // of transfers 1..8
        const char* why;
    };
    // A fault holds a count, a skip and a repeat interval, in that order. Count and skip select
    // one run of transfers, the interval adds its multiples, and 0 switches a part off: {1, 0, 4}
    // hits 1 by count, and 4 and 8 by interval.
    const Row rows[] = {
        {{0, 0, 0}, {}, "no fault"},
        {{2, 0, 0}, {1, 2}, "the next two"},
        {{2, 3, 0}, {4, 5}, "two after skipping three"},
        {{0, 0, 3}, {3, 6}, "every third"},
        {{1, 0, 4}, {1, 4, 8}, "both"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        std::vector<int> hits;
        for (int n = 1; n <= 8; n++)
            if (simFaultHits(row.fault, static_cast<uint64_t>(n)))
                hits.push_back(n);
        EXPECT_EQ(hits, row.hits);
    }
}

TEST(SimTrace, FrameLineIsTagAnd128HexDigits)
{
    // After the tag come 64 bytes: 04 2c 01, then sixty zero bytes, then ab from byte 63.
    Frame f = command(SIM_CMD_SET_CLOCK, 300);
    f.b[63] = 0xAB;
    char line[SIM_TRACE_LINE_SIZE];
    ASSERT_NE(simFormatFrame(line, line + sizeof line, "OUT2", f.b), nullptr);
    EXPECT_EQ(std::string(line), "OUT2 042c01" + std::string(120, '0') + "ab");
    char small[20];
    EXPECT_EQ(simFormatFrame(small, small + sizeof small, "IN", f.b), nullptr)
        << "overflow is reported";
}

// The simulator's own appends: every byte value in hex, decimals at their
// edges, and the overflow contract (as much as fits, terminated, nullptr).
TEST(SimText, AppendsWithinTheBuffer)
{
    struct Row {
        size_t size;  // of the buffer
        const char* text;
        int64_t number;
        int width;
        const char* expected;
        bool fits;
        const char* why;
    };
    // The size counts the terminating NUL: "abc1234" needs 8 bytes. The magnitude of INT64_MIN
    // does not fit in int64_t, so plain negation would overflow on that row.
    const Row rows[] = {
        {32, "n=", 0, 1, "n=0", true, "zero"},
        {32, "n=", -42, 1, "n=-42", true, "negative"},
        {32, "", INT64_MIN, 1, "-9223372036854775808", true, "the most negative"},
        {32, "", INT64_MAX, 1, "9223372036854775807", true, "the most positive"},
        {32, "bus ", 7, 3, "bus 007", true, "zero-padded"},
        {8, "abc", 1234, 1, "abc1234", true, "exact fit: seven bytes and the NUL"},
        {7, "abc", 1234, 1, "abc123", false, "one over: cut and terminated"},
        {2, "abc", 1, 1, "a", false, "text alone too long"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Filled with x so that a missing terminator would show in the text.
        std::vector<char> buf(row.size, 'x');
        const char* end = buf.data() + buf.size();
        // The calls chain through the returned position. When the text alone overflows, simAppend
        // returns nullptr and the decimal append passes it on, so the buffer keeps "a".
        char* pos =
            simAppendDecimal(simAppend(buf.data(), end, row.text), end, row.number, row.width);
        EXPECT_EQ(pos != nullptr, row.fits);
        EXPECT_EQ(std::string(buf.data()), row.expected);
    }
    std::string all;
    for (int b = 0; b < 256; ++b) {
        char two[3];
        ASSERT_NE(simAppendHexByte(two, two + sizeof two, static_cast<uint8_t>(b)), nullptr);
        all += two;
    }
    const char* hex = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(all.substr(2 * static_cast<size_t>(b), 2),
                  std::string(1, hex[b / 16]) + hex[b % 16]);
    }
    EXPECT_EQ(simAppend(nullptr, nullptr, "x"), nullptr) << "nullptr passes through";
}

}  // namespace
