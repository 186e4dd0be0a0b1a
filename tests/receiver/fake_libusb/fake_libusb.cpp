/*
 * Answers libusb calls from one in-memory model, so a test decides what is on the bus and
 * afterwards reads what the calling code did. Apart from libusb_error_name, the entry points log
 * their name first, then check pointers against the lists and handles still held and record a
 * misuse instead of crashing. Enumeration makes device objects that carry an index into the model,
 * opening copies that index into a handle, and bulk transfers use up the script one step at a
 * time. The state is global and unlocked, and it carries over from test to test until reset is
 * called.
 */
#include "fake_libusb/fake_libusb.h"

#include <algorithm>
#include <cstring>

// The real library keeps these opaque; here they are the fake's own.
struct libusb_device {
    // Device data is looked up through this index on each call, so changing Model::devices while a
    // list is held changes what the old pointers answer, and the vector must not shrink below an
    // index in use.
    size_t index;  // into Model::devices
};
struct libusb_device_handle {
    size_t index;
};

namespace fake_usb {
namespace {

Model state;
// Successful inits not yet matched by an exit. It is a count and not a flag because inits may
// nest: two inits need two exits.
int liveInits = 0;
std::vector<libusb_device**> liveLists;
std::vector<libusb_device_handle*> liveHandles;

void note_misuse(const std::string& what) { state.misuse.push_back(what); }

// Removes the item and says whether it was there. It compares addresses without following them, so
// a second release of the same pointer yields false, and the caller then skips the delete.
template <typename T>
bool take(std::vector<T*>& live, T* item)
{
    auto found = std::find(live.begin(), live.end(), item);
    if (found == live.end())
        return false;
    live.erase(found);
    return true;
}

template <typename T>
bool holds(const std::vector<T*>& live, T* item)
{
    return std::find(live.begin(), live.end(), item) != live.end();
}

// A device pointer is only valid while the list it came from is held.
bool device_is_listed(libusb_device* device)
{
    // The argument is compared but not dereferenced, so callers can pass a stale pointer and must
    // have a true answer before they read its index.
    for (libusb_device** list : liveLists)
        for (libusb_device** entry = list; *entry; ++entry)
            if (*entry == device)
                return true;
    return false;
}

void free_list(libusb_device** list)
{
    for (libusb_device** entry = list; *entry; ++entry)
        delete *entry;
    delete[] list;
}

libusb_device** new_list()
{
    // Two devices give three slots, the last one null: device_is_listed, free_list and
    // libusb_get_device find the end by it. Each list gets device objects of its own, so the same
    // device has different pointers in two lists.
    size_t count = state.devices.size();
    libusb_device** list = new libusb_device*[count + 1];
    for (size_t i = 0; i < count; ++i)
        list[i] = new libusb_device{i};
    list[count] = nullptr;
    return list;
}

Step next_step(unsigned char endpoint)
{
    if (state.nextStep < state.script.size())
        return state.script[state.nextStep++];
    // An exhausted script leaves nextStep alone, so all later transfers get this default too. The
    // direction is the top bit of the endpoint: 0x81 times out, 0x01 succeeds.
    Step silent;
    silent.result = (endpoint & LIBUSB_ENDPOINT_IN) ? LIBUSB_ERROR_TIMEOUT : 0;
    return silent;
}

}  // namespace

Model& model() { return state; }

void reset()
{
    // The objects are deleted while the vectors still name them; clearing first would leak them.
    for (libusb_device_handle* handle : liveHandles)
        delete handle;
    for (libusb_device** list : liveLists)
        free_list(list);
    liveHandles.clear();
    liveLists.clear();
    liveInits = 0;
    // Assigning in place keeps references obtained from model() valid, though references to its
    // elements are not.
    state = Model();
}

std::string unreleased()
{
    std::string held;
    if (liveInits != 0)
        held += "library initialised " + std::to_string(liveInits) + " time(s); ";
    return held + unreleased_devices();
}

std::string unreleased_devices()
{
    std::string held;
    if (!liveLists.empty())
        held += std::to_string(liveLists.size()) + " device list(s); ";
    if (!liveHandles.empty())
        held += std::to_string(liveHandles.size()) + " handle(s); ";
    return held;
}

std::vector<Frame> out_frames()
{
    std::vector<Frame> frames;
    // Failed OUT transfers are included, since a transfer is recorded whatever its result.
    for (const Transfer& t : state.transfers)
        if (!(t.endpoint & LIBUSB_ENDPOINT_IN))
            frames.push_back(t.sent);
    return frames;
}

}  // namespace fake_usb

