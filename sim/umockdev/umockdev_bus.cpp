// usbfs emulation for the instrument models. libusb talks to each device through ioctls
// on its /dev/bus/usb node; umockdev hands every one of them to handle_ioctl() on its
// worker thread. Rules that keep this sound:
//  - a handler never blocks: a reply that is not ready yet is delivered later from a
//    GSource on the worker thread's context;
//  - `State::mutex` guards the device table and every URB list, shared with the thread
//    that attaches and detaches; nothing here calls libusb;
//  - every umockdev_ioctl_data_resolve() result is unreferenced, every ioctl completed.
#include "umockdev_bus.h"

#include <umockdev.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace kavri::sim {

namespace {

constexpr unsigned kCapabilities = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
constexpr int kDevicesPerBus = 120;
constexpr int kMaxDevices = 20000;  // per process; names and addresses are never reused
constexpr int kSetupPacketSize = 8;

// Device descriptor followed by the configuration: interface 0 with bulk 0x01 OUT,
// 0x81 IN and 0x82 IN, 512-byte packets. Vendor and product id at bytes 8..11.
Bytes descriptors(std::uint16_t vendor, std::uint16_t product) {
    return {
        18, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 64,                          // device, USB 2.0
        std::uint8_t(vendor), std::uint8_t(vendor >> 8),                     // idVendor
        std::uint8_t(product), std::uint8_t(product >> 8),                   // idProduct
        0x00, 0x01, 1, 2, 3, 1,                                              // bcdDevice, strings, 1 config
        9, 0x02, 39, 0, 1, 1, 0, 0x80, 50,                                   // configuration 1
        9, 0x04, 0, 0, 3, 0xFF, 0, 0, 0,                                     // interface 0, vendor class
        7, 0x05, 0x01, 0x02, 0x00, 0x02, 0,                                  // bulk OUT 0x01
        7, 0x05, 0x81, 0x02, 0x00, 0x02, 0,                                  // bulk IN 0x81
        7, 0x05, 0x82, 0x02, 0x00, 0x02, 0,                                  // bulk IN 0x82
    };
}

// The string descriptors the device answers: language list, maker, product, serial.
Bytes string_descriptor(int index, const std::string& serial) {
    if (index == 0) return {4, 0x03, 0x09, 0x04};  // US English
    const std::string text = index == 1 ? "Kavri simulation" : index == 2 ? "Simulated spectrometer"
                             : index == 3 ? serial : std::string();
    if (text.empty()) return {};
    Bytes out{0, 0x03};
    for (char c : text.substr(0, 126)) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    out[0] = static_cast<std::uint8_t>(out.size());
    return out;
}

// One submitted URB as the client's struct usbdevfs_urb, with its data buffer.
struct Urb {
    UMockdevIoctlClient* client = nullptr;  // identity only: the open file it came from
    UMockdevIoctlData* urb = nullptr;       // reference held
    UMockdevIoctlData* buffer = nullptr;    // reference held
    std::uint8_t endpoint = 0;
    Clock::time_point submitted;

    usbdevfs_urb& fields() const { return *reinterpret_cast<usbdevfs_urb*>(urb->data); }
    void release() {
        if (buffer) umockdev_ioctl_data_unref(buffer);
        if (urb) umockdev_ioctl_data_unref(urb);
        buffer = urb = nullptr;
    }
};

}  // namespace

struct Device {
    UmockdevBus::State* state = nullptr;
    std::shared_ptr<Instrument> model;
    UMockdevIoctlBase* handler = nullptr;
    std::string syspath;
    std::string devnode;
    std::string serial;
    bool present = false;               // in the testbed's sysfs
    std::vector<Urb> waiting;           // IN URBs without data yet, oldest first
    std::deque<Urb> reapable;           // completed, not yet handed back
    GMainContext* context = nullptr;    // the worker thread's, for delayed replies
    GSource* timer = nullptr;
    Clock::time_point timer_due;

    // refuse_open: the node becomes a link to a directory, so open() fails (also for
    // root, whom file modes do not stop). Touched only on the thread that sets faults.
    std::mutex node_mutex;
    std::string node_file;   // the testbed's device node
    bool refusing = false;
};

