#include "sim/usb_emul.h"

#include "sim/sim_text.h"

#include <umockdev.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

static_assert(sizeof(struct usbdevfs_urb) == 56, "x86_64 layout of the URB");

namespace {

enum : uint8_t { EP_OUT = 0x01, EP_IN = 0x81 };
enum : int {
    SIM_BUS = 1,
    FIRST_ADDRESS = 2,
    MAX_URB_BUFFER = 16384,   // the receiver only ever moves 64 bytes
    DEVICE_TEXT_SIZE = 2048,  // one device description, with room to spare
};

// What libusb may rely on: one URB per transfer of any length.
const uint32_t kCapabilities = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;

// Device descriptor (18 bytes: USB 2.0, class 0, max packet 64, 0451:3211,
// release 1.00, no strings, one configuration), configuration descriptor
// (total 32 bytes, one interface, value 1, bus powered, 100 mA), interface
// 0 of vendor class with two endpoints, bulk OUT 0x01 and bulk IN 0x81 of
// 64 bytes each: 18 + 9 + 9 + 7 + 7 = 50 bytes.
const char kDescriptorsHex[] =
    "120100020000004051041132000100000001"
    "0902200001010080" "32"
    "0904000002ff000000"
    "07050102400000"
    "07058102400000";
static_assert(sizeof kDescriptorsHex - 1 == 2 * 50, "50 descriptor bytes");

const char kPortParent[] = "/devices/pci0000:00/0000:00:14.0/usb1/";
// libusb lists the devices of its udev scan last-found first, and the scan
// goes in sysfs path order: the primary receiver sits on the later port so
// that it stays first in the list, also after a replug.
const char kPrimaryPort[] = "1-2";
const char kSecondPort[] = "1-1";

}  // namespace

struct SimDevice {
    SimEmulator* owner = nullptr;
    int address = 0;
    bool bPrimary = false;
    CReceiverModel* model = nullptr;
    char syspath[128] = "";  // under /sys, as the testbed names it
    char devnode[64] = "";
    UMockdevIoctlBase* handler = nullptr;
    bool bUnplugged = false;  // gone from the bus: every ioctl fails ENODEV
    bool bRemoved = false;    // gone from the testbed's sysfs too
    // Calls answered between the unplug and the removal from sysfs wait
    // for the removal, so that a client that saw the unplug can never
    // find the old device again in an enumeration.
    struct Waiting {
        UMockdevIoctlClient* client;  // holds a reference
        glong result;
        gint errnum;
    };
    std::vector<Waiting> waiting;
};

struct SimUrb {
    UMockdevIoctlClient* client = nullptr;  // each pointer holds a reference
    UMockdevIoctlData* urb = nullptr;
    UMockdevIoctlData* buffer = nullptr;    // null for a zero-length transfer
    SimDevice* device = nullptr;
    uint8_t endpoint = 0;
    bool bDone = false;
    bool bStalled = false;                  // never completes, only discarded
    uint64_t doneOrder = 0;                 // reaped in completion order
};

struct SimEmulator {
    SimOptions options;
    CReceiverModel* primaryModel = nullptr;
    CReceiverModel* secondModel = nullptr;
    CSimOutput* trace = nullptr;
    CSimOutput* log = nullptr;
    UMockdevTestbed* testbed = nullptr;
    char* root = nullptr;

    std::mutex lock;  // everything below; handlers run on the testbed's thread
    std::vector<std::unique_ptr<SimDevice>> devices;
    std::list<SimUrb> urbs;
    uint64_t exchanges = 0;        // OUT frames taken by any receiver
    uint64_t primaryExchanges = 0;
    uint64_t outTransfers = 0;     // of the primary receiver, for the faults
    uint64_t inTransfers = 0;
    uint64_t doneCounter = 0;
    uint64_t droppedUrbs = 0;      // of clients that went away unreaped
    bool bUnplugDone = false;
    int nextAddress = FIRST_ADDRESS;
    guint replugSource = 0;
};

