// The receiver's clock following the host's, against the libusb stand-in
// with both host clocks pinned by the test: a step of the calendar clock,
// the hourly correction of drift, a pass that never ends, a host clock that
// has not been set yet, and the count of readings dropped as old.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fake_libusb/fake_libusb.h"
#include "measurement/neglected.h"
#include "platform/buildtime.h"
#include "platform/hostclock.h"
#include "platform/results.h"
#include "platform/trace.h"
#include "receiver/harness.h"
#include "receiver/usb_file.h"
#include "receiver/usb_loop.h"

namespace receiver_test {
namespace {

using fake_usb::Frame;
using fake_usb::Step;

const Step OUT_OK{0, {}};

constexpr time_t kHostStart = 946684800 + 0x30000000;  // in July 2025
constexpr int64_t kMonotonicStart = 7000000;

std::vector<unsigned char> command_codes()
{
    std::vector<unsigned char> codes;
    for (const Frame& frame : fake_usb::out_frames())
        codes.push_back(frame[0]);
    return codes;
}

unsigned long frame_time(const Frame& frame)
{
    return static_cast<unsigned long>(frame[1]) | static_cast<unsigned long>(frame[2]) << 8 |
           static_cast<unsigned long>(frame[3]) << 16 | static_cast<unsigned long>(frame[4]) << 24;
}

// The time of the last set-clock frame sent, as a host time; 0 if none.
time_t last_setting()
{
    time_t at = 0;
    for (const Frame& frame : fake_usb::out_frames())
        if (frame[0] == 4)
            at = basetime + static_cast<time_t>(frame_time(frame));
    return at;
}

// A reply that asks for more: byte 1 is a record length of 9.
std::vector<Step> asking_again(size_t replies)
{
    std::vector<Step> script;
    for (size_t i = 0; i < replies; ++i) {
        script.push_back(OUT_OK);
        script.push_back(reply_step({0, 9}));
    }
    return script;
}

class ClockFollowTest : public ReceiverTest {
protected:
    // An open receiver whose clock was set at kHostStart; calls forgotten.
    void set_at_start()
    {
        open_receiver();
        set_host_time(kHostStart);
        set_monotonic_ms(kMonotonicStart);
        Output output = capture([] { ASSERT_EQ(SetUSBClock(), USB_OK); });
        ASSERT_EQ(output.out, "SetUSBClock\n");
        fake_usb::model().transfers.clear();
    }
};

TEST_F(ClockFollowTest, StepOfTheHostClockSetsTheClockAtTheEndOfThePass)
{
    struct Row {
        const char* why;
        time_t wallMove;      // seconds the calendar clock moved
        int64_t monotonicMs;  // milliseconds the monotonic clock moved
        bool verbose;
        bool set;
        std::string line;  // on stdout with -v, on stderr without
    };
    const std::string stepped = "host clock stepped by ";
    const std::string tail = " s: setting the receiver's clock\n";
    const Row rows[] = {
        {"31 s forward", 31, 0, true, true, stepped + "31" + tail},
        {"31 s forward, quiet: the line goes to stderr", 31, 0, false, true,
         stepped + "31" + tail},
        {"an hour forward within a pass's 2 s", 3602, 2000, true, true, stepped + "3600" + tail},
        {"an hour back", -3600, 0, true, true, stepped + "-3600" + tail},
        {"ten years forward", 315532800, 0, false, true, stepped + "315532800" + tail},
        {"3 s back", -3, 0, true, true, stepped + "-3" + tail},
        {"2 s: within the limit", 2, 0, true, false, ""},
        {"2 s back: within the limit", -2, 0, true, false, ""},
        {"both clocks ran on together: no step", 600, 600000, true, false, ""},
        {"the monotonic clock ran 3 s more: a step back", 100, 103000, true, true,
         stepped + "-3" + tail},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        restart();
        usb_clock_forget();
        set_at_start();
        set_host_time(kHostStart + row.wallMove);
        set_monotonic_ms(kMonotonicStart + row.monotonicMs);
        trace_set(row.verbose);
        int result = -1;
        Output output = capture([&] { result = usb_loop(); });
        trace_set(false);
        if (row.set) {
            EXPECT_EQ(result, USB_OK);
            EXPECT_EQ(command_codes(), (std::vector<unsigned char>{3, 4, 3}));
            EXPECT_EQ(last_setting(), kHostStart + row.wallMove);
            const std::string setLine =
                "set clock to " + std::to_string(frame_time(fake_usb::out_frames()[1])) + "\r\n";
            EXPECT_EQ(output.out,
                      row.verbose ? row.line + "SetUSBClock\n" + setLine : "SetUSBClock\n");
            EXPECT_EQ(output.err, row.verbose ? "" : row.line);
        } else {
            EXPECT_EQ(result, LOOP_NOT_DECODED);
            EXPECT_EQ(command_codes(), (std::vector<unsigned char>{3}));
            EXPECT_EQ(output.out, "");
            EXPECT_EQ(output.err, "");
        }
    }
}

TEST_F(ClockFollowTest, StepIsMeasuredFromTheLastSettingNotTheLastPass)
{
    set_at_start();
    // Two moves of 2 s each: neither alone is a step, together they are.
    set_host_time(kHostStart + 2);
    capture([] { (void)usb_loop(); });
    EXPECT_EQ(command_codes(), (std::vector<unsigned char>{3}));
    set_host_time(kHostStart + 4);
    Output output = capture([] { (void)usb_loop(); });
    EXPECT_EQ(command_codes(), (std::vector<unsigned char>{3, 3, 4, 3}));
    EXPECT_EQ(output.err, "host clock stepped by 4 s: setting the receiver's clock\n");
    // The setting is the new mark: the next pass finds no step.
    fake_usb::model().transfers.clear();
    output = capture([] { (void)usb_loop(); });
    EXPECT_EQ(command_codes(), (std::vector<unsigned char>{3}));
    EXPECT_EQ(output.err, "");
}

TEST_F(ClockFollowTest, ClockIsSetAgainAtTheFirstPassEndingAnHourAfterTheSetting)
{
    struct Row {
        const char* why;
        int64_t afterMs;
        bool set;
    };
    const Row rows[] = {
        {"an hour to the millisecond: not more than an hour", 3600000, false},
        {"one millisecond more", 3600001, true},
        {"long after", 86400000, true},
        {"half an hour", 1800000, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        restart();
        usb_clock_forget();
        set_at_start();
        // Both clocks run on together: no step, only the time since the setting.
        set_monotonic_ms(kMonotonicStart + row.afterMs);
        set_host_time(kHostStart + static_cast<time_t>(row.afterMs / 1000));
        Output output = capture([] { (void)usb_loop(); });
        EXPECT_EQ(output.err, "");
        if (row.set) {
            EXPECT_EQ(command_codes(), (std::vector<unsigned char>{3, 4, 3}));
            EXPECT_EQ(output.out, "SetUSBClock\n");
        } else {
            EXPECT_EQ(command_codes(), (std::vector<unsigned char>{3}));
        }
    }
}

// A receiver whose crystal loses 40 s an hour, polled every 2 s of
// simulated time, each pass bringing one reading stamped by its clock: the
// hourly setting takes the lag back to nothing.
TEST_F(ClockFollowTest, DriftingReceiverIsCorrectedWithinAnHour)
{
    set_at_start();
    time_t setAt = kHostStart;                    // host time of the last setting
    double setValue = static_cast<double>(setAt);  // the receiver's clock then
    auto receiver_clock = [&](time_t host) {
        return setValue + static_cast<double>(host - setAt) * (1.0 - 40.0 / 3600.0);
    };
    std::vector<time_t> lags;  // host time minus stamp, per reading handed on
    time_t host = kHostStart;
    set_process_hook([&](unsigned char* reply) {
        time_t stamp = basetime + static_cast<time_t>(reply[6] | reply[7] << 8 |
                                                      reply[8] << 16 |
                                                      static_cast<uint32_t>(reply[9]) << 24);
        lags.push_back(host - stamp);
    });
    std::vector<time_t> settings;
    time_t largestLag = 0;
    capture([&] {
        for (int pass = 1; pass <= 2 * 1800 + 100; ++pass) {
            host = kHostStart + 2 * pass;
            set_host_time(host);
            set_monotonic_ms(kMonotonicStart + 2000 * pass);
            uint32_t stamp =
                static_cast<uint32_t>(std::llround(receiver_clock(host)) - basetime);
            fake_usb::model().script = {
                OUT_OK, reply_step({0, 9, 0x34, 0x12, 0x39, 0x88, static_cast<uint8_t>(stamp),
                                    static_cast<uint8_t>(stamp >> 8),
                                    static_cast<uint8_t>(stamp >> 16),
                                    static_cast<uint8_t>(stamp >> 24)})};
            fake_usb::model().nextStep = 0;
            fake_usb::model().transfers.clear();
            (void)usb_loop();
            if (!lags.empty() && lags.back() > largestLag)
                largestLag = lags.back();
            time_t set = last_setting();
            if (set != 0) {
                settings.push_back(set);
                setAt = host;
                setValue = static_cast<double>(set);
            }
        }
    });
    set_process_hook(nullptr);
    ASSERT_GE(settings.size(), 2u);
    EXPECT_GE(largestLag, 39) << "the receiver never fell 40 s behind";
    // The first pass ending more than an hour after the setting sets the
    // clock, to the host time, and the next pass's reading is on time.
    EXPECT_EQ(settings[0], kHostStart + 3602);
    EXPECT_EQ(settings[1], kHostStart + 2 * 3602);
    EXPECT_LE(lags[1801], 0) << "the reading after the setting";
}

TEST_F(ClockFollowTest, PassThatNeverEndsIsEndedToSetTheClock)
{
    struct Row {
        const char* why;
        int32_t countdown;
        time_t stepAtReply;  // the host clock steps during this reply, 0 = never
        std::vector<unsigned char> codes;
        std::string err;
    };
    const Row rows[] = {
        {"the countdown runs out at the third reply", 3, 0, {3, 3, 3, 4, 3}, ""},
        {"the countdown has run out before the pass", 0, 0, {3, 4, 3}, ""},
        {"the host clock steps an hour back at the second reply", 100, 2, {3, 3, 4, 3},
         "host clock stepped by -3600 s: setting the receiver's clock\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        restart();
        usb_clock_forget();
        set_at_start();
        fake_usb::model().script = asking_again(50);
        usbCountdown = row.countdown;
        int replies = 0;
        time_t stepAt = row.stepAtReply;
        set_process_hook([&replies, stepAt](unsigned char*) {
            --usbCountdown;
            if (++replies == stepAt)
                set_host_time(kHostStart - 3600);
        });
        int result = -1;
        Output output = capture([&] { result = usb_loop(); });
        set_process_hook(nullptr);
        EXPECT_EQ(result, USB_OK);
        EXPECT_EQ(command_codes(), row.codes);
        EXPECT_EQ(output.err, row.err);
        EXPECT_EQ(usbCountdown, USB_COUNTDOWN_START);
    }
}

TEST_F(ClockFollowTest, HostClockBeforeTheBuildDateIsNotCopied)
{
    hostclock_set_floor(-1);  // the build date's, as in the gateway
    const time_t earliest = hostclock_floor();
    ASSERT_EQ(earliest % 86400, 0);
    ASSERT_GT(earliest, TAVRIX_BUILD_TIME - 2 * 86400);
    ASSERT_LE(earliest, TAVRIX_BUILD_TIME - 86400);
    struct Row {
        const char* why;
        time_t host;
        bool set;
        std::string err;
    };
    const std::string tail = "): the receiver's clock is set once it is\n";
    const Row rows[] = {
        {"1970", 0, false, "host clock not set yet (1970-01-01 00:00:00 UTC" + tail},
        {"the device epoch and a bit", 946684800 + 3661, false,
         "host clock not set yet (2000-01-01 01:01:01 UTC" + tail},
        {"one second before the floor", earliest - 1, false, ""},
        {"the floor itself", earliest, true, ""},
        {"the build date", TAVRIX_BUILD_TIME, true, ""},
        {"ten years on", TAVRIX_BUILD_TIME + 315532800, true, ""},
    };
    open_receiver();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        fake_usb::model().transfers.clear();
        set_host_time(row.host);
        usbCountdown = -4;
        trace_set(true);
        int result = -1;
        Output output = capture([&] { result = SetUSBClock(); });
        trace_set(false);
        EXPECT_EQ(result, USB_OK);
        EXPECT_EQ(usbCountdown, USB_COUNTDOWN_START);
        if (row.set) {
            EXPECT_EQ(command_codes(), (std::vector<unsigned char>{4, 3}));
            EXPECT_EQ(last_setting(), row.host);
            EXPECT_EQ(output.err, "");
        } else {
            EXPECT_EQ(output.out, "SetUSBClock\n");
            EXPECT_TRUE(fake_usb::model().transfers.empty());
            EXPECT_EQ(output.err.rfind("host clock not set yet (", 0), 0u) << output.err;
            if (!row.err.empty()) {
                EXPECT_EQ(output.err, row.err);
            }
        }
    }
}

// Started with the clock at 1970; the network time arrives later as a step.
TEST_F(ClockFollowTest, UnsetHostClockIsCopiedOnceTheTimeArrives)
{
    hostclock_set_floor(-1);
    open_receiver();
    set_host_time(0);
    set_monotonic_ms(kMonotonicStart);
    Output output = capture([] { (void)SetUSBClock(); });
    EXPECT_TRUE(fake_usb::model().transfers.empty());
    EXPECT_NE(output.err, "");

    // Passes meanwhile neither set the clock nor repeat the line.
    for (int pass = 1; pass <= 3; ++pass) {
        set_host_time(2 * pass);
        set_monotonic_ms(kMonotonicStart + 2000 * pass);
        output = capture([] { (void)usb_loop(); });
        EXPECT_EQ(output.err, "");
    }
    EXPECT_EQ(command_codes(), (std::vector<unsigned char>{3, 3, 3}));

    fake_usb::model().transfers.clear();
    const time_t arrived = TAVRIX_BUILD_TIME + 1000;
    set_host_time(arrived);
    set_monotonic_ms(kMonotonicStart + 8000);
    output = capture([] { (void)usb_loop(); });
    EXPECT_EQ(command_codes(), (std::vector<unsigned char>{3, 4, 3}));
    EXPECT_EQ(last_setting(), arrived);
    EXPECT_EQ(output.err, "host clock stepped by " + std::to_string(arrived - 8) +
                              " s: setting the receiver's clock\n");
}

TEST_F(ClockFollowTest, ReadingsDroppedAsOldAreReportedAtMostOnceAMinute)
{
    const std::string tail = " s behind the host clock)\n";
    struct Row {
        const char* why;
        int64_t atMs;                 // monotonic time of the report
        std::vector<time_t> behind;   // readings counted before it
        std::string err;
    };
    const Row rows[] = {
        {"nothing counted: nothing said", 0, {}, ""},
        {"the first report comes at once", 0, {40, 31, 3600},
         "3 readings older than 30 s were not sent (newest 31" + tail},
        {"within the minute: held back", 59999, {50}, ""},
        {"a minute after the last line: the count since", 60000, {70},
         "2 readings older than 30 s were not sent (newest 50" + tail},
        {"the count starts again after a line", 200000, {45},
         "1 readings older than 30 s were not sent (newest 45" + tail},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        set_monotonic_ms(kMonotonicStart + row.atMs);
        Output output = capture([&] {
            for (time_t behind : row.behind)
                neglected_count(behind);
            neglected_report();
        });
        EXPECT_EQ(output.err, row.err);
        EXPECT_EQ(output.out, "");
    }
}

}  // namespace
}  // namespace receiver_test