struct UmockdevBus::State {
    UMockdevTestbed* testbed = nullptr;
    std::mutex mutex;
    std::vector<std::unique_ptr<Device>> devices;
    int attached = 0;      // devices ever attached: names and addresses are never reused
    bool closing = false;  // the bus is going: no more timers
};

namespace {

void complete_urb(Device& d, Urb urb, int status, const Bytes* delivered) {
    usbdevfs_urb& f = urb.fields();
    f.status = status;
    f.actual_length = delivered ? static_cast<int>(delivered->size()) : 0;
    if (delivered && !delivered->empty())
        std::memcpy(urb.buffer->data, delivered->data(), delivered->size());
    if (urb.endpoint & 0x80) {
        Transfer t;
        t.submitted = urb.submitted;
        t.completed = Clock::now();
        t.endpoint = urb.endpoint;
        t.requested = f.buffer_length;
        if (delivered) t.data = *delivered;
        t.result = status;
        d.model->log_in(t);
    }
    d.reapable.push_back(urb);
}

gboolean on_timer(gpointer user_data);

// Delivers whatever replies are ready to the waiting IN URBs, oldest first per endpoint;
// arms the timer for the next reply that is queued but not ready. Mutex held.
void serve_waiting(Device& d) {
    if (d.waiting.empty()) return;
    if (const int error = d.model->transfer_error()) {
        for (Urb& u : d.waiting) complete_urb(d, u, error, nullptr);
        d.waiting.clear();
        return;
    }
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next_due;
    std::vector<std::uint8_t> blocked;  // endpoints whose oldest URB must keep waiting
    for (auto it = d.waiting.begin(); it != d.waiting.end();) {
        if (std::find(blocked.begin(), blocked.end(), it->endpoint) != blocked.end()) {
            ++it;
            continue;
        }
        const auto ready = d.model->reply_ready(it->endpoint);
        if (!ready || *ready > now) {
            if (ready && (!next_due || *ready < *next_due)) next_due = *ready;
            blocked.push_back(it->endpoint);
            ++it;
            continue;
        }
        std::optional<Reply> reply = d.model->take_reply(it->endpoint);
        const auto room = static_cast<std::size_t>(std::max(it->fields().buffer_length, 0));
        Bytes delivered = reply ? std::move(reply->data) : Bytes{};
        const bool overflow = delivered.size() > room;
        if (overflow) delivered.resize(room);
        complete_urb(d, *it, overflow ? -EOVERFLOW : 0, &delivered);
        it = d.waiting.erase(it);
    }
    if (next_due && d.context && !d.state->closing && (!d.timer || *next_due < d.timer_due)) {
        if (d.timer) {
            g_source_destroy(d.timer);
            g_source_unref(d.timer);
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next_due - now);
        d.timer = g_timeout_source_new(static_cast<guint>(std::max<long long>(wait.count(), 0)));
        d.timer_due = *next_due;
        g_source_set_callback(d.timer, on_timer, &d, nullptr);
        g_source_attach(d.timer, d.context);
    }
}

gboolean on_timer(gpointer user_data) {
    Device& d = *static_cast<Device*>(user_data);
    std::lock_guard lock(d.state->mutex);
    if (d.state->closing) return G_SOURCE_REMOVE;
    if (d.timer) {
        g_source_unref(d.timer);
        d.timer = nullptr;
    }
    serve_waiting(d);
    return G_SOURCE_REMOVE;
}

// A control URB: only GET_DESCRIPTOR for strings is answered; the rest stalls.
void control_urb(Device& d, Urb urb) {
    const std::uint8_t* setup = urb.buffer->data;
    const int length = urb.fields().buffer_length;
    Bytes reply;
    if (length >= kSetupPacketSize && setup[0] == 0x80 && setup[1] == 6 && setup[3] == 3)
        reply = string_descriptor(setup[2], d.serial);
    if (reply.empty()) {
        urb.fields().status = -EPIPE;
        urb.fields().actual_length = 0;
    } else {
        const int wanted = std::min(setup[6] | (setup[7] << 8), length - kSetupPacketSize);
        const int n = std::min(static_cast<int>(reply.size()), wanted);
        std::memcpy(urb.buffer->data + kSetupPacketSize, reply.data(), static_cast<std::size_t>(n));
        urb.fields().status = 0;
        urb.fields().actual_length = n;
    }
    d.reapable.push_back(urb);
}

// SUBMITURB. Answers the errno the ioctl fails with (0: queued).
int submit(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    Urb urb;
    urb.client = client;
    urb.submitted = Clock::now();
    urb.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (!urb.urb) return EFAULT;
    const usbdevfs_urb& f = urb.fields();
    urb.endpoint = f.endpoint;
    urb.buffer = umockdev_ioctl_data_resolve(urb.urb, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                             static_cast<gsize>(std::max(f.buffer_length, 0)), nullptr);
    if (!urb.buffer) {
        urb.release();
        return EFAULT;
    }
    if (d.model->faults().unplugged || !d.present) {
        urb.release();
        return ENODEV;
    }
    if (f.type == USBDEVFS_URB_TYPE_CONTROL) {
        control_urb(d, urb);
    } else if (urb.endpoint & 0x80) {
        d.waiting.push_back(urb);
        serve_waiting(d);
    } else {
        const auto frame = std::span<const std::uint8_t>(urb.buffer->data,
                                                        static_cast<std::size_t>(f.buffer_length));
        const int result = d.model->receive(frame, urb.submitted);
        urb.fields().status = result;
        urb.fields().actual_length = result == 0 ? f.buffer_length : 0;
        d.reapable.push_back(urb);
        serve_waiting(d);  // the frame may have queued a reply for a waiting IN URB
    }
    return 0;
}

// REAPURB / REAPURBNDELAY: hand back the oldest completed URB of this client.
int reap(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    serve_waiting(d);
    auto it = std::find_if(d.reapable.begin(), d.reapable.end(),
                           [&](const Urb& u) { return u.client == client; });
    if (it == d.reapable.end()) return EAGAIN;
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    if (!slot) return EFAULT;
    umockdev_ioctl_data_set_ptr(slot, 0, it->urb);
    umockdev_ioctl_data_unref(slot);
    it->release();
    d.reapable.erase(it);
    return 0;
}

// DISCARDURB: libusb ends a timed-out transfer this way; the URB completes with -ENOENT.
int discard(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    if (arg->data_len < static_cast<gint>(sizeof(void*))) return EINVAL;
    gulong address = 0;
    std::memcpy(&address, arg->data, sizeof address);
    auto it = std::find_if(d.waiting.begin(), d.waiting.end(), [&](const Urb& u) {
        return u.client == client && u.urb->client_addr == address;
    });
    if (it == d.waiting.end()) return EINVAL;
    Urb urb = *it;
    d.waiting.erase(it);
    complete_urb(d, urb, -ENOENT, nullptr);
    return 0;
}

void drop_client_urbs(Device& d, UMockdevIoctlClient* client) {
    auto drop = [&](auto& list) {
        for (auto it = list.begin(); it != list.end();) {
            if (it->client == client) {
                it->release();
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    };
    drop(d.waiting);
    drop(d.reapable);
}

gboolean handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user_data) {
    Device& d = *static_cast<Device*>(user_data);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);

    std::lock_guard lock(d.state->mutex);
    if (!d.context) d.context = g_main_context_ref_thread_default();
    int error = 0;
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
        if (!caps) {
            error = EFAULT;
            break;
        }
        const guint32 value = kCapabilities;
        std::memcpy(caps->data, &value, sizeof value);
        umockdev_ioctl_data_unref(caps);
        break;
    }
    case USBDEVFS_CLAIMINTERFACE: {
        const Faults f = d.model->faults();
        if (f.unplugged || !d.present) error = ENODEV;
        else if (f.interface_busy) error = EBUSY;
        break;
    }
    case USBDEVFS_SUBMITURB:
        error = submit(d, client, arg);
        break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        error = reap(d, client, arg);
        break;
    case USBDEVFS_DISCARDURB:
        error = discard(d, client, arg);
        break;
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
        error = ENODATA;  // no kernel driver is bound
        break;
    default:
        break;  // release, reset, clear halt, set interface and the rest succeed
    }
    umockdev_ioctl_client_complete(client, error ? -1 : 0, error);
    return TRUE;
}