namespace {

// "001/002": the bus and address part of a usbfs node name.
char* appendBusDev(char* pos, const char* end, int address)
{
    pos = simAppendDecimal(pos, end, SIM_BUS, 3);
    return simAppendDecimal(simAppendChar(pos, end, '/'), end, address, 3);
}

void releaseUrb(SimUrb& u)
{
    if (u.buffer)
        g_object_unref(u.buffer);
    if (u.urb)
        g_object_unref(u.urb);
    if (u.client)
        g_object_unref(u.client);
    u = SimUrb{};
}

// Completes the client's ioctl, or holds the answer back while the
// device is half gone (see SimDevice::waiting).
void answer(SimDevice* dev, UMockdevIoctlClient* client, glong result, gint errnum)
{
    if (dev->bUnplugged && !dev->bRemoved) {
        g_object_ref(client);
        dev->waiting.push_back({client, result, errnum});
        return;
    }
    umockdev_ioctl_client_complete(client, result, errnum);
}

void writeInt(UMockdevIoctlData* data, size_t offset, int32_t value)
{
    memcpy(data->data + offset, &value, sizeof value);
}

int32_t readInt(const UMockdevIoctlData* data, size_t offset)
{
    int32_t v;
    memcpy(&v, data->data + offset, sizeof v);
    return v;
}

// Completes an URB as the kernel would: status and length in the
// caller's struct, ready to be reaped.
void finishUrb(SimEmulator* emu, SimUrb& u, int status, int actual)
{
    writeInt(u.urb, offsetof(struct usbdevfs_urb, status), status);
    writeInt(u.urb, offsetof(struct usbdevfs_urb, actual_length), actual);
    u.bDone = true;
    u.doneOrder = ++emu->doneCounter;
}

// URBs of a client whose descriptor is closed can never be reaped; they
// would otherwise confuse the next client (the vanish signal never comes).
void dropVanished(SimEmulator* emu)
{
    for (auto it = emu->urbs.begin(); it != emu->urbs.end();) {
        if (umockdev_ioctl_client_get_connected(it->client)) {
            ++it;
            continue;
        }
        emu->log->Printf("dropping an URB of a client that went away");
        releaseUrb(*it);
        it = emu->urbs.erase(it);
        emu->droppedUrbs++;
    }
}

const char* traceTag(const SimDevice* dev, bool out)
{
    if (dev->bPrimary)
        return out ? "OUT" : "IN";
    return out ? "OUT2" : "IN2";
}

gboolean removeInMain(gpointer data);

// The receiver leaves the bus now; its sysfs entry goes on the main thread.
void unplug(SimEmulator* emu, SimDevice* dev)
{
    dev->bUnplugged = true;
    emu->bUnplugDone = true;
    for (SimUrb& u : emu->urbs)
        if (u.device == dev && !u.bDone)
            finishUrb(emu, u, -ESHUTDOWN, 0);
    emu->trace->Line("UNPLUG");
    emu->log->Printf("receiver at bus %d, device %d unplugged", SIM_BUS, dev->address);
    g_idle_add(removeInMain, dev);
}

bool unplugDue(const SimEmulator* emu, const SimDevice* dev)
{
    return dev->bPrimary && !emu->bUnplugDone && emu->options.unplugAfter != 0 &&
           emu->primaryExchanges >= emu->options.unplugAfter;
}

// Completes an IN URB with the model's waiting reply, if there is one.
bool deliverReply(SimEmulator* emu, SimDevice* dev, SimUrb& u)
{
    uint8_t reply[SIM_FRAME_SIZE];
    if (!dev->model->TakeReply(reply))
        return false;
    int32_t length = readInt(u.urb, offsetof(struct usbdevfs_urb, buffer_length));
    int actual = length < SIM_FRAME_SIZE ? length : SIM_FRAME_SIZE;
    if (u.buffer)
        memcpy(u.buffer->data, reply, static_cast<size_t>(actual));
    emu->trace->Frame(traceTag(dev, false), reply);
    finishUrb(emu, u, 0, actual);
    if (unplugDue(emu, dev))
        unplug(emu, dev);
    return true;
}

// An IN submitted before its command (a client with transfers in flight
// on both endpoints) gets the reply as soon as the command comes.
void serveWaitingIn(SimEmulator* emu, SimDevice* dev)
{
    for (SimUrb& u : emu->urbs)
        if (u.device == dev && u.endpoint == EP_IN && !u.bDone && !u.bStalled)
            if (deliverReply(emu, dev, u))
                return;
}

void submitOut(SimEmulator* emu, SimDevice* dev, SimUrb& u, int length)
{
    uint64_t n = dev->bPrimary ? ++emu->outTransfers : 0;
    if (dev->bPrimary && simFaultHits(emu->options.stallOut, n)) {
        emu->trace->Line("STALL OUT");
        u.bStalled = true;
        return;  // never completes: libusb times out and discards it
    }
    if (dev->bPrimary && simFaultHits(emu->options.pipeOut, n)) {
        emu->trace->Line("PIPE OUT");
        finishUrb(emu, u, -EPIPE, 0);
        return;
    }
    uint8_t frame[SIM_FRAME_SIZE] = {};
    if (u.buffer)
        memcpy(frame, u.buffer->data, length < SIM_FRAME_SIZE ? length : SIM_FRAME_SIZE);
    emu->trace->Frame(traceTag(dev, true), frame);
    dev->model->Command(frame, time(nullptr));
    emu->exchanges++;
    if (dev->bPrimary)
        emu->primaryExchanges++;
    finishUrb(emu, u, 0, length);
    serveWaitingIn(emu, dev);
}

void submitIn(SimEmulator* emu, SimDevice* dev, SimUrb& u)
{
    uint64_t n = dev->bPrimary ? ++emu->inTransfers : 0;
    uint8_t reply[SIM_FRAME_SIZE];
    if (dev->bPrimary && simFaultHits(emu->options.stallIn, n)) {
        (void)dev->model->TakeReply(reply);  // the answer is lost
        emu->trace->Line("STALL IN");
        u.bStalled = true;
        return;
    }
    if (dev->bPrimary && simFaultHits(emu->options.pipeIn, n)) {
        (void)dev->model->TakeReply(reply);
        emu->trace->Line("PIPE IN");
        finishUrb(emu, u, -EPIPE, 0);
        return;
    }
    // With nothing to say the receiver does not answer: the IN waits for
    // the next command, or until libusb gives up on it.
    (void)deliverReply(emu, dev, u);
}

// SUBMITURB: the argument points to the caller's struct usbdevfs_urb,
// whose buffer pointer is resolved to the transfer's bytes.
// Reads the caller's URB and resolves its buffer into u; 0 or the errno
// to fail the submission with.
int resolveUrb(SimEmulator* emu, UMockdevIoctlClient* client, SimUrb* u)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData* urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(struct usbdevfs_urb), nullptr);
    if (!urb)
        return EFAULT;
    uint8_t type = urb->data[offsetof(struct usbdevfs_urb, type)];
    uint8_t endpoint = urb->data[offsetof(struct usbdevfs_urb, endpoint)];
    int32_t length = readInt(urb, offsetof(struct usbdevfs_urb, buffer_length));
    if (type != USBDEVFS_URB_TYPE_BULK || (endpoint != EP_OUT && endpoint != EP_IN) ||
        length < 0 || length > MAX_URB_BUFFER) {
        emu->log->Printf("rejected URB: type %u endpoint 0x%02x length %d", type, endpoint,
                         static_cast<int>(length));
        g_object_unref(urb);
        return EINVAL;
    }
    UMockdevIoctlData* buffer = nullptr;
    if (length > 0) {
        buffer = umockdev_ioctl_data_resolve(urb, offsetof(struct usbdevfs_urb, buffer),
                                             static_cast<gsize>(length), nullptr);
        if (!buffer) {
            g_object_unref(urb);
            return EFAULT;
        }
    }
    u->client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
    u->urb = urb;
    u->buffer = buffer;
    u->endpoint = endpoint;
    return 0;
}

