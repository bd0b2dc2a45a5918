// The libusb functions the library calls, over the instrument models (see standin.h).
// One process-wide table guarded by one mutex; a read that has to wait sleeps on a
// condition variable that attach/detach wake, so a device unplugged by another thread
// ends a pending read at once.
#define KAVRI_BUILDING_STANDIN
#include "standin.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>
#include <set>
#include <vector>

namespace kavri::sim {
namespace {

// One attachment of an instrument. Outlives its place on the bus while devices refer to it.
struct Attachment {
    std::shared_ptr<Instrument> model;
    bool attached = true;
    int pending_reads = 0;  // IN transfers waiting in read_reply (State::mutex)
};

}  // namespace
}  // namespace kavri::sim

struct libusb_context {
    int unused = 0;
};

struct libusb_device {
    std::shared_ptr<kavri::sim::Attachment> attachment;
    libusb_context* context = nullptr;  // the one it was listed in (nullptr: the default)
    int references = 1;
};

struct libusb_device_handle {
    libusb_device* device = nullptr;
    bool claimed = false;
};

namespace kavri::sim {
namespace {

struct State {
    std::mutex mutex;
    std::condition_variable changed;  // attach, detach
    std::vector<std::shared_ptr<Attachment>> bus;  // attach order
    std::set<libusb_context*> contexts;
    std::set<libusb_device_handle*> handles;
    int default_users = 0;
    libusb_log_cb log = nullptr;  // global log callback
    bool warnings = false;        // LIBUSB_DEBUG >= 2 at the last libusb_init
    StandinCounters counters;
    std::atomic<bool> fail_init{false};
    std::atomic<bool> fail_device_list{false};
};

State& state() {
    static State* s = new State;  // never destroyed: instruments may be detached at exit
    return *s;
}

bool present(const Attachment& a) { return a.attached && !a.model->faults().unplugged; }

// A warning as libusb prints it, to the log callback if one is set, else to stderr.
void warn_locked(State& s, libusb_context* context, const char* function, const char* text) {
    if (!s.warnings) return;
    const std::string line = std::string("libusb: warning [") + function + "] " + text + "\n";
    if (s.log)
        s.log(context, LIBUSB_LOG_LEVEL_WARNING, line.c_str());
    else
        std::fputs(line.c_str(), stderr);
}

// The libusb error for a transfer result the model reports as -errno.
int libusb_error_of(int negative_errno) {
    switch (negative_errno) {
    case 0: return LIBUSB_SUCCESS;
    case -ENODEV: return LIBUSB_ERROR_NO_DEVICE;
    case -EPIPE: return LIBUSB_ERROR_PIPE;
    case -EOVERFLOW: return LIBUSB_ERROR_OVERFLOW;
    default: return LIBUSB_ERROR_IO;
    }
}

void unref_locked(State& s, libusb_device* device) {
    if (--device->references == 0) {
        delete device;
        --s.counters.devices_alive;
    }
}

// The handle's device, or nullptr (counted) when the handle is not open. Mutex held.
libusb_device* device_of_locked(State& s, libusb_device_handle* handle) {
    if (handle == nullptr || s.handles.count(handle) == 0) {
        ++s.counters.invalid_handle_uses;
        return nullptr;
    }
    return handle->device;
}

void log_in(Instrument& model, std::uint8_t endpoint, int requested, Clock::time_point submitted,
            Bytes delivered, int result) {
    Transfer t;
    t.submitted = submitted;
    t.completed = Clock::now();
    t.endpoint = endpoint;
    t.requested = requested;
    t.data = std::move(delivered);
    t.result = result;
    model.log_in(t);
}

// An IN transfer: waits for the model's reply on the endpoint. Mutex held (released
// while waiting).
int read_reply(State& s, std::unique_lock<std::mutex>& lock, Attachment& a, std::uint8_t endpoint,
               unsigned char* data, int length, int* transferred, unsigned timeout_ms) {
    Instrument& model = *a.model;
    ++a.pending_reads;
    struct Answered {
        Attachment& a;
        ~Answered() { --a.pending_reads; }  // on every return, the mutex held again
    } answered{a};
    const Clock::time_point submitted = Clock::now();
    const bool bounded = timeout_ms != 0;
    const Clock::time_point deadline = submitted + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const int error = a.attached ? model.transfer_error() : -ENODEV;
        if (error != 0) {
            log_in(model, endpoint, length, submitted, {}, error);
            return libusb_error_of(error);
        }
        const Clock::time_point now = Clock::now();
        const std::optional<Clock::time_point> ready = model.reply_ready(endpoint);
        if (ready && *ready <= now) {
            Bytes reply = model.take_reply(endpoint).value_or(Reply{}).data;
            const bool overflow = reply.size() > static_cast<std::size_t>(length);
            if (overflow) reply.resize(static_cast<std::size_t>(length));
            if (!reply.empty()) std::memcpy(data, reply.data(), reply.size());
            if (transferred) *transferred = static_cast<int>(reply.size());
            log_in(model, endpoint, length, submitted, std::move(reply), overflow ? -EOVERFLOW : 0);
            return overflow ? LIBUSB_ERROR_OVERFLOW : LIBUSB_SUCCESS;
        }
        if (bounded && now >= deadline) {
            log_in(model, endpoint, length, submitted, {}, -ENOENT);  // cancelled by libusb
            return LIBUSB_ERROR_TIMEOUT;
        }
        if (ready && (!bounded || *ready < deadline))
            s.changed.wait_until(lock, *ready);
        else if (bounded)
            s.changed.wait_until(lock, deadline);
        else
            s.changed.wait(lock);
    }
}

}  // namespace