// A client is one open file on the node; its URBs go when it closes. (umockdev 0.17
// reports the close only by notifying the client's "connected" property, if at all.)
void client_notify(GObject* object, GParamSpec*, gpointer user_data) {
    auto* client = reinterpret_cast<UMockdevIoctlClient*>(object);
    if (umockdev_ioctl_client_get_connected(client)) return;
    g_signal_handlers_disconnect_by_data(object, user_data);
    Device& d = *static_cast<Device*>(user_data);
    std::lock_guard lock(d.state->mutex);
    drop_client_urbs(d, client);
}

void client_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user_data) {
    g_signal_connect(client, "notify::connected", G_CALLBACK(client_notify), user_data);
}

// Swaps the device node for a link to a directory and back. Each step is one rename(),
// so the node never vanishes: a missing node would let open() reach the real /dev.
void apply_refuse_open(Device& d) {
    std::lock_guard lock(d.node_mutex);
    const bool refuse = d.model->faults().refuse_open;
    if (refuse == d.refusing) return;
    const std::string kept = d.node_file + ".kept";
    if (refuse) {
        const std::string refused = d.node_file + ".refused";
        const std::string link = d.node_file + ".link";
        mkdir(refused.c_str(), 0755);
        unlink(link.c_str());
        if (::link(d.node_file.c_str(), kept.c_str()) != 0 ||
            symlink(refused.substr(refused.rfind('/') + 1).c_str(), link.c_str()) != 0 ||
            rename(link.c_str(), d.node_file.c_str()) != 0) {
            std::perror("umockdev bus: refuse_open");
            return;
        }
    } else if (rename(kept.c_str(), d.node_file.c_str()) != 0) {
        std::perror("umockdev bus: refuse_open");
        return;
    }
    d.refusing = refuse;
}