using namespace fake_usb;

int libusb_init(libusb_context** ctx)
{
    state.calls.push_back("libusb_init");
    ++state.counts.init;
    // Null selects libusb's default context, the one modelled here. The misuse is noted and the
    // call still goes on.
    if (ctx)
        note_misuse("libusb_init given a context to fill");
    // A failed init raises counts.init but not liveInits, so it owes no exit.
    if (state.initResult < 0)
        return state.initResult;
    ++state.counts.initOk;
    ++liveInits;
    return 0;
}

void libusb_exit(libusb_context* ctx)
{
    state.calls.push_back("libusb_exit");
    ++state.counts.exit;
    if (ctx)
        note_misuse("libusb_exit given a context");
    if (liveInits == 0) {
        // Returning here keeps the count from going negative and hiding a later init that is not
        // released.
        note_misuse("libusb_exit without libusb_init");
        return;
    }
    --liveInits;
}

ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list)
{
    state.calls.push_back("libusb_get_device_list");
    ++state.counts.listGet;
    if (ctx)
        note_misuse("libusb_get_device_list given a context");
    if (liveInits == 0)
        note_misuse("libusb_get_device_list before libusb_init");
    if (state.listResult < 0)
        return state.listResult;  // like libusb, *list is left alone
    ++state.counts.listGetOk;
    *list = new_list();
    liveLists.push_back(*list);
    return static_cast<ssize_t>(state.devices.size());
}

void libusb_free_device_list(libusb_device** list, int unref_devices)
{
    state.calls.push_back("libusb_free_device_list");
    ++state.counts.listFree;
    if (unref_devices != 1)
        note_misuse("libusb_free_device_list without unreferencing the devices");
    // Freeing null is counted in listFree but is not a misuse.
    if (!list)
        return;
    if (!take(liveLists, list)) {
        note_misuse("libusb_free_device_list of a list not held");
        return;
    }
    free_list(list);
}