StandinCounters standin_counters() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.counters;
}

void standin_fail_init(bool fail) { state().fail_init = fail; }
void standin_fail_device_list(bool fail) { state().fail_device_list = fail; }

void standin_attach(std::shared_ptr<Instrument> instrument) {
    State& s = state();
    auto a = std::make_shared<Attachment>();
    a->model = std::move(instrument);
    std::lock_guard lock(s.mutex);
    s.bus.push_back(std::move(a));
    s.changed.notify_all();
}

namespace {

template <typename Which>
void detach_where(Which which) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (auto it = s.bus.begin(); it != s.bus.end();) {
        if (which(*(*it)->model)) {
            (*it)->attached = false;
            Faults f = (*it)->model->faults();
            f.unplugged = true;
            (*it)->model->set_faults(f);
            it = s.bus.erase(it);
        } else {
            ++it;
        }
    }
    s.changed.notify_all();
}

}  // namespace

void standin_detach(Instrument& instrument) {
    detach_where([&](const Instrument& m) { return &m == &instrument; });
}

void standin_detach_all() {
    detach_where([](const Instrument&) { return true; });
}

int standin_pending_reads(const Instrument& instrument) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    int pending = 0;
    for (const auto& a : s.bus)
        if (a->model.get() == &instrument) pending += a->pending_reads;
    return pending;
}

}  // namespace kavri::sim

