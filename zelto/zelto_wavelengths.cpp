// The zelto pixel-to-wavelength table: a polynomial in the pixel index whose coefficients
// are decimal texts in EEPROM slots 21-26, cached in the device's record.
#include "registry/text_numbers.h"
#include "registry/wavelength_polynomial.h"
#include "zelto_eeprom.h"
#include "zelto_operations.h"

#include <algorithm>
#include <cstring>

namespace kavri::zelto {

namespace {

constexpr int kCoefficientText = 32;  // bytes taken from each coefficient slot

// Chosen by the first byte of the c5 slot.
enum class Form { pixel_index, fourth_order, fifth_order };

Form form_of(unsigned char first_byte_of_c5) {
    if (first_byte_of_c5 == kErased) return Form::pixel_index;
    return first_byte_of_c5 == 0 ? Form::fourth_order : Form::fifth_order;
}

// Entry i of the table: the pixel index itself, or the polynomial at i.
double table_entry(const Polynomial& p, bool pixel_index, int i) {
    return pixel_index ? static_cast<double>(i) : wavelength_at(p, i);
}

// On x86-64 Linux an AVX2 copy of the table loop is chosen at load time where the CPU has
// it: twice the values per instruction, each still one rounded IEEE multiply or add (no
// fused multiply-add), so the table is the same bit for bit. Not under ThreadSanitizer:
// the loader runs the resolver that picks the copy before the sanitizer's runtime is up.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define KAVRI_TABLE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KAVRI_TABLE_CLONES
#endif

// Computes the whole table into `cache` and its first `delivered` values into `out` in
// one pass, so the caller's copy needs no second read of the cache.
KAVRI_TABLE_CLONES
// The polynomial comes by value: a local copy that no store to the tables can alias.
void fill_table(const Polynomial p, bool pixel_index, int pixels,
                double* __restrict cache, double* __restrict out, int delivered) {
    int i = 0;
    for (; i < delivered; ++i) {
        const double w = table_entry(p, pixel_index, i);
        cache[i] = w;
        out[i] = w;
    }
    for (; i < pixels; ++i) cache[i] = table_entry(p, pixel_index, i);
}

}  // namespace

int get_wavelengths(DeviceRecord& device, int* status, double* wavelengths, int count) {
    CallStatus call(status);

    int pixels = device.pixel_count;
    if (pixels == 0) pixels = read_pixel_count(device, call);
    if (call.was_cut_short()) return 0;  // closed by another thread
    pixels = std::clamp(pixels, 0, kWavelengthCacheSize);
    const int delivered = std::clamp(count, 0, pixels);

    // A first value other than 0.0 (NaN included) marks a filled cache.
    if (!(device.wavelength_cache[0] == 0.0)) {
        std::copy_n(device.wavelength_cache, delivered, wavelengths);
        return delivered;
    }

    char texts[6][kCoefficientText] = {};
    for (int k = 0; k < 6; ++k)
        read_slot(device, call, kCoefficientSlots[k], texts[k], kCoefficientText);
    Polynomial p;
    for (int k = 0; k < 6; ++k)
        if (texts[k][0] != '\0') p.c[k] = parse_double(texts[k], kCoefficientText);
    const Form form = form_of(static_cast<unsigned char>(texts[5][0]));
    p.fifth_order = form == Form::fifth_order;

    if (call.was_cut_short()) return 0;
    // A slot read failed: the caller gets the table, the cache does not, so the next call
    // reads the slots again rather than serve a table built from missing coefficients.
    if (call.failed()) {
        for (int i = 0; i < delivered; ++i)
            wavelengths[i] = table_entry(p, form == Form::pixel_index, i);
        return delivered;
    }
    // The whole table goes to the cache, also when the caller asked for fewer values.
    fill_table(p, form == Form::pixel_index, pixels, device.wavelength_cache, wavelengths,
               delivered);
    return delivered;
}

}  // namespace kavri::zelto