std::string hex(const Bytes& bytes) {
    std::string out;
    char two[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// Marks the device gone: waiting and later URBs fail with -ENODEV. Answers whether it
// was present, so the caller removes it from sysfs (outside the mutex). Mutex held.
bool unplug_locked(Device& d) {
    if (!d.present) return false;
    d.present = false;
    Faults f = d.model->faults();
    f.unplugged = true;
    d.model->set_faults(f);
    serve_waiting(d);
    return true;
}

}  // namespace

UmockdevBus::UmockdevBus() : state_(std::make_unique<State>()) {
    state_->testbed = umockdev_testbed_new();
    if (!umockdev_in_mock_environment()) {
        std::fprintf(stderr,
                     "umockdev bus: the umockdev preload library is not loaded; refusing to "
                     "run against the real USB bus\n");
        std::abort();
    }
}

UmockdevBus::~UmockdevBus() {
    std::vector<std::unique_ptr<Device>> devices;
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
        for (auto& d : state_->devices) {
            if (d->timer) {
                g_source_destroy(d->timer);
                g_source_unref(d->timer);
                d->timer = nullptr;
            }
        }
        devices.swap(state_->devices);
    }
    for (auto& d : devices) d->model->set_faults_listener(nullptr);
    for (auto& d : devices) umockdev_testbed_detach_ioctl(state_->testbed, d->devnode.c_str(), nullptr);
    g_object_unref(state_->testbed);
    for (auto& d : devices) {
        for (Urb& u : d->waiting) u.release();
        for (Urb& u : d->reapable) u.release();
        g_object_unref(d->handler);
        if (d->context) g_main_context_unref(d->context);
    }
}

std::string UmockdevBus::root_dir() const {
    gchar* dir = umockdev_testbed_get_root_dir(state_->testbed);
    std::string out = dir;
    g_free(dir);
    return out;
}

