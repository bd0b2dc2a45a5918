// Ocean-compatible instruments whose every reply is fuzz input, from the pixel-count
// query at opening on: each reply-reading entry point of both sets, and the generic set
// on their devices, under faults switched per call.
#include "fuzz_harness.h"

#include <cmath>
#include <cstring>

using namespace kavri::fuzz;

namespace {

// A text the library delivered ends within the room it was given.
void check_terminated(const char* buffer, int room, const char* what) {
    // The search is limited to `room` bytes, so a missing NUL fails the check instead of reading
    // past the buffer. With a room of zero or less there is no place for a terminator, and nothing
    // is checked.
    if (room > 0) check(memchr(buffer, 0, static_cast<std::size_t>(room)) != nullptr, what, room);
}

// Makes one library call on `s.index`, which run_calls may have set to -1 or to the count, and
// holds the result against what that index allows. Most results must equal `ok`, so they depend on
// the index alone: junk replies, a stall or an unplugged device may change the status, but not the
// 1 a valid index gets.
void call_once(Session& s) {
    Input& in = s.in;
    int* st = &s.status;
    const int i = s.index;
    // Taken before the call because the close case lowers `s.count`. With one instrument open and
    // index 0, `s.valid()` would be false after the close, and check_status would then demand an
    // untouched status for a call that was made on a good index.
    const bool valid = s.valid();
    const int ok = valid ? 1 : 0;
    // Cases that share two or three numbers are drawn that much more often. Only 29 reaches the
    // default.
    switch (in.pick(0, 29)) {
        case 0: {
            const int v = libbrevon_get_average(i, st);
            // Checked for a bad index too, so a negative error code as the return value would fail
            // here.
            check(v >= 0 && v <= 65535, "average out of range", v);
            break;
        }
        case 1: {
            const int v = libbrevon_get_boxcar(i, st);
            check(v >= 0 && v <= 65535, "boxcar out of range", v);
            break;
        }
        case 2: {
            const int v = libbrevon_get_gpiox(i, st, in.any_int());
            check(v >= 0 && v <= 65535, "gpio out of range", v);
            break;
        }
        case 3: {
            const int v = libkavri_read_gpio_input(i, st, in.any_int());
            check(v >= 0 && v <= 65535, "gpio input out of range", v);
            break;
        }
        case 4: {
            const int v = libbrevon_get_low_pixel_position(i, st);
            check(v >= 0 && v <= 255, "low pixel position out of range", v);
            break;
        }
        case 5: {
            Buffer<int> value(1);
            value.get()[0] = kUntouched;
            check(libbrevon_get_usb_serial_protocol(i, st, in.any_int(), value.get()) == ok, "protocol result");
            if (valid) check(value.get()[0] >= 0 && value.get()[0] <= 65535, "protocol value", value.get()[0]);
            break;
        }
        case 6: {
            // Each output gets its own allocation, so a write past one field is seen instead of
            // landing in the next. Only `first` has a range to check: an unsigned short cannot
            // leave 0 to 65535.
            Buffer<int> first(1), pair(2);
            Buffer<unsigned short> second(1), third(1);
            check(libbrevon_get_9214_balance_command(i, st, first.get(), second.get(), third.get(), pair.get()) == ok,
                  "balance result");
            if (valid) check(first.get()[0] >= 0 && first.get()[0] <= 65535, "balance first field", first.get()[0]);
            break;
        }
        case 7:
        case 8: {
            const double t = in.flag() ? libbrevon_read_tec_temperature(i, st)
                                       : libkavri_read_tec_set_point(i, st);
            check(std::isfinite(t) && t >= -3276.8 && t <= 3276.7, "temperature out of range",
                  static_cast<long long>(t));
            break;
        }
        case 9: {
            Buffer<char> b(16);
            // The stated length is any int, unrelated to the 16 bytes allocated. The calls must
            // therefore keep within 16 bytes even when told there is more room.
            const int r = in.flag() ? libbrevon_get_stm32_version(i, st, b.get(), in.any_int())
                                    : libkavri_get_fpga_version(i, st, b.get(), in.any_int());
            check(r == ok, "version result", r);
            break;
        }
        case 10:
        case 11: {
            // `n` can be negative. Buffer then allocates no usable element while the call still
            // gets the negative length, and a valid index must still return 1.
            const int n = in.length();
            Buffer<char> b(n);
            const int r = in.flag() ? libbrevon_read_eeprom_slot(i, st, in.any_int(), b.get(), n)
                                    : libkavri_read_eeprom_slot(i, st, in.any_int(), b.get(), n);
            check(r == ok, "slot read result", r);
            break;
        }
        case 12:
        case 13: {
            // A zeroed buffer, as the serial number's text is copied with its NUL.
            // The generic set writes 16 bytes for a device of vendor 0xFFFF (a zelto device).
            const int n = in.length();
            const bool generic = in.flag();
            Buffer<char> b(generic ? std::max(n, 16) : n);
            // Uses `b.size`, not `n`: for the generic set with n = -3 the buffer has 16 bytes to
            // clear.
            if (b.size > 0) std::memset(b.get(), 0, static_cast<std::size_t>(b.size));
            const int r = generic ? libkavri_get_serial_number(i, st, b.get(), n)
                                  : libbrevon_get_serial_number(i, st, b.get(), n);
            check(r == 0 || r == 1, "serial number result", r);
            break;
        }
        case 14:
        case 15: {
            const int n = in.length();
            const bool generic = in.flag();
            Buffer<char> b(generic ? std::max(n, 16) : n);  // 16 for a zelto model text
            const int r = generic ? libkavri_get_model(i, st, b.get(), n) : libbrevon_get_model(i, st, b.get(), n);
            check(r == ok, "model result", r);
            // The terminator must stand within the first 64 bytes even if the buffer is larger: n
            // = 600 still searches 64, n = 16 searches 16.
            if (valid && !generic) check_terminated(b.get(), std::min(n, 64), "model text not terminated");
            break;
        }
        case 16: {
            const int n = in.length();
            Buffer<char> b(n);
            if (n > 0) std::memset(b.get(), 0, static_cast<std::size_t>(n));
            check(liboceanoptics_get_model(i, st, b.get(), n) == ok, "raw identity result");
            break;
        }
        case 17:
        case 18: {
            int p = 0;
            // All three queries must agree with the same rule: whatever the replies said, a valid
            // index gives one of the accepted pixel counts and a bad one gives 0.
            switch (in.pick(0, 2)) {
                case 0: p = libbrevon_get_formatted_spectrum_length(i, st); break;
                case 1: p = liboceanoptics_get_formatted_spectrum_length(i, st); break;
                default: p = libkavri_get_raw_spectrum_length(i, st); break;
            }
            // Through the generic set a device of vendor 0xFFFF is a zelto device.
            check(valid ? accepted_pixel_count(p) : p == 0, "pixel count", p);
            break;
        }
        case 19:
        case 20: {
            const int n = in.length();
            Buffer<double> b(n);
            const int r = in.flag() ? libbrevon_get_wavelengths(i, st, b.get(), n)
                                    : libkavri_get_wavelengths(i, st, b.get(), n);
            // Here the count never exceeds the caller's room: n = 600 allows at most 600, n = 8190
            // at most 4096, n = -3 only 0.
            check(r >= 0 && r <= std::max(n, 0) && r <= 4096, "wavelength count", r);
            break;
        }
        case 21:
        case 22:
        case 23: {
            const int n = in.length();
            Buffer<double> b(n);
            const int r = in.flag() ? libbrevon_get_formatted_spectrum(i, st, b.get(), n)
                                    : libkavri_get_reduced_spectrum(i, st, b.get(), n);
            // Unlike the wavelength count, this length may exceed `n`, so it must not be used
            // alone as a bound for reading the buffer.
            check(r >= 0 && r <= 4097, "spectrum length", r);
            // Stops one short of the delivered elements, leaving the last unchecked: r = 4097 with
            // n = 4100 checks 0 to 4095, r = 2049 with n = 16 checks 0 to 14. A negative `n` skips
            // the loop.
            for (int k = 0; k < std::min(r, n) - 1; ++k)
                check(b.get()[k] >= 0.0 && b.get()[k] <= 65535.0, "pixel value", k);
            break;
        }
        case 24:
            check(libbrevon_set_integration_time_microsec_with_confirm(i, st, in.any_int()) == ok, "confirm");
            break;
        case 25: check(libbrevon_set_trigger_mode_with_confirm(i, st, in.any_int()) == ok, "confirm"); break;
        case 26: {
            const int r = in.flag() ? libbrevon_set_laser_switch(i, st, in.any_int())
                                    : liboceanoptics_set_laser_switch(i, st, in.any_int());
            check(r == ok, "laser switch", r);
            break;
        }
        case 27: {
            // The range straddles both limits of the result below: -1 and 63 must be refused, 0
            // and 62 accepted.
            const int n = in.pick(-2, 70);
            Buffer<char> data(n);
            if (n > 0) std::memset(data.get(), 'd', static_cast<std::size_t>(n));
            const int r = libbrevon_write_eeprom_slot(i, st, in.any_int(), data.get(), n);
            check(r == (valid && n >= 0 && n <= 62 ? 1 : 0), "slot write result", r);
            break;
        }
        case 28: {
            const int r = libbrevon_close_spectrometer(i, 0);
            // Compares with `i < s.count` rather than `valid`, since index -1 also returns 1. It
            // closes nothing that counts, so only a valid index lowers `s.count`; the remaining
            // instruments are then expected at 0 to count - 1.
            check(r == (i < s.count ? 1 : 0), "close result", r);
            if (valid) --s.count;
            break;
        }
        default: {
            // A status of its own, so that `s.status` stays untouched and passes the check after
            // the switch.
            int untouched = kUntouched;
            check(libbrevon_get_formatted_spectrum_length(s.count, &untouched) == 0, "index past the end answered");
            check(untouched == kUntouched, "status written past the end");
            break;
        }
    }
    check_status(s.status, valid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    // Taken before anything is plugged in, as the final check compares differences from here, not
    // totals.
    const kavri::sim::StandinCounters before = kavri::sim::standin_counters();

    const FuzzInstruments models = plug_fuzz_instruments(in, 0x2F4B);
    const int instruments = static_cast<int>(models.size());
    int opened = 0;
    switch (in.pick(0, 2)) {
        case 0: opened = libbrevon_open_all_spectrometers(0, -1); break;
        case 1: opened = liboceanoptics_open_all_spectrometers(0, -1); break;
        default: opened = libkavri_open_all_spectrometers(in.flag() ? 1 : 2, 0, -1); break;
    }
    // No faults are set yet, as run_calls switches them on only around its calls. Fuzzed replies
    // alone must not keep an instrument from opening.
    check(opened == instruments, "not every instrument opened", opened);

    Session s{in, opened};
    run_calls(s, models, call_once);

    const int closed = in.flag() ? libbrevon_close_all_spectrometers(0) : liboceanoptics_close_all_spectrometers(0);
    // `s.count` has followed each single close: with two opened and one closed during the calls,
    // close-all must return 1.
    check(closed == s.count, "close-all did not close every instrument", closed);
    // The attached instruments answer through a reference to the local `in`, so they must be gone
    // before this function returns.
    kavri::sim::standin_detach_all();
    check_nothing_held(before);
    return 0;
}
