// The receiver transport against the libusb stand-in: finding and opening
// the receiver, what each failure prints, the exchange, and the release of
// everything acquired.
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

using fake_usb::Device;
using fake_usb::Step;

// Expected on stderr when libusb refuses for lack of permission; other refusals give the error
// name without the hint. It is a plain pointer, so the rows wrap it in std::string before
// appending the next line.
const char* const ACCESS_LINE =
    "libusb_open: LIBUSB_ERROR_ACCESS (no permission to open the receiver: the udev rule "
    "60-tavrix_http.rules grants it, or membership of the tavrix group)\n";

// Takes and returns the device by value, so that it can wrap another helper inside a row's device
// list.
Device unreadable(Device device)
{
    device.descriptorResult = LIBUSB_ERROR_IO;
    return device;
}

Device refusing(Device device, int code)
{
    device.openResult = code;
    return device;
}

using TransportTest = ReceiverTest;

// The rows follow the path of Open: initialising, listing, reading descriptors, opening. A failure
// in the first two returns libusb's own code and leaves no library behind; a search that yields no
// receiver returns -1 and keeps the library for the next look.
TEST_F(TransportTest, FailedOpenReportsAndReleasesEverything)
{
    struct Row {
        const char* why;
        int initResult;
        int listResult;
        std::vector<Device> devices;
        bool verbose;
        int expected;
        std::string out;
        std::string err;
        // Counts attempts at libusb_open, refused ones included: a single refusing receiver gives
        // 1, and so does a refusing one followed by a second.
        int opens;
        bool libraryKept;  // still initialised after the failed Open
    };
    // The descriptor message has no line end, so the no-receiver line follows it directly, and it
    // appears with tracing on only. The Found line is printed in quiet rows too, while the close
    // line needs tracing.
    const Row rows[] = {
        {"init refused: its name on stderr, nothing to release", LIBUSB_ERROR_OTHER, 0,
         {receiver(1, 2)}, true, LIBUSB_ERROR_OTHER, "close usb\n",
         "libusb_init: LIBUSB_ERROR_OTHER\n", 0, false},
        {"init refused, quiet: no close line", LIBUSB_ERROR_NO_MEM, 0, {receiver(1, 2)}, false,
         LIBUSB_ERROR_NO_MEM, "", "libusb_init: LIBUSB_ERROR_NO_MEM\n", 0, false},
        {"enumeration fails: its name on stderr, the library is let go", 0,
         LIBUSB_ERROR_NO_MEM, {receiver(1, 2)}, true, LIBUSB_ERROR_NO_MEM, "close usb\n",
         "libusb_get_device_list: LIBUSB_ERROR_NO_MEM\n", 0, false},
        {"empty bus", 0, 0, {}, true, -1, "close usb\n", "No tavrix found.\n", 0, true},
        {"only other devices", 0, 0, {other_device(1, 1), other_device(1, 3)}, false, -1, "",
         "No tavrix found.\n", 0, true},
        {"unreadable descriptor ends the search before the receiver", 0, 0,
         {unreadable(other_device(1, 1)), receiver(1, 2)}, true, -1, "close usb\n",
         "failed to get device descriptorNo tavrix found.\n", 0, true},
        {"unreadable descriptor, quiet: only the no-receiver line", 0, 0,
         {unreadable(other_device(1, 1)), receiver(1, 2)}, false, -1, "",
         "No tavrix found.\n", 0, true},
        {"open refused for lack of permission: reason with the hint", 0, 0,
         {refusing(receiver(3, 7), LIBUSB_ERROR_ACCESS)}, true, -1,
         "Found tavrix (bus 3, device 7).\nclose usb\n",
         std::string(ACCESS_LINE) + "No tavrix found.\n", 1, true},
        {"open refused, gone since the listing: the reason, no hint", 0, 0,
         {refusing(receiver(1, 2), LIBUSB_ERROR_NO_DEVICE)}, false, -1,
         "Found tavrix (bus 1, device 2).\n",
         "libusb_open: LIBUSB_ERROR_NO_DEVICE\nNo tavrix found.\n", 1, true},
        {"the first receiver refuses: the second is not tried", 0, 0,
         {refusing(receiver(1, 2), LIBUSB_ERROR_ACCESS), receiver(1, 4)}, false, -1,
         "Found tavrix (bus 1, device 2).\n",
         std::string(ACCESS_LINE) + "No tavrix found.\n", 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Must come before the model is filled in, since it resets the model and would wipe the
        // row's results and devices.
        restart();
        fake_usb::model().initResult = row.initResult;
        fake_usb::model().listResult = row.listResult;
        fake_usb::model().devices = row.devices;
        trace_set(row.verbose);
        // No row expects 0, so an Open that wrongly reports success is caught.
        int result = 0;
        Output output = capture([&] { result = usbDevice.Open(); });
        trace_set(false);
        EXPECT_EQ(result, row.expected);
        EXPECT_EQ(output.out, row.out);
        EXPECT_EQ(output.err, row.err);
        EXPECT_FALSE(usbDevice.IsOpen());
        EXPECT_EQ(usbDevice.pDeviceList, nullptr);
        EXPECT_EQ(fake_usb::model().counts.init, 1);
        EXPECT_EQ(fake_usb::model().counts.open, row.opens);
        // Release is checked in two stages: device handles and lists must be back as soon as Open
        // fails, whereas a kept library counts as released only after the Shutdown below.
        EXPECT_EQ(fake_usb::unreleased_devices(), "");
        EXPECT_EQ(usbDevice.bLibraryReady, row.libraryKept);
        usbDevice.Shutdown();
        EXPECT_EQ(fake_usb::unreleased(), "");
        EXPECT_TRUE(fake_usb::model().misuse.empty());
    }
}

// A box without a receiver looks for one on every pass: the library is
// initialised by the first look only, each look enumerates afresh, and
// Shutdown lets the library go. A refused init is tried again next time.
TEST_F(TransportTest, LooksWithoutAReceiverKeepTheLibrary)
{
    // The refused attempt must leave the object able to try again: the next Open initialises the
    // library and gets as far as the listing.
    fake_usb::model().initResult = LIBUSB_ERROR_OTHER;
    capture([] { EXPECT_EQ(usbDevice.Open(), LIBUSB_ERROR_OTHER); });
    fake_usb::model().initResult = 0;
    for (int pass = 0; pass < 3; ++pass)
        capture([] { EXPECT_EQ(usbDevice.Open(), -1); });
    // One refused and one successful initialisation make 2. The refused Open never reached the
    // listing, so four calls of Open give 3 listings, each freed again.
    EXPECT_EQ(fake_usb::model().counts.init, 2);
    EXPECT_EQ(fake_usb::model().counts.initOk, 1);
    EXPECT_EQ(fake_usb::model().counts.listGet, 3);
    EXPECT_EQ(fake_usb::model().counts.listFree, 3);
    EXPECT_EQ(fake_usb::model().counts.exit, 0);

    fake_usb::model().devices = {receiver(1, 2)};
    capture([] { EXPECT_EQ(usbDevice.Open(), 0); });
    // Still 2: finding a receiver reuses the library that the empty looks kept. The single exit
    // below then balances the single successful initialisation.
    EXPECT_EQ(fake_usb::model().counts.init, 2);
    usbDevice.Shutdown();
    EXPECT_EQ(fake_usb::model().counts.exit, 1);
    EXPECT_EQ(fake_usb::unreleased(), "");
    EXPECT_FALSE(usbDevice.bLibraryReady);
}

TEST_F(TransportTest, OpensTheFirstReceiverOnly)
{
    struct Row {
        const char* why;
        std::vector<Device> devices;
        std::string out;
        // Index into devices of the one that must be opened: 1 where another device is listed
        // ahead of the receiver.
        size_t opened;
    };
    // Bus and address are bytes, and the last row guards their printing: as signed bytes, 200 and
    // 255 would show as -56 and -1. The unreadable device listed after the receiver shows that the
    // search stops at the match, as reading it would add a message.
    const Row rows[] = {
        {"one receiver", {receiver(1, 2)}, "Found tavrix (bus 1, device 2).\n", 0},
        {"two receivers: the first listed, the other never mentioned",
         {receiver(2, 9), receiver(1, 3)}, "Found tavrix (bus 2, device 9).\n", 0},
        {"other devices are passed over", {other_device(1, 1), receiver(4, 127)},
         "Found tavrix (bus 4, device 127).\n", 1},
        {"devices after the receiver are not looked at",
         {receiver(1, 2), unreadable(other_device(1, 3))}, "Found tavrix (bus 1, device 2).\n",
         0},
        {"bus and address above 127 print as unsigned", {receiver(200, 255)},
         "Found tavrix (bus 200, device 255).\n", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        restart();
        fake_usb::model().devices = row.devices;
        // Stays on until after Close, so the close line is seen as well, and any further message
        // from a successful Open would break the comparison.
        trace_set(true);
        int result = -1;
        Output opened = capture([&] { result = usbDevice.Open(); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(opened.out, row.out);
        EXPECT_EQ(opened.err, "");
        EXPECT_TRUE(usbDevice.IsOpen());
        EXPECT_NE(usbDevice.pDeviceList, nullptr);
        // Compares the whole list of opened devices, so opening a second one fails the row even if
        // the right one came first.
        EXPECT_EQ(fake_usb::model().opened, std::vector<size_t>{row.opened});

        Output closed = capture([] { usbDevice.Close(); });
        trace_set(false);
        EXPECT_EQ(closed.out, "close usb\n");
        EXPECT_FALSE(usbDevice.IsOpen());
        EXPECT_EQ(usbDevice.pDeviceList, nullptr);
        EXPECT_EQ(fake_usb::unreleased_devices(), "");
    }
}

// Default context, no configuration, no interface claimed, no driver
// detached; released in reverse order of acquisition.
TEST_F(TransportTest, OpenAndCloseMakeExactlyTheseCalls)
{
    // The receiver is second on purpose: two descriptor reads are expected, one per device, but
    // bus number and address are asked for the match alone. Tracing is off and no port is chosen,
    // so no port lookup belongs in the list.
    fake_usb::model().devices = {other_device(1, 1), receiver(1, 2)};
    capture([] { ASSERT_EQ(usbDevice.Open(), 0); });
    const std::vector<std::string> openCalls = {
        "libusb_init",           "libusb_get_device_list",       "libusb_get_device_descriptor",
        "libusb_get_device_descriptor", "libusb_get_bus_number", "libusb_get_device_address",
        "libusb_open",
    };
    EXPECT_EQ(fake_usb::model().calls, openCalls);

    fake_usb::model().calls.clear();
    usbDevice.Close();
    // The handle goes before the list its device came from. libusb_exit is absent because Close
    // keeps the library; it is expected from Shutdown below.
    const std::vector<std::string> closeCalls = {"libusb_close", "libusb_free_device_list"};
    EXPECT_EQ(fake_usb::model().calls, closeCalls);

    fake_usb::model().calls.clear();
    usbDevice.Shutdown();
    EXPECT_EQ(fake_usb::model().calls, std::vector<std::string>{"libusb_exit"});
}

TEST_F(TransportTest, OpenOnAnOpenObjectDoesNothing)
{
    // This also empties the call log, so the empty log checked below shows that the second Open
    // never reached libusb.
    open_receiver();
    trace_set(true);
    int result = -1;
    Output output = capture([&] { result = usbDevice.Open(); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    EXPECT_TRUE(fake_usb::model().calls.empty());
    EXPECT_TRUE(usbDevice.IsOpen());
}

TEST_F(TransportTest, CloseOnAClosedObjectOnlyTraces)
{
    struct Row {
        bool verbose;
        const char* out;
    };
    const Row rows[] = {{true, "close usb\n"}, {false, ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.verbose ? "verbose" : "quiet");
        restart();
        trace_set(row.verbose);
        // Closing twice shows that the first Close leaves nothing for the second to release, and
        // that each prints its own line: the verbose row expects the close line two times over.
        Output output = capture([] {
            usbDevice.Close();
            usbDevice.Close();
        });
        trace_set(false);
        EXPECT_EQ(output.out, std::string(row.out) + row.out);
        EXPECT_EQ(output.err, "");
        // Nothing was acquired since the restart, so a close or free here would be a release
        // without an owner.
        EXPECT_TRUE(fake_usb::model().calls.empty());
    }
}

// Unplugged and plugged in again at a new address: the next Open
// enumerates afresh, with the library kept, and finds it there.
TEST_F(TransportTest, ReopenEnumeratesAgain)
{
    open_receiver();
    usbDevice.Close();
    fake_usb::model().devices = {receiver(1, 5)};
    int result = -1;
    Output output = capture([&] { result = usbDevice.Open(); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output.out, "Found tavrix (bus 1, device 5).\n");
    EXPECT_EQ(fake_usb::model().counts.init, 1);
    // The counters run on from the first Open: two listings in all, but one initialisation, since
    // Close in between did not let the library go.
    EXPECT_EQ(fake_usb::model().counts.listGet, 2);
    EXPECT_EQ(fake_usb::model().counts.exit, 0);
}

TEST_F(TransportTest, DestructionReleasesEverything)
{
    fake_usb::model().devices = {receiver(1, 2)};
    {
        // A local object, so that its destructor runs at the closing brace, before the counts are
        // checked. The shared usbDevice stays closed throughout, so the one close and one exit
        // belong to this object.
        CUSBDevice device;
        capture([&] { ASSERT_EQ(device.Open(), 0); });
        ASSERT_EQ(fake_usb::model().counts.openOk, 1);
    }
    EXPECT_EQ(fake_usb::unreleased(), "");
    EXPECT_EQ(fake_usb::model().counts.close, 1);
    EXPECT_EQ(fake_usb::model().counts.exit, 1);
}

TEST_F(TransportTest, SendMsgExchangesOneFrameEachWay)
{
    const int TIMEOUT = LIBUSB_ERROR_TIMEOUT;
    std::vector<unsigned char> full(USB_FRAME_SIZE);
    // Byte i holds i + 1, so in a 64-byte frame the values run from 1 to 64: a shifted or repeated
    // byte shows, and none equals the 0xEE the reply is filled with.
    for (size_t i = 0; i < full.size(); ++i)
        full[i] = static_cast<unsigned char>(i + 1);
    struct Row {
        const char* why;
        // The first step answers the OUT transfer and the second the IN transfer. A script of one
        // step belongs to a row where no IN may follow.
        std::vector<Step> script;
        int expected;
        std::string out;
        size_t transfers;
        std::vector<unsigned char> arrived;  // overlays the caller's reply
    };
    // A time-out in either direction counts as success, so the result alone does not tell the
    // caller whether a reply came; the bytes left in the buffer do. Other errors are returned as
    // they are and printed with their number.
    const Row rows[] = {
        {"a whole reply", {Step{0, {}}, Step{0, full}}, 0, "", 2, full},
        {"OUT time-out: no IN, success, reply untouched", {Step{TIMEOUT, {}}}, 0, "", 1, {}},
        {"IN time-out: success with what arrived", {Step{0, {}}, Step{TIMEOUT, {0, 9, 7}}}, 0,
         "", 2, {0, 9, 7}},
        {"short reply: the rest stays as the caller left it", {Step{0, {}}, Step{0, {5, 6}}}, 0,
         "", 2, {5, 6}},
        {"OUT fails: reported, no IN", {Step{LIBUSB_ERROR_PIPE, {}}}, LIBUSB_ERROR_PIPE,
         "SendMsg error -9\n", 1, {}},
        {"IN fails: unplugged", {Step{0, {}}, Step{LIBUSB_ERROR_NO_DEVICE, {}}},
         LIBUSB_ERROR_NO_DEVICE, "SendMsg error -4\n", 2, {}},
        {"IN overflows", {Step{0, {}}, Step{LIBUSB_ERROR_OVERFLOW, {}}},
         LIBUSB_ERROR_OVERFLOW, "SendMsg error -8\n", 2, {}},
    };
    open_receiver();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        fake_usb::model().script = row.script;
        // The position in the script has to go back with each new script, because the model is not
        // restarted between these rows: one open device serves them all.
        fake_usb::model().nextStep = 0;
        fake_usb::model().transfers.clear();
        unsigned char command[USB_FRAME_SIZE];
        unsigned char reply[USB_FRAME_SIZE];
        for (size_t i = 0; i < USB_FRAME_SIZE; ++i) {
            // 3 * i reaches 189 at the last of 64 bytes, so it neither wraps nor equals 0xEE
            // (238), and command bytes copied into the reply would be noticed.
            command[i] = static_cast<unsigned char>(3 * i);
            reply[i] = 0xEE;
        }
        // Neither success nor any error code in the table, so a result that was never assigned
        // cannot pass.
        int result = 1;
        Output output = capture([&] { result = usbDevice.SendMsg(command, reply); });
        EXPECT_EQ(result, row.expected);
        EXPECT_EQ(output.out, row.out);
        EXPECT_EQ(output.err, "");
        EXPECT_TRUE(usbDevice.IsOpen()) << "only the caller closes";

        const std::vector<fake_usb::Transfer>& transfers = fake_usb::model().transfers;
        // Stops the test on a mismatch, because transfers[0] is read below and must exist.
        ASSERT_EQ(transfers.size(), row.transfers);
        for (size_t i = 0; i < transfers.size(); ++i) {
            // Both are endpoint 1; the top bit of 0x81 marks the direction towards the host.
            EXPECT_EQ(transfers[i].endpoint, i == 0 ? 0x01 : 0x81);
            EXPECT_EQ(transfers[i].length, 64);
            EXPECT_EQ(transfers[i].timeout, 200u);
        }
        for (size_t i = 0; i < USB_FRAME_SIZE; ++i)
            EXPECT_EQ(transfers[0].sent[i], command[i]) << "byte " << i;
        for (size_t i = 0; i < USB_FRAME_SIZE; ++i) {
            // For the short reply {5, 6}, bytes 0 and 1 must be 5 and 6, and from byte 2 on the
            // caller's 0xEE must remain. With nothing arrived, the whole buffer must still be
            // 0xEE.
            unsigned char expected = i < row.arrived.size() ? row.arrived[i] : 0xEE;
            EXPECT_EQ(reply[i], expected) << "reply byte " << i;
        }
    }
}

TEST_F(TransportTest, SendMsgOnAClosedObjectFailsSilently)
{
    unsigned char command[USB_FRAME_SIZE] = {3};
    unsigned char reply[USB_FRAME_SIZE] = {0x55};
    // Tracing is on to show that the failure is silent even then, unlike a failed transfer, which
    // prints an error line. The empty call log shows that the refusal comes from the object
    // itself, not from libusb.
    trace_set(true);
    int result = 0;
    Output output = capture([&] { result = usbDevice.SendMsg(command, reply); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    EXPECT_TRUE(fake_usb::model().calls.empty());
    EXPECT_EQ(reply[0], 0x55);
}

TEST_F(TransportTest, BasetimeIsTheStartOf2000)
{
    // 30 years of 365 days plus 7 leap days are 10957 days, times 86400 s. This is midnight UTC; a
    // start computed in local time would differ by the zone's offset.
    EXPECT_EQ(compute_basetime(), static_cast<time_t>(946684800));
}

// The path runs from the root hub downwards: {1, 2} on bus 1 is written 1-1.2. A device left
// without a path stands for one whose port libusb cannot tell.
Device on_port(Device device, std::vector<uint8_t> ports)
{
    device.ports = std::move(ports);
    return device;
}

// --receiver: only the receiver whose bus and port path match is opened;
// the others, and receivers libusb cannot place, are passed over unnamed.
TEST_F(TransportTest, ChosenPortOpensOnlyTheReceiverThere)
{
    struct Row {
        const char* why;
        const char* port;
        std::vector<Device> devices;
        int expected;
        std::string out;
        std::string err;
    };
    // Bus and whole path must both agree: 1-1 is merely the beginning of 1-1.2 and does not match
    // it. A receiver elsewhere gives the same message as an empty bus. With tracing on, a match
    // adds the port line after the Found line.
    const Row rows[] = {
        {"the second listed sits on the port", "1-1.2",
         {on_port(receiver(1, 3), {3}), on_port(receiver(1, 2), {1, 2})}, 0,
         "Found tavrix (bus 1, device 2).\ntavrix on port 1-1.2\n", ""},
        {"same path on another bus is another port", "2-1.2",
         {on_port(receiver(1, 2), {1, 2}), on_port(receiver(2, 7), {1, 2})}, 0,
         "Found tavrix (bus 2, device 7).\ntavrix on port 2-1.2\n", ""},
        {"the hub's own port is not the port below it", "1-1",
         {on_port(receiver(1, 2), {1, 2})}, USB_ERR, "close usb\n", "No tavrix found.\n"},
        {"nothing on that port", "1-4", {on_port(receiver(1, 2), {1, 2})}, USB_ERR,
         "close usb\n", "No tavrix found.\n"},
        {"libusb cannot tell the port", "1-2", {receiver(1, 2)}, USB_ERR, "close usb\n",
         "No tavrix found.\n"},
        {"other devices on the port are not receivers", "1-2",
         {on_port(other_device(1, 2), {2})}, USB_ERR, "close usb\n", "No tavrix found.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        restart();
        fake_usb::model().devices = row.devices;
        // Chosen before Open, which applies the choice while it searches.
        ASSERT_EQ(usbDevice.SetPort(row.port), USB_OK);
        trace_set(true);
        int result = 0;
        Output opened = capture([&] { result = usbDevice.Open(); });
        trace_set(false);
        EXPECT_EQ(result, row.expected);
        EXPECT_EQ(opened.out, row.out);
        EXPECT_EQ(opened.err, row.err);
        capture([] { usbDevice.Close(); });
        // usbDevice outlives the test, so the choice is dropped here; otherwise later searches
        // could be narrowed to this row's port.
        usbDevice.ClearPort();
        EXPECT_EQ(fake_usb::unreleased_devices(), "");
        EXPECT_TRUE(fake_usb::model().misuse.empty());
    }
}

TEST_F(TransportTest, MalformedPortIsRefusedAndTheChoiceKept)
{
    // A valid choice comes first so that the refused text has something to damage: it begins like
    // a good port, and parsing straight into the stored choice could leave it half changed.
    ASSERT_EQ(usbDevice.SetPort("1-3"), USB_OK);
    EXPECT_EQ(usbDevice.SetPort("1-x"), USB_ERR);
    char text[USB_PORT_TEXT_SIZE];
    text[0] = '\0';
    // The kept choice is read back as text; the formatter gets the start and end of the buffer and
    // reports failure with a null pointer.
    ASSERT_NE(usb_port_format(text, text + sizeof text, usbDevice.Port()), nullptr);
    EXPECT_STREQ(text, "1-3");
    usbDevice.ClearPort();
    EXPECT_FALSE(usbDevice.HasPort());
}

// Quiet, the port is looked up only when one was chosen, and the Found
// line stays exactly what it was.
TEST_F(TransportTest, QuietOpenWithoutAPortAsksNothingNew)
{
    // The device does have a port path, so a lookup would succeed: its absence from the log means
    // that it was not asked for.
    fake_usb::model().devices = {on_port(receiver(1, 2), {2})};
    Output opened = capture([] { ASSERT_EQ(usbDevice.Open(), 0); });
    EXPECT_EQ(opened.out, "Found tavrix (bus 1, device 2).\n");
    for (const std::string& call : fake_usb::model().calls)
        EXPECT_NE(call, "libusb_get_port_numbers");
}

TEST_F(TransportTest, WhereNamesTheOpenReceiver)
{
    int bus = 0, address = 0;
    // Without an open receiver there is no place to report, and the answer is false.
    EXPECT_FALSE(usbDevice.Where(&bus, &address));
    // The receiver is second, and its 3 and 9 differ from both the other device's numbers and the
    // initial zeros, so a wrong source shows.
    fake_usb::model().devices = {other_device(1, 1), receiver(3, 9)};
    capture([] { ASSERT_EQ(usbDevice.Open(), 0); });
    ASSERT_TRUE(usbDevice.Where(&bus, &address));
    EXPECT_EQ(bus, 3);
    EXPECT_EQ(address, 9);
    EXPECT_TRUE(fake_usb::model().misuse.empty());
}

}  // namespace
}  // namespace receiver_test
