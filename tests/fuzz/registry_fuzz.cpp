// Opening and closing, driven by fuzz input: instruments of both families (and of vendor
// 0xFFFF) plugged, unplugged and refusing to open or be claimed, libusb_init and the
// device list failing, open-all with any index through every set, closes of one and of
// all. Every reply is fuzz input too (the Ocean-compatible pixel-count query at opening).
// After each step the registry is what the results so far say it is, and at the end
// every handle, list and context the library took has been given back.
#include "fuzz_harness.h"

using namespace kavri::fuzz;
using kavri::sim::FuzzInstrument;

namespace {

struct Plugged {
    std::shared_ptr<FuzzInstrument> model;
    bool attached = true;
};

// What the library should hold, as far as its results tell.
struct Expected {
    int count = 0;
    bool zelto_list = false;
    bool ocean_list = false;
};

// The index `count` names no device and `count - 1` names one.
void check_count(int count) {
    int status = kUntouched;
    check(libkavri_get_raw_spectrum_length(count, &status) == 0 && status == kUntouched,
          "an index past the end names a device", count);
    if (count > 0) {
        double values[1];
        status = kUntouched;
        (void)libkavri_get_raw_spectrum(count - 1, &status, values, 1);
        // A family code without spectra answers 0 without a transfer; every family the
        // opens store has a spectrum read, so status is written.
        check(status != kUntouched, "the last index names no device", count);
    }
}

// One open-all through one of the sets; libusb_init or the device list failing when
// `libusb_fails`.
void open_all(Input& in, Expected& e, bool ocean, bool libusb_fails) {
    const int index = in.pick(0, 3) == 0 ? in.pick(-3, 4) : -1;
    int opened = 0;
    const int set = in.pick(0, 2);  // the family set, or the generic set
    if (!ocean) {
        opened = set == 2 ? libkavri_open_all_spectrometers(0, 0, index)
                          : (set == 1 ? libzelto_open_spectrometer(index, 0) : libzelto_open_all_spectrometers(0, index));
    } else if (set == 2) {
        opened = libkavri_open_all_spectrometers(in.flag() ? 1 : 2, 0, index);
    } else {
        opened = set == 1 ? liboceanoptics_open_all_spectrometers(0, index) : libbrevon_open_all_spectrometers(0, index);
    }
    check(opened >= 0 && (index == -1 || opened <= 1), "open-all result", opened);
    bool& list = ocean ? e.ocean_list : e.zelto_list;
    if (list) e.count = 0;  // the teardown closes every record of every family
    if (libusb_fails) {
        check(opened == 0, "open-all opened with libusb failing", opened);
        list = false;
        return;
    }
    e.count += opened;
    list = true;  // also when nothing was found
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const kavri::sim::StandinCounters before = kavri::sim::standin_counters();
    std::vector<Plugged> plugged;
    Expected e;
    bool init_fails = false;
    bool list_fails = false;

    for (int steps = 0; steps < 48 && !in.done(); ++steps) {
        switch (in.pick(0, 11)) {
            case 0:
            case 1: {
                if (plugged.size() >= 6) break;
                static const std::uint16_t kVendors[] = {0x088D, 0x2F4B, 0xFFFF, 0x1234};
                const std::uint16_t vendor = kVendors[in.pick(0, 3)];
                auto model = std::make_shared<FuzzInstrument>(vendor, [&in] { return in.reply(); });
                kavri::sim::Faults f;
                f.refuse_open = in.pick(0, 5) == 0;
                f.interface_busy = in.pick(0, 5) == 0;
                model->set_faults(f);
                kavri::sim::standin_attach(model);
                plugged.push_back({model});
                break;
            }
            case 2: {  // unplugged for good, or (same model) plugged in again
                if (plugged.empty()) break;
                Plugged& p = plugged[static_cast<std::size_t>(in.pick(0, static_cast<int>(plugged.size()) - 1))];
                if (p.attached) {
                    kavri::sim::standin_detach(*p.model);
                } else {
                    p.model->set_faults({});
                    kavri::sim::standin_attach(p.model);
                }
                p.attached = !p.attached;
                break;
            }
            case 3:
            case 4: {
                open_all(in, e, in.flag(), init_fails || list_fails);
                break;
            }
            case 5: {
                const bool ocean = in.flag();
                const int closed = ocean ? (in.flag() ? libbrevon_close_all_spectrometers(0)
                                                      : liboceanoptics_close_all_spectrometers(0))
                                         : libzelto_close_all_spectrometers(0);
                const bool list = ocean ? e.ocean_list : e.zelto_list;
                check(closed == (list ? e.count : 0), "close-all result", closed);
                // A close-all that closes releases every family's list, not only its own.
                if (list) e = Expected{};
                break;
            }
            case 6:
            case 7: {
                const int index = in.pick(-2, e.count + 1);
                const bool ocean = in.flag();
                const int r = ocean ? libbrevon_close_spectrometer(index, 0) : libzelto_close_spectrometer(index, 0);
                const bool list = ocean ? e.ocean_list : e.zelto_list;
                check(r == (index >= e.count ? 0 : 1), "close result", r);
                if (list && index >= 0 && index < e.count) --e.count;
                break;
            }
            case 8: {  // the generic close routes by the family of the record at index 0
                // It closes all or (the routed family holding no list) nothing.
                const int r = libkavri_close_all_spectrometers(0);
                check(r == 0 || r == e.count, "generic close-all result", r);
                if (r > 0) e.count = 0;
                // Which list it released is not known from outside: close both families.
                // Records exist only while some family's list is present, so the two
                // close-alls together close them all.
                const int z = libzelto_close_all_spectrometers(0);
                const int o = libbrevon_close_all_spectrometers(0);
                check(z + o == e.count, "close-all after the generic close-all", z + o);
                e = Expected{};
                break;
            }
            case 9: init_fails = !init_fails; kavri::sim::standin_fail_init(init_fails); break;
            case 10: list_fails = !list_fails; kavri::sim::standin_fail_device_list(list_fails); break;
            default: {  // one exchange on a device, whatever the reply
                int status = kUntouched;
                const int index = in.pick(-1, e.count);
                char text[64] = {};
                const int r = libkavri_get_model(index, &status, text, sizeof text);
                check(r == (index >= 0 && index < e.count ? 1 : 0), "model result", r);
                break;
            }
        }
        check_count(e.count);
    }

    kavri::sim::standin_fail_init(false);
    kavri::sim::standin_fail_device_list(false);
    libzelto_close_all_spectrometers(0);
    libbrevon_close_all_spectrometers(0);
    kavri::sim::standin_detach_all();
    check_nothing_held(before);
    return 0;
}
