/*
 * Surrounds the receiver code with things a test can control: both host clocks read variables held
 * here, descriptors 1 and 2 can be diverted to temporary files, and processData is defined here to
 * record frames rather than decode them. The fixture and processData share the recorded replies
 * and the hook, which SetUp clears before each test. SetUp starts with restart, which tables also
 * call between rows; restart renews tracing, the transport and the libusb model, so clocks, hook
 * and recorded replies carry over from row to row. TearDown shuts the device down before asking
 * the model what is still held.
 */
#include "receiver/harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "measurement/neglected.h"
#include "measurement/processData.h"
#include "platform/hostclock.h"
#include "platform/trace.h"
#include "receiver/usb_file.h"
#include "receiver/usb_loop.h"

namespace receiver_test {
namespace {

std::vector<fake_usb::Frame> replies;
std::function<void(unsigned char*)> processHook;
time_t hostTime = 0;

time_t test_clock() { return hostTime; }

int64_t monotonicMs = 0;
int64_t test_monotonic_clock() { return monotonicMs; }

// A temporary file standing in for descriptor `fd`; gives the old descriptor.
int redirect(int fd, FILE** file)
{
    *file = tmpfile();
    if (!*file)
        return -1;
    // The old descriptor is duplicated first because dup2 closes whatever fd referred to.
    int saved = dup(fd);
    dup2(fileno(*file), fd);
    return saved;
}

std::string restore(int fd, int saved, FILE* file)
{
    std::string text;
    if (saved >= 0) {
        dup2(saved, fd);
        close(saved);
    }
    if (!file)
        return text;
    // The file shares its offset with the diverted descriptor, which stands at the end of the
    // output.
    rewind(file);
    char chunk[512];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    fclose(file);
    return text;
}

}  // namespace

Output capture(const std::function<void()>& body)
{
    // Text buffered earlier would otherwise land in the files; the flush after the body keeps its
    // own text from leaking out once the descriptors are back.
    fflush(stdout);
    fflush(stderr);
    FILE* outFile = nullptr;
    FILE* errFile = nullptr;
    int savedOut = redirect(1, &outFile);
    int savedErr = redirect(2, &errFile);
    body();
    fflush(stdout);
    fflush(stderr);
    Output output;
    output.out = restore(1, savedOut, outFile);
    output.err = restore(2, savedErr, errFile);
    return output;
}

std::vector<fake_usb::Frame>& handed_replies() { return replies; }

void set_process_hook(std::function<void(unsigned char*)> hook) { processHook = std::move(hook); }

void set_host_time(time_t now)
{
    hostTime = now;
    hostclock_set_source(test_clock);
}

void set_monotonic_ms(int64_t now)
{
    monotonicMs = now;
    hostclock_set_monotonic_source(test_monotonic_clock);
}

fake_usb::Device receiver(uint8_t bus, uint8_t address)
{
    fake_usb::Device device;
    device.idVendor = VENDOR;
    device.idProduct = PRODUCT;
    device.bus = bus;
    device.address = address;
    return device;
}

fake_usb::Device other_device(uint8_t bus, uint8_t address)
{
    fake_usb::Device device = receiver(bus, address);
    device.idProduct = 0x0001;
    return device;
}

fake_usb::Step reply_step(std::vector<unsigned char> head)
{
    fake_usb::Step step;
    step.in.assign(USB_FRAME_SIZE, 0);
    // A long head is cut at the frame size and a short one is padded: {0, 9} gives 9 in byte 1 and
    // zeros from byte 2.
    for (size_t i = 0; i < head.size() && i < step.in.size(); ++i)
        step.in[i] = head[i];
    return step;
}

fake_usb::Step result_step(int result)
{
    fake_usb::Step step;
    step.result = result;
    return step;
}

void ReceiverTest::SetUp()
{
    restart();
    replies.clear();
    processHook = nullptr;
    // Comes before the host time below, which is counted from basetime.
    basetime = compute_basetime();
    usbCountdown = USB_COUNTDOWN_START;
    usb_clock_forget();
    neglected_reset();
    hostclock_set_floor(0);
    set_host_time(basetime + 1000);
    set_monotonic_ms(5000000);
}

void ReceiverTest::TearDown()
{
    trace_set(false);
    usbDevice.Shutdown();
    EXPECT_EQ(fake_usb::unreleased(), "") << "left acquired after the test";
    for (const std::string& what : fake_usb::model().misuse)
        ADD_FAILURE() << "libusb misuse: " << what;
    hostclock_set_source(nullptr);
    hostclock_set_monotonic_source(nullptr);
    hostclock_set_floor(-1);
    fake_usb::reset();
}

void ReceiverTest::restart()
{
    trace_set(false);
    usbDevice.Shutdown();
    // Reported before the reset, which would discard what the finished row did wrong.
    for (const std::string& what : fake_usb::model().misuse)
        ADD_FAILURE() << "libusb misuse: " << what;
    fake_usb::reset();
}

void ReceiverTest::open_receiver()
{
    fake_usb::model().devices = {receiver(1, 2)};
    Output output = capture([] { ASSERT_EQ(usbDevice.Open(), 0); });
    ASSERT_TRUE(usbDevice.IsOpen());
    // The counters are kept, so they still include this open.
    fake_usb::model().calls.clear();
}

}  // namespace receiver_test

// Stands in for the record decoder: keeps a copy of what it was handed.
int processData(unsigned char* reply)
{
    fake_usb::Frame copy;
    for (size_t i = 0; i < copy.size(); ++i)
        copy[i] = reply[i];
    receiver_test::replies.push_back(copy);
    if (receiver_test::processHook)
        receiver_test::processHook(reply);
    return 0;
}

void processData_set_reporter(ReportFn) {}
