// The clock setting and the polling pass against the libusb stand-in: the
// frames sent, which replies reach processData, when the clock is set, and
// what a failure closes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_libusb/fake_libusb.h"
#include "platform/results.h"
#include "platform/trace.h"
#include "receiver/harness.h"
#include "receiver/usb_file.h"
#include "receiver/usb_loop.h"

namespace receiver_test {
namespace {

using fake_usb::Frame;
using fake_usb::Step;

// An exchange is an OUT transfer followed by an IN transfer, so scripts are read in pairs: OUT_OK
// lets the command through, and SILENT in the second place is a receiver that does not answer.
const Step OUT_OK{0, {}};
const Step SILENT{LIBUSB_ERROR_TIMEOUT, {}};

// Pads with zeros to a whole frame, so comparing with it also checks that the unused bytes are
// zero. Bytes beyond the frame are dropped.
Frame frame_of(const std::vector<unsigned char>& head)
{
    Frame frame{};
    for (size_t i = 0; i < head.size() && i < frame.size(); ++i)
        frame[i] = head[i];
    return frame;
}

// The script of exchanges whose IN transfers deliver these replies.
std::vector<Step> answering(const std::vector<std::vector<unsigned char>>& heads)
{
    // Two steps per reply: three replies make six steps. Exchanges after the last one find the
    // script run out, which the model treats as a silent receiver.
    std::vector<Step> script;
    for (const std::vector<unsigned char>& head : heads) {
        script.push_back(OUT_OK);
        script.push_back(reply_step(head));
    }
    return script;
}

// Reduces each sent frame to its first byte, the command. In the frames expected here 4 sets the
// clock and 3 reads, so {3, 4, 3} is a read followed by a clock setting, which itself ends with a
// read.
std::vector<unsigned char> command_codes()
{
    std::vector<unsigned char> codes;
    for (const Frame& frame : fake_usb::out_frames())
        codes.push_back(frame[0]);
    return codes;
}

using ClockTest = ReceiverTest;
using PassTest = ReceiverTest;

TEST_F(ClockTest, SendsTheReceiverTimeLeastSignificantByteFirst)
{
    struct Row {
        const char* why;
        int64_t sinceEpoch;
        bool verbose;
        std::vector<unsigned char> time;
        std::string out;
    };
    // 300 is 0x12C, which goes out as 2C 01 00 00. Only the low 32 bits are kept: 0x100000005
    // becomes 5, and -1 becomes 0xFFFFFFFF, printed as 4294967295.
    const Row rows[] = {
        {"300 s after the epoch", 300, true, {0x2C, 0x01, 0x00, 0x00},
         "SetUSBClock\nset clock to 300\r\n"},
        {"quiet: only the always line", 300, false, {0x2C, 0x01, 0x00, 0x00}, "SetUSBClock\n"},
        {"every byte in its place", 0x12345678, true, {0x78, 0x56, 0x34, 0x12},
         "SetUSBClock\nset clock to 305419896\r\n"},
        {"the top of the 32-bit range", 0xFFFFFFFFLL, true, {0xFF, 0xFF, 0xFF, 0xFF},
         "SetUSBClock\nset clock to 4294967295\r\n"},
        {"past 32 bits: truncated", 0x100000005LL, true, {0x05, 0x00, 0x00, 0x00},
         "SetUSBClock\nset clock to 5\r\n"},
        {"host clock before 2000: truncated", -1, true, {0xFF, 0xFF, 0xFF, 0xFF},
         "SetUSBClock\nset clock to 4294967295\r\n"},
    };
    // One open transport serves all rows, so the transfers are cleared per row. The script stays
    // empty: each OUT is accepted and each IN times out, and the setting must still succeed.
    open_receiver();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        fake_usb::model().transfers.clear();
        // The value sent is the host time less basetime, so adding basetime here makes sinceEpoch
        // the number expected on the wire.
        set_host_time(basetime + static_cast<time_t>(row.sinceEpoch));
        // Differs from the start value, so the check below shows that a successful setting
        // restarts the countdown.
        usbCountdown = -3;
        trace_set(row.verbose);
        int result = -1;
        Output output = capture([&] { result = SetUSBClock(); });
        trace_set(false);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(output.out, row.out);
        EXPECT_EQ(usbCountdown, USB_COUNTDOWN_START);
        EXPECT_TRUE(usbDevice.IsOpen());
        // Two exchanges of two transfers each: the setting, then a read.
        EXPECT_EQ(fake_usb::model().transfers.size(), 4u);

        // The read after the setting carries the same four time bytes behind its own command byte,
        // unlike the plain read of a polling pass, which is zero after the 3.
        std::vector<unsigned char> setHead = {4};
        setHead.insert(setHead.end(), row.time.begin(), row.time.end());
        std::vector<unsigned char> readHead = {3};
        readHead.insert(readHead.end(), row.time.begin(), row.time.end());
        const std::vector<Frame> expected = {frame_of(setHead), frame_of(readHead)};
        EXPECT_EQ(fake_usb::out_frames(), expected);
    }
}

TEST_F(ClockTest, ClosedTransportSendsNothing)
{
    // The transport was never opened in this test. The countdown must stay at -2, and with tracing
    // on even the line that names the call must not appear.
    usbCountdown = -2;
    trace_set(true);
    int result = 0;
    Output output = capture([&] { result = SetUSBClock(); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    EXPECT_TRUE(fake_usb::model().transfers.empty());
    EXPECT_EQ(usbCountdown, -2);
}

TEST_F(ClockTest, FailedExchangeClosesAndKeepsTheCount)
{
    struct Row {
        const char* why;
        std::vector<Step> script;
        int expected;
        std::string out;
        size_t transfers;
    };
    // The failing step moves one place further along in each row. In the second, OUT_OK and SILENT
    // serve the setting and the third step refuses the OUT of the read, hence three transfers. A
    // timeout on the setting's IN is not a failure, or that row would stop after two.
    const Row rows[] = {
        {"the setting is refused", {Step{LIBUSB_ERROR_PIPE, {}}}, LIBUSB_ERROR_PIPE,
         "SetUSBClock\nset clock to 1000\r\nSendMsg error -9\nclose usb\n", 1},
        {"the receiver goes away after the setting",
         {OUT_OK, SILENT, Step{LIBUSB_ERROR_NO_DEVICE, {}}}, LIBUSB_ERROR_NO_DEVICE,
         "SetUSBClock\nset clock to 1000\r\nSendMsg error -4\nclose usb\n", 3},
        {"the read after the setting fails on IN",
         {OUT_OK, SILENT, OUT_OK, Step{LIBUSB_ERROR_IO, {}}}, LIBUSB_ERROR_IO,
         "SetUSBClock\nset clock to 1000\r\nSendMsg error -1\nclose usb\n", 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        restart();
        open_receiver();
        fake_usb::model().script = row.script;
        // Must still be -3 afterwards: a failed setting does not restart the countdown.
        usbCountdown = -3;
        trace_set(true);
        int result = 0;
        Output output = capture([&] { result = SetUSBClock(); });
        trace_set(false);
        EXPECT_EQ(result, row.expected);
        EXPECT_EQ(output.out, row.out);
        EXPECT_EQ(usbCountdown, -3);
        EXPECT_FALSE(usbDevice.IsOpen());
        EXPECT_EQ(fake_usb::model().transfers.size(), row.transfers);
        // Looks at lists and handles alone, because the library stays initialised after the
        // transport closes.
        EXPECT_EQ(fake_usb::unreleased_devices(), "");
    }
}

TEST_F(PassTest, ReplyHeaderDecidesWhatIsHandedOnAndWhetherToAskAgain)
{
    struct Row {
        const char* why;
        std::vector<std::vector<unsigned char>> replies;  // then silence
        size_t handed;
        size_t reads;
        int expected;
    };
    // Byte 0 is a status and byte 1 a length. A reply is handed on when the status is 0 and the
    // length is not; a length of 8 to 62 also asks for another. Where one read is expected, the
    // extra {0, 9} is bait: a wrong second read would raise both counts. The result follows the
    // last reply, so {0, 9} and then silence hands on one reply yet returns LOOP_NOT_DECODED.
    const Row rows[] = {
        {"silent receiver", {}, 0, 1, LOOP_NOT_DECODED},
        {"no records", {{0, 0}}, 0, 1, LOOP_NOT_DECODED},
        {"length 1: handed on once", {{0, 1}, {0, 9}}, 1, 1, LOOP_DECODED},
        {"length 7: handed on once", {{0, 7}, {0, 9}}, 1, 1, LOOP_DECODED},
        {"length 8: ask again", {{0, 8}, {0, 1}}, 2, 2, LOOP_DECODED},
        {"length 62: ask again", {{0, 62}, {0, 1}}, 2, 2, LOOP_DECODED},
        {"length 63: handed on once", {{0, 63}, {0, 9}}, 1, 1, LOOP_DECODED},
        {"length 255: handed on once", {{0, 255}, {0, 9}}, 1, 1, LOOP_DECODED},
        {"status 1: nothing to decode", {{1, 9}, {0, 9}}, 0, 1, LOOP_NOT_DECODED},
        {"status 255, no records", {{255, 0}}, 0, 1, LOOP_NOT_DECODED},
        {"data then silence: the last reply was not handed on", {{0, 9}}, 1, 2,
         LOOP_NOT_DECODED},
        {"a chain ends on a busy status", {{0, 9}, {0, 10}, {0, 62}, {0, 8}, {2, 9}}, 4, 5,
         LOOP_NOT_DECODED},
    };
    open_receiver();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        fake_usb::model().script = answering(row.replies);
        // nextStep still stands where the last row stopped, so a new script without this would
        // start in the middle or count as run out.
        fake_usb::model().nextStep = 0;
        fake_usb::model().transfers.clear();
        handed_replies().clear();
        int result = -1;
        Output output = capture([&] { result = usb_loop(); });
        EXPECT_EQ(result, row.expected);
        EXPECT_EQ(output.out, "");
        EXPECT_TRUE(usbDevice.IsOpen());

        ASSERT_EQ(handed_replies().size(), row.handed);
        // Replies that are handed on come before any that is not, so the first row.handed entries
        // are the ones to compare, whole and in order.
        for (size_t i = 0; i < row.handed; ++i)
            EXPECT_EQ(handed_replies()[i], frame_of(row.replies[i])) << "reply " << i;
        // A polling read is the command byte and zeros, the same for each repeat.
        const std::vector<Frame> reads(row.reads, frame_of({3}));
        EXPECT_EQ(fake_usb::out_frames(), reads);
    }
}

// A reply shorter than a frame must not show bytes of the one before it.
TEST_F(PassTest, ReplyIsClearedBeforeEveryExchange)
{
    // The filler makes leftovers visible, and length 9 makes the pass ask a second time.
    std::vector<unsigned char> busy(USB_FRAME_SIZE, 0xAA);
    busy[0] = 0;
    busy[1] = 9;
    struct Row {
        const char* why;
        Step second;
        std::vector<Frame> handed;
        int expected;
    };
    // Without clearing, the two-byte second reply would show 0xAA from byte 2 on, and the silent
    // read would find the old header {0, 9} and hand the first reply on again.
    const Row rows[] = {
        {"short second reply", Step{0, {0, 2}}, {frame_of(busy), frame_of({0, 2})},
         LOOP_DECODED},
        {"second read times out with nothing", SILENT, {frame_of(busy)}, LOOP_NOT_DECODED},
    };
    open_receiver();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        fake_usb::model().script = {OUT_OK, Step{0, busy}, OUT_OK, row.second};
        fake_usb::model().nextStep = 0;
        handed_replies().clear();
        int result = -1;
        capture([&] { result = usb_loop(); });
        EXPECT_EQ(result, row.expected);
        EXPECT_EQ(handed_replies(), row.handed);
    }
}

TEST_F(PassTest, FailedExchangeClosesAndReturnsItsCode)
{
    struct Row {
        const char* why;
        std::vector<Step> script;
        int expected;
        size_t handed;
        std::string out;
    };
    // In the first row the read fails, and the trace shows no SetUSBClock although the countdown
    // is at 0. In the second the reply {0, 9} would normally ask for more, but the countdown has
    // run out, so steps three and four go to the clock setting and its IN meets the unplug.
    const Row rows[] = {
        {"first read refused", {Step{LIBUSB_ERROR_PIPE, {}}}, LIBUSB_ERROR_PIPE, 0,
         "SendMsg error -9\nclose usb\n"},
        {"unplugged after one reply: the run-out countdown ends the pass there, and the "
         "setting meets the unplug", {OUT_OK, reply_step({0, 9}), OUT_OK,
         Step{LIBUSB_ERROR_NO_DEVICE, {}}}, LIBUSB_ERROR_NO_DEVICE, 1,
         "SetUSBClock\nset clock to 1000\r\nSendMsg error -4\nclose usb\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        restart();
        open_receiver();
        fake_usb::model().script = row.script;
        handed_replies().clear();
        usbCountdown = 0;  // a failed pass does not go on to set the clock
        trace_set(true);
        int result = 0;
        Output output = capture([&] { result = usb_loop(); });
        trace_set(false);
        EXPECT_EQ(result, row.expected);
        EXPECT_EQ(output.out, row.out);
        EXPECT_EQ(handed_replies().size(), row.handed);
        EXPECT_FALSE(usbDevice.IsOpen());
        EXPECT_EQ(fake_usb::unreleased_devices(), "");
    }
}

TEST_F(PassTest, ClosedTransportIsReopenedAndTheClockSet)
{
    fake_usb::model().devices = {receiver(1, 2)};
    set_host_time(basetime + 300);
    // Above 0, so the clock setting seen below comes from the reopening and not from a countdown
    // that ran out.
    usbCountdown = 7;
    trace_set(true);
    int result = -1;
    Output output = capture([&] { result = usb_loop(); });
    trace_set(false);
    EXPECT_EQ(result, LOOP_NOT_DECODED);
    EXPECT_EQ(output.out, "Found tavrix (bus 1, device 2).\nSetUSBClock\nset clock to 300\r\n");
    // The setting and its read carry 300 as 2C 01; the plain read of the pass itself comes last.
    const std::vector<Frame> frames = {frame_of({4, 0x2C, 0x01}), frame_of({3, 0x2C, 0x01}),
                                       frame_of({3})};
    EXPECT_EQ(fake_usb::out_frames(), frames);
    EXPECT_EQ(usbCountdown, USB_COUNTDOWN_START);
    EXPECT_TRUE(usbDevice.IsOpen());
}

TEST_F(PassTest, NextPassAfterAFailureReopens)
{
    open_receiver();
    fake_usb::model().script = {Step{LIBUSB_ERROR_NO_DEVICE, {}}};
    int first = 0;
    capture([&] { first = usb_loop(); });
    ASSERT_EQ(first, LIBUSB_ERROR_NO_DEVICE);
    ASSERT_FALSE(usbDevice.IsOpen());

    // The new address must appear in the output, which shows that the bus was enumerated again.
    fake_usb::model().devices = {receiver(1, 6)};
    int second = -1;
    Output output = capture([&] { second = usb_loop(); });
    EXPECT_EQ(second, LOOP_NOT_DECODED);
    EXPECT_EQ(output.out, "Found tavrix (bus 1, device 6).\nSetUSBClock\n");
    // The first 3 is the read that failed, 4 and 3 are the clock setting on reopening, and the
    // last 3 is the second pass's own read.
    EXPECT_EQ(command_codes(), (std::vector<unsigned char>{3, 4, 3, 3}));
    EXPECT_EQ(fake_usb::model().counts.init, 1) << "the library is kept between passes";
    // One enumeration for open_receiver and one for the reopening.
    EXPECT_EQ(fake_usb::model().counts.listGet, 2);
}

TEST_F(PassTest, PassWithoutAReceiverReturnsTheOpenResult)
{
    struct Row {
        const char* why;
        int initResult;
        std::vector<fake_usb::Device> devices;
        std::vector<Step> script;
        int expected;
        size_t transfers;
        std::string out;
    };
    fake_usb::Device refused = receiver(1, 2);
    refused.openResult = LIBUSB_ERROR_ACCESS;
    // In the last row the open succeeds, but the setting is refused and closes the transport. The
    // pass does not stop there: its read finds the link closed, so the result is -1 and not
    // LIBUSB_ERROR_PIPE, after a single transfer.
    const Row rows[] = {
        {"no receiver", 0, {}, {}, -1, 0, ""},
        {"libusb cannot start", LIBUSB_ERROR_OTHER, {receiver(1, 2)}, {}, LIBUSB_ERROR_OTHER,
         0, ""},
        {"receiver refuses to open", 0, {refused}, {}, -1, 0,
         "Found tavrix (bus 1, device 2).\n"},
        {"clock setting fails after the open: the read meets a closed link", 0,
         {receiver(1, 2)}, {Step{LIBUSB_ERROR_PIPE, {}}}, -1, 1,
         "Found tavrix (bus 1, device 2).\nSetUSBClock\nSendMsg error -9\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // There is no open_receiver after this, so usb_loop has to open the transport itself. The
        // model must be filled in afterwards, since restart replaces it.
        restart();
        fake_usb::model().initResult = row.initResult;
        fake_usb::model().devices = row.devices;
        fake_usb::model().script = row.script;
        handed_replies().clear();
        int result = 0;
        Output output = capture([&] { result = usb_loop(); });
        EXPECT_EQ(result, row.expected);
        EXPECT_EQ(output.out, row.out);
        EXPECT_EQ(fake_usb::model().transfers.size(), row.transfers);
        EXPECT_TRUE(handed_replies().empty());
        EXPECT_FALSE(usbDevice.IsOpen());
        EXPECT_EQ(fake_usb::unreleased_devices(), "");
    }
}

TEST_F(PassTest, CountdownRunOutSetsTheClockAtTheEnd)
{
    struct Row {
        const char* why;
        int32_t countdown;
        int32_t lowered;  // by the decoder, per reply
        std::vector<Step> script;
        int expected;
        std::vector<unsigned char> codes;
        int32_t countdownAfter;
        bool open;
    };
    // When the countdown has run out, the pass returns the result of the setting: 0, or the error
    // that closed the transport. In the third row the hook takes 1 to 0 on the first reply, so the
    // pass goes to the setting although length 9 asks for more. In the fourth 2 drops to 1, so no
    // 4 is sent. A failed setting leaves the countdown at 0.
    const Row rows[] = {
        {"at 0, silent receiver", 0, 0, {}, 0, {3, 4, 3}, USB_COUNTDOWN_START, true},
        {"below 0", -5, 0, {}, 0, {3, 4, 3}, USB_COUNTDOWN_START, true},
        {"run out by the decoder during the pass: it ends after that exchange", 1, 1,
         answering({{0, 9}, {0, 1}}), 0, {3, 4, 3}, USB_COUNTDOWN_START, true},
        {"still above 0: no setting", 2, 1, answering({{0, 1}}), LOOP_DECODED, {3}, 1, true},
        {"the setting at the end fails", 0, 0, {OUT_OK, SILENT, Step{LIBUSB_ERROR_PIPE, {}}},
         LIBUSB_ERROR_PIPE, {3, 4}, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        restart();
        open_receiver();
        fake_usb::model().script = row.script;
        usbCountdown = row.countdown;
        int32_t lowered = row.lowered;
        // Stands in for the decoder and runs once per reply handed on, within the pass, so the new
        // countdown is already seen when the pass decides whether to go on.
        set_process_hook([lowered](unsigned char*) { usbCountdown -= lowered; });
        int result = -1;
        capture([&] { result = usb_loop(); });
        // Removed before the next restart, or it would go on lowering the countdown in later rows
        // and tests.
        set_process_hook(nullptr);
        EXPECT_EQ(result, row.expected);
        EXPECT_EQ(command_codes(), row.codes);
        EXPECT_EQ(usbCountdown, row.countdownAfter);
        EXPECT_EQ(usbDevice.IsOpen(), row.open);
        // An open transport rightly holds a handle, so the release is checked only for the row
        // that closes.
        if (!row.open) {
            EXPECT_EQ(fake_usb::unreleased_devices(), "");
        }
    }
}

// The callback is registered with a null context, so its limit and count live at file scope and
// each row sets both.
int interruptAfter = 0;  // exchanges the test lets pass before it asks to stop
int interruptAsked = 0;

bool interrupt_after_count(void*)
{
    // Counts first, then compares: with a limit of 3 the answers are false, false, true.
    return ++interruptAsked >= interruptAfter;
}

// A receiver that always has more to send: the pass asks the interrupt
// test between exchanges, and only while more is to come.
TEST_F(PassTest, InterruptEndsAPassThatWouldNotEnd)
{
    struct Row {
        const char* why;
        int after;
        size_t replies;  // with byte 1 in 8..62, then one that ends the pass
        size_t reads;
        int asked;
    };
    // Fifty replies are far more than the first two rows read, so only the interrupt can end those
    // passes. In the last row four replies ask for more and the fifth does not: five reads but
    // four questions, since none is asked once the chain is over.
    const Row rows[] = {
        {"asked at once: one exchange", 1, 50, 1, 1},
        {"after three", 3, 50, 3, 3},
        {"the chain ends first: never stops it", 100, 4, 5, 4},
    };
    open_receiver();
    usb_loop_set_interrupt(interrupt_after_count, nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        interruptAfter = row.after;
        interruptAsked = 0;
        std::vector<std::vector<unsigned char>> replies(row.replies, {0, 9});
        replies.push_back({0, 1});
        fake_usb::model().script = answering(replies);
        fake_usb::model().nextStep = 0;
        fake_usb::model().transfers.clear();
        handed_replies().clear();
        int result = -1;
        capture([&] { result = usb_loop(); });
        // A stopped pass still reports LOOP_DECODED, because the last reply it read was handed on.
        EXPECT_EQ(result, LOOP_DECODED);
        EXPECT_EQ(fake_usb::out_frames().size(), row.reads);
        EXPECT_EQ(handed_replies().size(), row.reads) << "every reply read is handed on";
        EXPECT_EQ(interruptAsked, row.asked);
        EXPECT_TRUE(usbDevice.IsOpen());
    }
    // The callback outlives the fixture's transport, so it is taken out here to keep later tests
    // from being cut short.
    usb_loop_set_interrupt(nullptr, nullptr);
}

}  // namespace
}  // namespace receiver_test
