/*
 * One acquisition from the first zelto spectrometer: its identity, its wavelength range,
 * and the strongest emission lines of a dark-corrected spectrum.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kavri.h"

#define MAX_PIXELS 4096
#define INTEGRATION_US 20000
#define LINES_SHOWN 8
#define PEAK_HALF_WIDTH 4 /* a line is the highest pixel within this many on each side */

static double wavelengths[MAX_PIXELS];
static double spectrum[MAX_PIXELS];

struct line {
    double nm;
    double counts;
};

static int failed(const char *what, int status) {
    if (status == 0) return 0;
    fprintf(stderr, "%s failed: libusb error %d\n", what, status);
    return 1;
}

static int by_counts_descending(const void *a, const void *b) {
    const double ca = ((const struct line *)a)->counts, cb = ((const struct line *)b)->counts;
    return (ca < cb) - (ca > cb);
}

/* The wavelength of a line's centre: the vertex of the parabola through the peak pixel
 * and its two neighbours. */
static double line_centre(int i) {
    const double left = spectrum[i - 1], mid = spectrum[i], right = spectrum[i + 1];
    const double denominator = left - 2.0 * mid + right;
    double offset = denominator != 0.0 ? 0.5 * (left - right) / denominator : 0.0;
    if (offset > 0.0) return wavelengths[i] + offset * (wavelengths[i + 1] - wavelengths[i]);
    return wavelengths[i] + offset * (wavelengths[i] - wavelengths[i - 1]);
}

/* Local maxima clearly above the baseline, strongest first. */
static int find_lines(int pixels, struct line *lines, int max_lines) {
    double baseline = 0.0;
    for (int i = 0; i < pixels; ++i) baseline += spectrum[i];
    baseline /= pixels;

    int found = 0;
    static struct line all[MAX_PIXELS];
    for (int i = PEAK_HALF_WIDTH; i < pixels - PEAK_HALF_WIDTH; ++i) {
        int highest = spectrum[i] > 4.0 * baseline + 100.0;
        for (int k = i - PEAK_HALF_WIDTH; highest && k <= i + PEAK_HALF_WIDTH; ++k)
            if (k != i && (spectrum[k] > spectrum[i] || (spectrum[k] == spectrum[i] && k < i)))
                highest = 0;
        if (highest) {
            all[found].nm = line_centre(i);
            all[found].counts = spectrum[i];
            ++found;
        }
    }
    qsort(all, (size_t)found, sizeof all[0], by_counts_descending);
    if (found > max_lines) found = max_lines;
    memcpy(lines, all, sizeof all[0] * (size_t)found);
    return found;
}

int main(void) {
    int status = 0;
    if (libzelto_open_all_spectrometers(0, -1) < 1) {
        fprintf(stderr, "No zelto spectrometer found.\n");
        return 1;
    }
    const int device = 0;

    char model[16];
    libzelto_get_model(device, &status, model, sizeof model);
    if (failed("Reading the model", status)) goto fail;

    char serial[17] = {0}; /* a 16-character serial number comes without terminator */
    libzelto_get_serial_number(device, &status, serial, 16);
    if (failed("Reading the serial number", status)) goto fail;

    const int pixels = libzelto_get_raw_spectrum_length(device, &status);
    if (failed("Reading the pixel count", status)) goto fail;
    if (libzelto_get_wavelengths(device, &status, wavelengths, MAX_PIXELS) != pixels ||
        failed("Reading the calibration", status))
        goto fail;

    /* Acquisition settings, then a dark spectrum with the shutter closed: processed
     * spectra come with that dark subtracted. */
    libzelto_set_integration_time_microsec(device, &status, INTEGRATION_US);
    if (failed("Setting the integration time", status)) goto fail;
    libzelto_set_average(device, &status, 1);
    libzelto_set_shutter_open(device, &status, 0);
    libzelto_save_as_dark_spectrum(device, &status);
    libzelto_set_shutter_open(device, &status, 1);
    if (failed("Taking the dark spectrum", status)) goto fail;

    const int values = libzelto_get_processed_spectrum(device, &status, spectrum, MAX_PIXELS);
    if (failed("Reading the spectrum", status)) goto fail;
    if (values != pixels) {
        fprintf(stderr, "Spectrum has %d values, expected %d.\n", values, pixels);
        goto fail;
    }

    printf("Model:         %s\n", model);
    printf("Serial number: %s\n", serial);
    printf("Pixels:        %d\n", pixels);
    printf("Wavelengths:   %.2f nm to %.2f nm\n", wavelengths[0], wavelengths[pixels - 1]);
    printf("Integration:   %d ms, dark subtracted\n", INTEGRATION_US / 1000);

    struct line lines[LINES_SHOWN];
    const int found = find_lines(pixels, lines, LINES_SHOWN);
    printf("Strongest lines:\n");
    for (int i = 0; i < found; ++i)
        printf("  %8.2f nm  %6.0f counts\n", lines[i].nm, lines[i].counts);

    libzelto_close_all_spectrometers(0);
    return 0;

fail:
    libzelto_close_all_spectrometers(0);
    return 1;
}
