// Zelto instruments whose every reply is fuzz input: each reply-reading entry point of
// the zelto set, and the generic set on zelto devices, under faults switched per call.
#include "fuzz_harness.h"

#include <cmath>
#include <cstring>

using namespace kavri::fuzz;

namespace {

// Makes one library call chosen by the input and checks its result against the session. Replies
// are arbitrary, so a value read from the device can be checked only for its range, while a
// success result mostly follows from the index. valid is taken before the call and used to the
// end, because a close below lowers s.count.
void call_once(Session& s) {
    Input& in = s.in;
    int* st = &s.status;
    const int i = s.index;
    const bool valid = s.valid();
    switch (in.pick(0, 27)) {
        case 0: {
            const int v = libzelto_read_gpio_input(i, st, in.any_int());
            check(v >= 0 && v <= 65535, "gpio input out of range", v);
            break;
        }
        case 1:
        case 2: {
            const double t = in.flag() ? libzelto_read_tec_set_point(i, st)
                                       : libkavri_read_tec_current_temperature(i, st);
            // The bounds are a signed 16-bit number of tenths: -32768 gives -3276.8 and 32767
            // gives 3276.7.
            check(std::isfinite(t) && t >= -3276.8 && t <= 3276.7, "temperature out of range",
                  static_cast<long long>(t));
            break;
        }
        case 3: {
            Buffer<char> b(16);
            const int r = in.flag() ? libzelto_get_stm32_version(i, st, b.get(), in.any_int())
                                    : libkavri_get_fpga_version(i, st, b.get(), in.any_int());
            // The index alone decides the result: a garbled or failed reply on an open device
            // still gives 1, and only status can tell.
            check(r == (valid ? 1 : 0), "version result", r);
            break;
        }
        case 4:
        case 5: {
            const int n = in.length();
            Buffer<char> b(n);
            const int r = in.flag() ? libzelto_read_eeprom_slot(i, st, in.any_int(), b.get(), n)
                                    : libkavri_read_eeprom_slot(i, st, in.any_int(), b.get(), n);
            check(r == (valid ? 1 : 0), "slot read result", r);
            break;
        }
        case 6: {
            const int n = in.length();
            Buffer<char> b(n);
            check(libzelto_read_all_eeprom(i, st, b.get(), n) == (valid ? 1 : 0), "eeprom read result");
            break;
        }
        case 7:
        case 8: {
            // The model text with its NUL takes at most 16 bytes; the caller supplies them.
            const int n = in.length();
            Buffer<char> b(std::max(n, 16));
            const int r = in.flag() ? libzelto_get_model(i, st, b.get(), n)
                                    : libkavri_get_model(i, st, b.get(), n);
            check(r == (valid ? 1 : 0), "model result", r);
            if (valid) check(memchr(b.get(), 0, 16) != nullptr, "model text not terminated in 16 bytes");
            break;
        }
        case 9:
        case 10: {
            // The buffer stays at 16 bytes while n is drawn separately, so the call may not write
            // more than 16 bytes for any n.
            Buffer<char> b(16);
            const int n = in.length();
            const int r = in.flag() ? libzelto_get_serial_number(i, st, b.get(), n)
                                    : libkavri_get_serial_number(i, st, b.get(), n);
            check(r == (valid ? 1 : 0), "serial number result", r);
            break;
        }
        case 11:
        case 12: {
            const int p = in.flag() ? libzelto_get_raw_spectrum_length(i, st)
                                    : libkavri_get_raw_spectrum_length(i, st);
            check(valid ? accepted_pixel_count(p) : p == 0, "pixel count", p);
            break;
        }
        case 13:
        case 14: {
            const int n = in.length();
            Buffer<double> b(n);
            const int r = in.flag() ? libzelto_get_wavelengths(i, st, b.get(), n)
                                    : libkavri_get_wavelengths(i, st, b.get(), n);
            // A negative n counts as 0, so n = -2 allows only r = 0, and n = 5000 allows at most
            // 4096.
            check(r >= 0 && r <= std::max(n, 0) && r <= 4096, "wavelength count", r);
            break;
        }
        case 15:
        case 16:
        case 17:
        case 18: {
            const int n = in.length();
            Buffer<double> b(n);
            int r = 0;
            switch (in.pick(0, 3)) {
                case 0: r = libzelto_get_raw_spectrum(i, st, b.get(), n); break;
                case 1: r = libzelto_get_reduced_spectrum(i, st, b.get(), n); break;
                case 2: r = libzelto_get_processed_spectrum(i, st, b.get(), n); break;
                default: r = libkavri_get_raw_spectrum(i, st, b.get(), n); break;
            }
            // Unlike the wavelength count, r is not held to n: with n = 100 a result of 2048
            // passes here. The loop below therefore stops at the smaller of the two, as the buffer
            // has only n values, and does not run for a negative n.
            check(r >= 0 && r <= 4096, "spectrum length", r);
            for (int k = 0; k < std::min(r, n); ++k)
                check(b.get()[k] >= 0.0 && b.get()[k] <= 65535.0, "pixel value", k);
            break;
        }
        case 19: {
            // The draw passes both ends of the accepted lengths: -2 and -1 are refused, 0 to 61
            // accepted, 62 to 70 refused. The slot number is any int and does not change the
            // result.
            const int n = in.pick(-2, 70);
            Buffer<char> data(n);
            if (n > 0) std::memset(data.get(), 'd', static_cast<std::size_t>(n));
            const int r = libzelto_write_eeprom_slot(i, st, in.any_int(), data.get(), n);
            check(r == (valid && n >= 0 && n <= 61 ? 1 : 0), "slot write result", r);
            break;
        }
        case 20: check(libzelto_flush_all_eeprom(i, st) == (valid ? 1 : 0), "flush result"); break;
        case 21: check(libzelto_set_integration_time_microsec(i, st, in.any_int()) == (valid ? 1 : 0), "integration"); break;
        case 22: check(libkavri_set_average(i, st, in.any_int()) == (valid ? 1 : 0), "average"); break;
        // Only an upper bound is checked: the draw goes past the -3276.8 to 3276.7 span, so a
        // valid index does not settle whether the result is 0 or 1.
        case 23: check(libzelto_set_tec_temperature(i, st, in.pick(-4000, 4000) / 1.0) <= 1, "tec"); break;
        case 24: check(libzelto_save_as_dark_spectrum(i, st) == (valid ? 1 : 0), "dark"); break;
        case 25: check(libkavri_set_laser_switch(i, st, in.any_int(), in.any_int()) == (valid ? 1 : 0), "laser"); break;
        case 26: {
            // Closing one instrument moves the later ones down.
            const int r = libzelto_close_spectrometer(i, 0);
            // A negative index answers 1 although it closes nothing, so the count drops only for a
            // valid one. With two open, i = -1 gives 1 and leaves two, i = 2 gives 0, and i = 1
            // gives 1 and leaves one.
            check(r == (i < s.count ? 1 : 0), "close result", r);
            if (valid) --s.count;
            break;
        }
        default: {
            // Asking for an index past the end: refused, status untouched.
            int untouched = kUntouched;
            check(libzelto_get_raw_spectrum_length(s.count, &untouched) == 0, "index past the end answered");
            check(untouched == kUntouched, "status written past the end");
            break;
        }
    }
    check_status(s.status, valid);
}

}  // namespace

// Plugs instruments in, opens them, runs the drawn calls and closes. The counters must be read
// before anything is plugged in, as they are the baseline of the last check. One Input feeds the
// whole run, so adding or moving a draw gives saved inputs another meaning.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const kavri::sim::StandinCounters before = kavri::sim::standin_counters();

    const FuzzInstruments models = plug_fuzz_instruments(in, 0x088D);
    const int instruments = static_cast<int>(models.size());
    const int opened = in.flag() ? libzelto_open_all_spectrometers(0, -1)
                                 : libkavri_open_all_spectrometers(0, 0, -1);
    check(opened == instruments, "not every instrument opened", opened);

    Session s{in, opened};
    run_calls(s, models, call_once);

    const int closed = libzelto_close_all_spectrometers(0);
    // s.count has followed the single closes: three opened and one closed in between must give 2
    // here.
    check(closed == s.count, "close-all did not close every instrument", closed);
    kavri::sim::standin_detach_all();
    check_nothing_held(before);
    return 0;
}