void handleSubmit(SimEmulator* emu, SimDevice* dev, UMockdevIoctlClient* client)
{
    // The exchange that reached the count still gets its answer.
    if (unplugDue(emu, dev) && !dev->model->HasReply())
        unplug(emu, dev);
    if (dev->bUnplugged) {
        answer(dev, client, -1, ENODEV);
        return;
    }
    SimUrb u;
    int err = resolveUrb(emu, client, &u);
    if (err) {
        answer(dev, client, -1, err);
        return;
    }
    u.device = dev;
    emu->urbs.push_back(u);
    SimUrb& held = emu->urbs.back();
    if (held.endpoint == EP_OUT)
        submitOut(emu, dev, held, readInt(held.urb, offsetof(struct usbdevfs_urb, buffer_length)));
    else
        submitIn(emu, dev, held);
    answer(dev, client, 0, 0);
}

// REAPURB / REAPURBNDELAY: hands back the caller's oldest completed URB by
// writing its address through the argument. Nothing ready: EAGAIN (the
// blocking form too; libusb only uses the other), or ENODEV once unplugged.
void handleReap(SimEmulator* emu, SimDevice* dev, UMockdevIoctlClient* client)
{
    auto ready = emu->urbs.end();
    for (auto it = emu->urbs.begin(); it != emu->urbs.end(); ++it)
        if (it->client == client && it->bDone &&
            (ready == emu->urbs.end() || it->doneOrder < ready->doneOrder))
            ready = it;
    if (ready == emu->urbs.end()) {
        answer(dev, client, -1, dev->bUnplugged ? ENODEV : EAGAIN);
        return;
    }
    // The argument points to the caller's URB pointer variable.
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    if (!slot || !umockdev_ioctl_data_set_ptr(slot, 0, ready->urb)) {
        if (slot)
            g_object_unref(slot);
        answer(dev, client, -1, EFAULT);
        return;
    }
    g_object_unref(slot);
    answer(dev, client, 0, 0);
    releaseUrb(*ready);
    emu->urbs.erase(ready);
}

