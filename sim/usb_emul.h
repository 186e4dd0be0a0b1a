#pragma once
// The emulated USB side of the simulator: a umockdev testbed holding the
// receiver(s), and a handler that answers the usbdevfs ioctls that libusb
// makes on their device nodes, passing frames to and from the models.
#include "sim/receiver_model.h"
#include "sim/sim_options.h"
#include "sim/sim_trace.h"

enum : int {
    SIM_EMUL_OK = 0,
    SIM_EMUL_ERR = 1,  // testbed or device could not be set up
};

struct SimEmulator;

// Creates the testbed with the receivers the options ask for. The models
// are the caller's and must outlive the emulator; second may be null
// when there is no second receiver.
[[nodiscard]] int simEmulatorStart(const SimOptions& options, CReceiverModel* primary,
                                   CReceiverModel* second, CSimOutput* trace, CSimOutput* log,
                                   SimEmulator** out);
// The UMOCKDEV_DIR of the testbed.
const char* simEmulatorRoot(const SimEmulator* emulator);
// Writes the STATS line, releases every URB, device and the testbed
// (whose temporary tree is then gone). Accepts null.
void simEmulatorStop(SimEmulator* emulator);
