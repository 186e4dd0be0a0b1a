// Port texts as --receiver takes them and as the verbose trace prints them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/results.h"
#include "receiver/usb_port.h"

namespace {

// An accepted text is a bus of 1 to 255, a dash, and one to seven ports of 1 to 255 joined by
// dots, with one spelling for each port. That is what lets formatting give the exact text back: if
// 1-01 were taken, it would come back as 1-1.
TEST(UsbPortTest, ReadsWhatSysfsNamesAndNothingElse)
{
    struct Row {
        const char* text;
        int bus;                    // -1: must be refused
        std::vector<int> ports;
        const char* why;
    };
    const Row rows[] = {
        {"1-2", 1, {2}, "a root port"},
        {"1-1.2", 1, {1, 2}, "behind one hub"},
        {"3-1.4.2.1", 3, {1, 4, 2, 1}, "three hubs deep"},
        {"255-255", 255, {255}, "the largest numbers"},
        {"1-1.2.3.4.5.6.7", 1, {1, 2, 3, 4, 5, 6, 7}, "seven tiers: the most USB allows"},
        {"1-1.2.3.4.5.6.7.1", -1, {}, "eight tiers"},
        {"", -1, {}, "empty"},
        {"1", -1, {}, "a bus alone"},
        {"1-", -1, {}, "no port"},
        {"-2", -1, {}, "no bus"},
        {"0-1", -1, {}, "bus 0"},
        {"1-0", -1, {}, "port 0"},
        {"256-1", -1, {}, "bus above 255"},
        {"1-256", -1, {}, "port above 255"},
        {"1-01", -1, {}, "a leading zero is no sysfs name"},
        {"1-1.", -1, {}, "a trailing dot"},
        {"1-1..2", -1, {}, "an empty port"},
        {"1-1:1.0", -1, {}, "an interface, not a port"},
        {"usb1", -1, {}, "the root hub's name"},
        {"1-2 ", -1, {}, "trailing blank"},
        {"1-1000", -1, {}, "four digits"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        UsbPort port;
        // A bus number that no row expects, so that a refused parse which wrote to it would show.
        port.bus = 99;
        int result = usb_port_parse(row.text, &port);
        if (row.bus < 0) {
            EXPECT_EQ(result, USB_ERR);
            EXPECT_EQ(port.bus, 99) << "a refused text leaves the port as it was";
            continue;
        }
        ASSERT_EQ(result, USB_OK);
        EXPECT_EQ(port.bus, row.bus);
        // Stops the test on a wrong depth, since the loop below compares as many ports as the
        // table has.
        ASSERT_EQ(port.depth, static_cast<int>(row.ports.size()));
        for (size_t i = 0; i < row.ports.size(); ++i)
            EXPECT_EQ(port.ports[i], row.ports[i]);
        char text[USB_PORT_TEXT_SIZE];
        text[0] = '\0';
        ASSERT_NE(usb_port_format(text, text + sizeof text, port), nullptr);
        EXPECT_STREQ(text, row.text) << "formatting gives the text back";
    }
    // A null text is refused before the port is touched, which is null here as well.
    EXPECT_EQ(usb_port_parse(nullptr, nullptr), USB_ERR);
}

// Eight numbers of three digits, a dash and six dots make 31 characters, or 32 bytes with the
// terminator. One byte less must make the formatting return null, so the constant has nothing to
// spare.
TEST(UsbPortTest, TheLongestPortFitsItsBuffer)
{
    UsbPort port;
    ASSERT_EQ(usb_port_parse("255-255.255.255.255.255.255.255", &port), USB_OK);
    char text[USB_PORT_TEXT_SIZE];
    text[0] = '\0';
    EXPECT_NE(usb_port_format(text, text + sizeof text, port), nullptr);
    char shorter[USB_PORT_TEXT_SIZE - 1];
    shorter[0] = '\0';
    EXPECT_EQ(usb_port_format(shorter, shorter + sizeof shorter, port), nullptr);
}

TEST(UsbPortTest, EqualMeansSameBusAndSamePath)
{
    UsbPort a, b, c, d;
    ASSERT_EQ(usb_port_parse("1-1.2", &a), USB_OK);
    ASSERT_EQ(usb_port_parse("1-1.2", &b), USB_OK);
    ASSERT_EQ(usb_port_parse("2-1.2", &c), USB_OK);
    ASSERT_EQ(usb_port_parse("1-1", &d), USB_OK);
    EXPECT_TRUE(usb_port_equal(a, b));
    EXPECT_FALSE(usb_port_equal(a, c));
    // Same bus and same first port, different depth. It is asked both ways round because a
    // comparison over the ports of one side alone would take 1-1 for 1-1.2.
    EXPECT_FALSE(usb_port_equal(a, d));
    EXPECT_FALSE(usb_port_equal(d, a));
}

}  // namespace