using kavri::sim::state;
using kavri::sim::State;

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** context) {
    State& s = state();
    if (s.fail_init) return LIBUSB_ERROR_OTHER;
    std::lock_guard lock(s.mutex);
    const char* debug = std::getenv("LIBUSB_DEBUG");  // as libusb: read at every init
    s.warnings = debug != nullptr && std::atoi(debug) >= LIBUSB_LOG_LEVEL_WARNING;
    if (context == nullptr) {
        ++s.default_users;
    } else {
        *context = new libusb_context;
        s.contexts.insert(*context);
    }
    ++s.counters.contexts_created;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context* context) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (context == nullptr ? s.default_users == 0 : s.contexts.count(context) == 0) return;
    const bool left_open = std::any_of(s.handles.begin(), s.handles.end(), [&](auto* h) {
        return h->device->context == context;
    });
    if (left_open) warn_locked(s, context, "libusb_exit", "application left some devices open");
    if (context == nullptr) {
        --s.default_users;
    } else {
        s.contexts.erase(context);
        delete context;
    }
    ++s.counters.contexts_exited;
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* context, libusb_device*** list) {
    State& s = state();
    if (list == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    if (s.fail_device_list) return LIBUSB_ERROR_NO_MEM;
    std::lock_guard lock(s.mutex);
    if (context == nullptr ? s.default_users == 0 : s.contexts.count(context) == 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::vector<libusb_device*> devices;
    for (const auto& a : s.bus)
        if (kavri::sim::present(*a)) devices.push_back(new libusb_device{a, context});
    auto** out = new libusb_device*[devices.size() + 1];
    std::copy(devices.begin(), devices.end(), out);
    out[devices.size()] = nullptr;
    *list = out;
    s.counters.devices_alive += static_cast<int>(devices.size());
    ++s.counters.device_lists_got;
    return static_cast<ssize_t>(devices.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (list == nullptr) return;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (unref_devices)
        for (libusb_device** d = list; *d != nullptr; ++d) kavri::sim::unref_locked(s, *d);
    delete[] list;
    ++s.counters.device_lists_freed;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* device,
                                             struct libusb_device_descriptor* descriptor) {
    if (device == nullptr || descriptor == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    const kavri::sim::Instrument& model = *device->attachment->model;
    *descriptor = libusb_device_descriptor{};
    descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
    descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
    descriptor->bcdUSB = 0x0200;
    descriptor->bMaxPacketSize0 = 64;
    descriptor->idVendor = model.vendor_id();
    descriptor->idProduct = model.product_id();
    descriptor->bcdDevice = 0x0100;
    descriptor->iManufacturer = 1;
    descriptor->iProduct = 2;
    descriptor->iSerialNumber = 3;
    descriptor->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

// Every simulated instrument sits on bus 1, at the address (and root port) of its place
// on the bus counted from 1: stable while it stays attached, as a real bus's are.
static int place_on_bus(const libusb_device* device) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (std::size_t i = 0; i < s.bus.size(); ++i)
        if (s.bus[i] == device->attachment) return static_cast<int>(i) + 1;
    return 0;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* device) { return device == nullptr ? 0 : 1; }

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* device) {
    return device == nullptr ? 0 : static_cast<uint8_t>(place_on_bus(device));
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* device, uint8_t* port_numbers, int port_numbers_len) {
    if (device == nullptr || port_numbers == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    if (port_numbers_len < 1) return LIBUSB_ERROR_OVERFLOW;
    port_numbers[0] = static_cast<uint8_t>(place_on_bus(device));
    return 1;
}

int LIBUSB_CALL libusb_open(libusb_device* device, libusb_device_handle** handle) {
    if (device == nullptr || handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    State& s = state();
    std::lock_guard lock(s.mutex);
    const kavri::sim::Attachment& a = *device->attachment;
    if (!kavri::sim::present(a)) return LIBUSB_ERROR_NO_DEVICE;
    if (a.model->faults().refuse_open) return LIBUSB_ERROR_ACCESS;
    ++device->references;
    *handle = new libusb_device_handle{device};
    s.handles.insert(*handle);
    ++s.counters.handles_opened;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
    if (handle == nullptr) return;  // as libusb: closing nothing does nothing
    State& s = state();
    std::lock_guard lock(s.mutex);
    libusb_device* device = kavri::sim::device_of_locked(s, handle);
    if (device == nullptr) return;
    s.handles.erase(handle);
    delete handle;
    kavri::sim::unref_locked(s, device);
    ++s.counters.handles_closed;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* handle) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return kavri::sim::device_of_locked(s, handle);
}

void LIBUSB_CALL libusb_set_log_cb(libusb_context*, libusb_log_cb callback, int mode) {
    // Only the global callback: the stand-in's one warning goes there.
    if (!(mode & LIBUSB_LOG_CB_GLOBAL)) return;
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.log = callback;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* handle, int interface_number) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    libusb_device* device = kavri::sim::device_of_locked(s, handle);
    if (device == nullptr || interface_number != 0) return LIBUSB_ERROR_INVALID_PARAM;
#ifdef _WIN32
    return LIBUSB_ERROR_NOT_SUPPORTED;
#else
    return kavri::sim::present(*device->attachment) ? 0 : LIBUSB_ERROR_NO_DEVICE;
#endif
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    libusb_device* device = kavri::sim::device_of_locked(s, handle);
    if (device == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
    const kavri::sim::Attachment& a = *device->attachment;
    if (!kavri::sim::present(a)) return LIBUSB_ERROR_NO_DEVICE;
    if (a.model->faults().interface_busy) return LIBUSB_ERROR_BUSY;
    if (!handle->claimed) ++s.counters.interfaces_claimed;
    handle->claimed = true;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint,
                                     unsigned char* data, int length, int* transferred,
                                     unsigned int timeout) {
    if (transferred) *transferred = 0;
    State& s = state();
    std::unique_lock lock(s.mutex);
    libusb_device* device = kavri::sim::device_of_locked(s, handle);
    if (device == nullptr || length < 0 || (data == nullptr && length > 0))
        return LIBUSB_ERROR_INVALID_PARAM;
    kavri::sim::Attachment& a = *device->attachment;
    if (!kavri::sim::present(a)) return LIBUSB_ERROR_NO_DEVICE;  // refused at submission
    if (endpoint & LIBUSB_ENDPOINT_IN)
        return kavri::sim::read_reply(s, lock, a, endpoint, data, length, transferred, timeout);

    const auto frame = std::span<const std::uint8_t>(data, static_cast<std::size_t>(length));
    const int result = a.model->receive(frame, kavri::sim::Clock::now());
    s.changed.notify_all();  // the frame may have queued a reply another thread waits for
    if (result == 0 && transferred) *transferred = length;
    return kavri::sim::libusb_error_of(result);
}

const char* LIBUSB_CALL libusb_error_name(int error) {
    switch (error) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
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
    default: return "**UNKNOWN**";
    }
}

const char* LIBUSB_CALL libusb_strerror(int error) {
    switch (error) {
    case LIBUSB_SUCCESS: return "Success";
    case LIBUSB_ERROR_IO: return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
    case LIBUSB_ERROR_BUSY: return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW: return "Overflow";
    case LIBUSB_ERROR_PIPE: return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported or unimplemented on this platform";
    default: return "Other error";
    }
}

}  // extern "C"