int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc)
{
    state.calls.push_back("libusb_get_device_descriptor");
    if (!device_is_listed(dev)) {
        note_misuse("libusb_get_device_descriptor of a device not listed");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    const Device& device = state.devices[dev->index];
    if (device.descriptorResult < 0)
        return device.descriptorResult;
    // Fields the model does not describe read as zero.
    memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->idVendor = device.idVendor;
    desc->idProduct = device.idProduct;
    desc->bNumConfigurations = 1;
    return 0;
}

uint8_t libusb_get_bus_number(libusb_device* dev)
{
    state.calls.push_back("libusb_get_bus_number");
    if (!device_is_listed(dev)) {
        note_misuse("libusb_get_bus_number of a device not listed");
        return 0;
    }
    return state.devices[dev->index].bus;
}

uint8_t libusb_get_device_address(libusb_device* dev)
{
    state.calls.push_back("libusb_get_device_address");
    if (!device_is_listed(dev)) {
        note_misuse("libusb_get_device_address of a device not listed");
        return 0;
    }
    return state.devices[dev->index].address;
}

int libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len)
{
    state.calls.push_back("libusb_get_port_numbers");
    if (!device_is_listed(dev)) {
        note_misuse("libusb_get_port_numbers of a device not listed");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (port_numbers_len <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    const std::vector<uint8_t>& ports = state.devices[dev->index].ports;
    // A path that does not fit is refused whole: three ports with room for two copy nothing. An
    // empty path returns 0.
    if (ports.size() > static_cast<size_t>(port_numbers_len))
        return LIBUSB_ERROR_OVERFLOW;
    std::copy(ports.begin(), ports.end(), port_numbers);
    return static_cast<int>(ports.size());
}

libusb_device* libusb_get_device(libusb_device_handle* dev_handle)
{
    state.calls.push_back("libusb_get_device");
    if (!holds(liveHandles, dev_handle)) {
        note_misuse("libusb_get_device of a handle not open");
        return nullptr;
    }
    // The device of an open handle stays valid while the handle is open;
    // the fake hands out one of the listed entries.
    for (libusb_device** list : liveLists)
        for (libusb_device** entry = list; *entry; ++entry)
            if ((*entry)->index == dev_handle->index)
                return *entry;
    // The handle is still open here, but no held list has an entry with its index, so there is no
    // device object to return.
    note_misuse("libusb_get_device after its list was freed");
    return nullptr;
}

int libusb_open(libusb_device* dev, libusb_device_handle** dev_handle)
{
    state.calls.push_back("libusb_open");
    ++state.counts.open;
    if (!device_is_listed(dev)) {
        note_misuse("libusb_open of a device not listed");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    const Device& device = state.devices[dev->index];
    if (device.openResult < 0)
        return device.openResult;  // like libusb, the handle is left alone
    // The handle keeps its own index, so transfers and close still work after the device list is
    // freed.
    ++state.counts.openOk;
    *dev_handle = new libusb_device_handle{dev->index};
    liveHandles.push_back(*dev_handle);
    state.opened.push_back(dev->index);
    return 0;
}

void libusb_close(libusb_device_handle* dev_handle)
{
    state.calls.push_back("libusb_close");
    ++state.counts.close;
    if (!dev_handle)
        return;
    if (!take(liveHandles, dev_handle)) {
        note_misuse("libusb_close of a handle not open");
        return;
    }
    delete dev_handle;
}

int libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint,
                         unsigned char* data, int length, int* actual_length,
                         unsigned int timeout)
{
    state.calls.push_back("libusb_bulk_transfer");
    Transfer transfer;
    transfer.endpoint = endpoint;
    transfer.length = length;
    transfer.timeout = timeout;
    // The transfer still runs and uses up a script step, so the misuse does not shift the steps of
    // later transfers.
    if (!holds(liveHandles, dev_handle))
        note_misuse("libusb_bulk_transfer on a handle not open");
    // A negative length becomes 0; cast directly, it would turn into a huge size.
    size_t room = length > 0 ? static_cast<size_t>(length) : 0;
    Step step = next_step(endpoint);
    size_t moved = 0;
    if (endpoint & LIBUSB_ENDPOINT_IN) {
        // Scripted bytes are delivered even when the step's result is an error, so a partial read
        // with a timeout can be scripted. With room for 64, a step of 70 bytes delivers 64 and the
        // rest is dropped.
        moved = std::min(step.in.size(), room);
        if (moved)
            memcpy(data, step.in.data(), moved);
    } else {
        // The record holds at most 64 bytes and stays zero beyond a shorter length, while
        // transfer.length keeps the length asked for.
        memcpy(transfer.sent.data(), data, std::min(room, transfer.sent.size()));
        // An OUT transfer moves all its bytes or, on any nonzero result, none.
        moved = step.result == 0 ? room : 0;
    }
    if (actual_length)
        *actual_length = static_cast<int>(moved);
    transfer.result = step.result;
    state.transfers.push_back(transfer);
    return step.result;
}

const char* libusb_error_name(int errcode)
{
    switch (errcode) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    // Codes without a case, positive ones included, end up here.
    default: return "**UNKNOWN**";
    }
}