void UmockdevBus::attach(std::shared_ptr<Instrument> instrument) {
    auto d = std::make_unique<Device>();
    d->state = state_.get();
    d->model = std::move(instrument);
    d->serial = d->model->name();

    int n = 0;
    {
        std::lock_guard lock(state_->mutex);
        n = state_->attached++;
    }
    if (n >= kMaxDevices) {
        std::fprintf(stderr, "umockdev bus: more than %d devices attached\n", kMaxDevices);
        std::abort();
    }
    const int busnum = 1 + n / kDevicesPerBus;
    const int devnum = 2 + n % kDevicesPerBus;
    char name[32], node[64];
    // libusb lists the devices in descending order of sysfs name: names count down.
    std::snprintf(name, sizeof name, "1-%05d", kMaxDevices - n);
    std::snprintf(node, sizeof node, "bus/usb/%03d/%03d", busnum, devnum);
    d->devnode = std::string("/dev/") + node;

    // The handler must listen before the device appears, or an early open misses it.
    d->handler = umockdev_ioctl_base_new();
    g_signal_connect(d->handler, "handle-ioctl", G_CALLBACK(handle_ioctl), d.get());
    g_signal_connect(d->handler, "client-connected", G_CALLBACK(client_connected), d.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(state_->testbed, d->devnode.c_str(), d->handler, &error)) {
        std::fprintf(stderr, "umockdev bus: cannot attach %s: %s\n", d->devnode.c_str(),
                     error ? error->message : "?");
        std::abort();
    }

    const std::string record =
        std::string("P: /devices/") + name + "\n" + "N: " + node + "\n" +
        "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n" +
        "E: DEVNAME=" + d->devnode + "\n" +
        "E: BUSNUM=" + std::to_string(busnum) + "\nE: DEVNUM=" + std::to_string(devnum) + "\n" +
        "A: busnum=" + std::to_string(busnum) + "\\n\n" +
        "A: devnum=" + std::to_string(devnum) + "\\n\n" +
        "A: speed=480\\n\nA: bConfigurationValue=1\\n\n" +
        "A: serial=" + d->serial + "\\n\n" +
        "H: descriptors=" + hex(descriptors(d->model->vendor_id(), d->model->product_id())) + "\n";
    if (!umockdev_testbed_add_from_string(state_->testbed, record.c_str(), &error)) {
        std::fprintf(stderr, "umockdev bus: cannot add %s: %s\n", name, error ? error->message : "?");
        std::abort();
    }
    d->syspath = std::string("/sys/devices/") + name;
    d->node_file = root_dir() + d->devnode;
    Device* raw = d.get();
    d->model->set_faults_listener([raw] { apply_refuse_open(*raw); });
    apply_refuse_open(*raw);
    std::lock_guard lock(state_->mutex);
    d->present = true;
    state_->devices.push_back(std::move(d));
}

// The kernel announces a removal before the device leaves sysfs; umockdev's removal
// sends nothing, so the uevent goes first: libusb contexts that exist drop the device
// from their list (and a hotplug callback hears of it), as with a real unplug.
void UmockdevBus::remove_from_sysfs(const std::string& syspath) {
    umockdev_testbed_uevent(state_->testbed, syspath.c_str(), "remove");
    umockdev_testbed_remove_device(state_->testbed, syspath.c_str());
}

void UmockdevBus::detach(Instrument& instrument) {
    std::vector<std::string> gone;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& d : state_->devices)
            if (d->model.get() == &instrument && unplug_locked(*d)) gone.push_back(d->syspath);
    }
    for (const std::string& path : gone) remove_from_sysfs(path);
}

void UmockdevBus::detach_all() {
    std::vector<std::string> gone;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& d : state_->devices)
            if (unplug_locked(*d)) gone.push_back(d->syspath);
    }
    for (const std::string& path : gone) remove_from_sysfs(path);
}

std::unique_ptr<Bus> make_bus() { return std::make_unique<UmockdevBus>(); }

int UmockdevBus::pending_reads(const Instrument& instrument) const {
    std::lock_guard lock(state_->mutex);
    int pending = 0;
    for (const auto& d : state_->devices)
        if (d->model.get() == &instrument) pending += static_cast<int>(d->waiting.size());
    return pending;
}

}  // namespace kavri::sim