// DISCARDURB: the argument is the URB's address in the caller. A pending
// URB completes with -ENOENT and is reaped as usual; one already done (or
// unknown) gives EINVAL, as the kernel does.
void handleDiscard(SimEmulator* emu, SimDevice* dev, UMockdevIoctlClient* client)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    uint64_t address = 0;
    if (arg->data_len >= static_cast<gint>(sizeof address))
        memcpy(&address, arg->data, sizeof address);
    for (SimUrb& u : emu->urbs) {
        if (u.client != client || u.urb->client_addr != address)
            continue;
        if (u.bDone)
            break;
        finishUrb(emu, u, -ENOENT, 0);
        answer(dev, client, 0, 0);
        return;
    }
    answer(dev, client, -1, dev->bUnplugged ? ENODEV : EINVAL);
}

void handleCapabilities(SimDevice* dev, UMockdevIoctlClient* client)
{
    if (dev->bUnplugged) {
        answer(dev, client, -1, ENODEV);
        return;
    }
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof kCapabilities, nullptr);
    if (!caps) {
        answer(dev, client, -1, EFAULT);
        return;
    }
    memcpy(caps->data, &kCapabilities, sizeof kCapabilities);
    g_object_unref(caps);
    answer(dev, client, 0, 0);
}

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    SimDevice* dev = static_cast<SimDevice*>(data);
    SimEmulator* emu = dev->owner;
    std::lock_guard<std::mutex> guard(emu->lock);
    dropVanished(emu);
    gulong request = umockdev_ioctl_client_get_request(client);
    switch (request) {
    case USBDEVFS_SUBMITURB:
        handleSubmit(emu, dev, client);
        break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        handleReap(emu, dev, client);
        break;
    case USBDEVFS_DISCARDURB:
        handleDiscard(emu, dev, client);
        break;
    case USBDEVFS_GET_CAPABILITIES:
        handleCapabilities(dev, client);
        break;
    default:
        emu->log->Printf("unhandled ioctl 0x%08lx on %s", static_cast<unsigned long>(request),
                         dev->devnode);
        answer(dev, client, -1, dev->bUnplugged ? ENODEV : ENOTTY);
        break;
    }
    return TRUE;
}

void onClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer data)
{
    SimDevice* dev = static_cast<SimDevice*>(data);
    dev->owner->log->Printf("%s opened", dev->devnode);
}

// The .umockdev text of one receiver at bus 1, the given port and address.
char* deviceText(char* pos, const char* end, const char* port, int address)
{
    int minor = (SIM_BUS - 1) * 128 + address - 1;
    pos = simAppend(simAppend(simAppend(pos, end, "P: "), end, kPortParent), end, port);
    pos = appendBusDev(simAppend(pos, end, "\nN: bus/usb/"), end, address);
    pos = appendBusDev(simAppend(pos, end, "\nE: DEVNAME=/dev/bus/usb/"), end, address);
    pos = simAppend(pos, end,
                    "\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: PRODUCT=451/3211/100\n"
                    "E: TYPE=0/0/0\nE: BUSNUM=001\nE: DEVNUM=");
    pos = simAppendDecimal(pos, end, address, 3);
    pos = simAppend(pos, end, "\nE: MAJOR=189\nE: MINOR=");
    pos = simAppendDecimal(pos, end, minor);
    pos = simAppend(pos, end,
                    "\nE: SUBSYSTEM=usb\n"
                    "A: bConfigurationValue=1\\n\nA: bDeviceClass=00\\n\n"
                    "A: bMaxPacketSize0=64\\n\nA: bNumConfigurations=1\\n\n"
                    "A: bNumInterfaces= 1\\n\nA: busnum=1\\n\nA: devnum=");
    pos = simAppendDecimal(pos, end, address);
    pos = simAppend(pos, end, "\\n\nA: dev=189:");
    pos = simAppendDecimal(pos, end, minor);
    pos = simAppend(simAppend(pos, end, "\\n\nA: devpath="), end, port + 2);
    pos = simAppend(pos, end, "\\n\n");
    pos = simAppend(pos, end,
                    "A: idVendor=0451\\n\nA: idProduct=3211\\n\nA: speed=12\\n\n"
                    "H: descriptors=");
    return simAppend(simAppend(pos, end, kDescriptorsHex), end, "\n");
}

void freeDevice(SimDevice* dev)
{
    for (const SimDevice::Waiting& w : dev->waiting)
        g_object_unref(w.client);
    dev->waiting.clear();
    if (dev->handler)
        g_object_unref(dev->handler);
    dev->handler = nullptr;
}

// Adds one receiver to the testbed and attaches the ioctl handler to its
// node. Runs on the main thread only.
SimDevice* addDevice(SimEmulator* emu, const char* port, bool primary, CReceiverModel* model)
{
    auto dev = std::make_unique<SimDevice>();
    dev->owner = emu;
    dev->address = emu->nextAddress++;
    dev->bPrimary = primary;
    dev->model = model;
    char text[DEVICE_TEXT_SIZE];
    if (!deviceText(text, text + sizeof text, port, dev->address))
        return nullptr;
    const char* syspathEnd = dev->syspath + sizeof dev->syspath;
    const char* devnodeEnd = dev->devnode + sizeof dev->devnode;
    if (!simAppend(simAppend(simAppend(dev->syspath, syspathEnd, "/sys"), syspathEnd, kPortParent),
                 syspathEnd, port) ||
        !appendBusDev(simAppend(dev->devnode, devnodeEnd, "/dev/bus/usb/"), devnodeEnd,
                      dev->address))
        return nullptr;
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(emu->testbed, text, &error)) {
        emu->log->Printf("cannot add %s: %s", dev->syspath, error ? error->message : "?");
        g_clear_error(&error);
        return nullptr;
    }
    dev->handler = umockdev_ioctl_base_new();
    g_signal_connect(dev->handler, "handle-ioctl", G_CALLBACK(onIoctl), dev.get());
    g_signal_connect(dev->handler, "client-connected", G_CALLBACK(onClientConnected), dev.get());
    if (!umockdev_testbed_attach_ioctl(emu->testbed, dev->devnode, dev->handler, &error)) {
        emu->log->Printf("cannot attach to %s: %s", dev->devnode, error ? error->message : "?");
        g_clear_error(&error);
        freeDevice(dev.get());
        return nullptr;
    }
    char line[32];
    const char* lineEnd = line + sizeof line;
    char* pos = simAppendDecimal(simAppend(line, lineEnd, "PLUG "), lineEnd, SIM_BUS);
    pos = simAppendDecimal(simAppendChar(pos, lineEnd, ' '), lineEnd, dev->address);
    if (pos)
        emu->trace->Line(line);
    emu->log->Printf("receiver at bus %d, device %d (%s)", SIM_BUS, dev->address, dev->syspath);
    SimDevice* raw = dev.get();
    std::lock_guard<std::mutex> guard(emu->lock);
    emu->devices.push_back(std::move(dev));
    return raw;
}

