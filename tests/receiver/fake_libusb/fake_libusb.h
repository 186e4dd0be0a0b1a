#pragma once
// A link-time stand-in for the part of libusb-1.0 that the receiver
// transport uses. A test executable that compiles fake_libusb.cpp and does
// not link the real library gets these definitions; a libusb call outside
// this set is then a link error, so the set is also a check on the
// transport. The model is scripted per test: the devices on the bus, the
// results of init and enumeration, and one step per bulk transfer. It
// records every transfer and counts what was acquired and released.
#include <libusb.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fake_usb {

using Frame = std::array<unsigned char, 64>;

struct Device {
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint8_t bus = 0;
    uint8_t address = 0;
    int descriptorResult = 0;  // negative: the descriptor cannot be read
    int openResult = 0;        // negative: libusb_open refuses with it
    std::vector<uint8_t> ports;  // port path from the root hub; empty: libusb cannot say
};

// One scripted bulk transfer. Once the script has run out, an OUT transfer
// takes its bytes and an IN transfer times out with nothing: a receiver
// that has nothing to say.
struct Step {
    int result = 0;                  // what libusb_bulk_transfer returns
    std::vector<unsigned char> in;   // bytes delivered by an IN transfer
};

// What one call of libusb_bulk_transfer was asked to do.
struct Transfer {
    unsigned char endpoint = 0;
    int length = 0;
    unsigned int timeout = 0;
    Frame sent{};   // OUT: the first 64 bytes handed over
    int result = 0;
};

struct Counters {
    int init = 0;      // libusb_init calls
    int initOk = 0;    // of them successful
    int exit = 0;
    int listGet = 0;   // libusb_get_device_list calls
    int listGetOk = 0;
    int listFree = 0;
    int open = 0;      // libusb_open calls
    int openOk = 0;
    int close = 0;
};

struct Model {
    int initResult = 0;
    int listResult = 0;  // negative: enumeration fails with it
    std::vector<Device> devices;
    std::vector<Step> script;
    size_t nextStep = 0;

    std::vector<Transfer> transfers;
    std::vector<std::string> calls;   // every libusb call, in order
    std::vector<std::string> misuse;  // calls the real library would not take
    std::vector<size_t> opened;       // index into devices of every handle opened
    Counters counts;
};

// The model of the running test.
Model& model();
// Forgets everything, releasing whatever a failed test left acquired.
void reset();
// Empty when every successful init, list and open has been released;
// otherwise says what is still held.
std::string unreleased();
// The same for the device lists and handles alone: what Close must release
// while the library itself stays initialised.
std::string unreleased_devices();
// The frames of the OUT transfers, in order.
std::vector<Frame> out_frames();

}  // namespace fake_usb
