#pragma once
// Shared by the receiver tests: the captured output of a piece of code, the
// replies that reached processData, and a fixture that starts every test
// from a closed transport and a fresh libusb model and, at its end, checks
// that everything acquired was released.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "fake_libusb/fake_libusb.h"

namespace receiver_test {

struct Output {
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs `body` with descriptors 1 and 2 sent to files of their own.
Output capture(const std::function<void()>& body);

// Every reply handed to processData, whole, in order.
std::vector<fake_usb::Frame>& handed_replies();
// Runs inside processData after the reply is recorded, as the real decoder
// runs inside the pass (it may lower usbCountdown, for instance).
void set_process_hook(std::function<void(unsigned char*)> hook);

// The host clock of the test. The harness lowers the build-date floor of
// the host clock to 0, so that tests may use small, readable host times;
// the tests of that floor raise it again.
void set_host_time(time_t now);
// The monotonic clock of the test, in milliseconds; it stands still unless
// a test moves it.
void set_monotonic_ms(int64_t now);

fake_usb::Device receiver(uint8_t bus, uint8_t address);
fake_usb::Device other_device(uint8_t bus, uint8_t address);
// An IN step delivering a whole frame whose first bytes are `head`.
fake_usb::Step reply_step(std::vector<unsigned char> head);
fake_usb::Step result_step(int result);

class ReceiverTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Closes usbDevice quietly and starts a fresh libusb model: for the
    // next row of a table.
    void restart();
    // Opens usbDevice on a single receiver, quietly, and forgets the calls.
    void open_receiver();
};

}  // namespace receiver_test