gboolean replugInMain(gpointer data)
{
    SimEmulator* emu = static_cast<SimEmulator*>(data);
    emu->replugSource = 0;
    if (!addDevice(emu, kPrimaryPort, true, emu->primaryModel))
        emu->log->Printf("replug failed");
    return G_SOURCE_REMOVE;
}

gboolean removeInMain(gpointer data)
{
    SimDevice* dev = static_cast<SimDevice*>(data);
    SimEmulator* emu = dev->owner;
    umockdev_testbed_remove_device(emu->testbed, dev->syspath);
    std::vector<SimDevice::Waiting> released;
    {
        std::lock_guard<std::mutex> guard(emu->lock);
        dev->bRemoved = true;
        released.swap(dev->waiting);
    }
    for (const SimDevice::Waiting& w : released) {
        umockdev_ioctl_client_complete(w.client, w.result, w.errnum);
        g_object_unref(w.client);
    }
    int64_t delay = emu->options.replugDelayMs;
    if (delay >= 0)
        emu->replugSource = g_timeout_add(static_cast<guint>(delay), replugInMain, emu);
    return G_SOURCE_REMOVE;
}

}  // namespace

int simEmulatorStart(const SimOptions& options, CReceiverModel* primary, CReceiverModel* second,
                     CSimOutput* trace, CSimOutput* log, SimEmulator** out)
{
    auto emu = new SimEmulator;
    emu->options = options;
    emu->primaryModel = primary;
    emu->secondModel = second;
    emu->trace = trace;
    emu->log = log;
    emu->testbed = umockdev_testbed_new();
    emu->root = umockdev_testbed_get_root_dir(emu->testbed);
    log->Printf("testbed at %s", emu->root);
    bool ok = true;
    if (!options.bNoReceiver) {
        ok = addDevice(emu, kPrimaryPort, true, primary) != nullptr;
        if (ok && options.bSecondReceiver && second)
            ok = addDevice(emu, kSecondPort, false, second) != nullptr;
    }
    *out = emu;
    return ok ? SIM_EMUL_OK : SIM_EMUL_ERR;
}

const char* simEmulatorRoot(const SimEmulator* emu)
{
    return emu->root;
}

void simEmulatorStop(SimEmulator* emu)
{
    if (!emu)
        return;
    if (emu->replugSource)
        g_source_remove(emu->replugSource);
    {
        std::lock_guard<std::mutex> guard(emu->lock);
        dropVanished(emu);
        char line[96];
        const char* end = line + sizeof line;
        char* pos = simAppendDecimal(simAppend(line, end, "STATS exchanges="), end,
                                     static_cast<int64_t>(emu->exchanges));
        pos = simAppendDecimal(simAppend(pos, end, " outstanding="), end,
                               static_cast<int64_t>(emu->urbs.size() + emu->droppedUrbs));
        if (pos)
            emu->trace->Line(line);
        for (SimUrb& u : emu->urbs)
            releaseUrb(u);
        emu->urbs.clear();
    }
    for (auto& dev : emu->devices)
        if (!dev->bRemoved)
            (void)umockdev_testbed_detach_ioctl(emu->testbed, dev->devnode, nullptr);
    g_object_unref(emu->testbed);
    for (auto& dev : emu->devices)
        freeDevice(dev.get());
    g_free(emu->root);
    delete emu;
}
