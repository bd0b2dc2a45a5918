/*
 * Acquire one spectrum from every Ocean-compatible instrument (USB vendor id 0x2F4B)
 * through the libbrevon_ entry points, and print its identity, its wavelength range and
 * its strongest lines.
 *
 *   acquire_ocean [integration time in microseconds, default 100000]
 */
#include "kavri.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_PIXELS 4096
#define LINES_SHOWN 5

static double wavelengths[MAX_PIXELS];
static double counts[MAX_PIXELS];

/* A pixel higher than every other within PEAK_RADIUS pixels: one line, not its noise. */
#define PEAK_RADIUS 4
static int is_peak(const double *values, int n, int i) {
    for (int j = i - PEAK_RADIUS; j <= i + PEAK_RADIUS; ++j) {
        if (j < 0 || j >= n || j == i) continue;
        if (values[j] > values[i] || (values[j] == values[i] && j < i)) return 0;
    }
    return 1;
}

/* Indices of the strongest peaks, strongest first; answers how many were found. */
static int strongest_lines(const double *values, int n, int *peaks, int wanted) {
    int found = 0;
    for (int i = 0; i < n; ++i) {
        if (!is_peak(values, n, i)) continue;
        if (found < wanted) ++found;
        else if (values[i] <= values[peaks[wanted - 1]]) continue;
        int at = found - 1; /* insert, keeping the list sorted */
        while (at > 0 && values[peaks[at - 1]] < values[i]) {
            peaks[at] = peaks[at - 1];
            --at;
        }
        peaks[at] = i;
    }
    return found;
}

static int acquire(int index, int integration_us) {
    int status = 0;
    char model[64] = {0};
    char serial[64] = {0};

    /* The model text is "<model name>~<rest of the identity>"; the serial number is the
     * identity from its last "~" on. */
    libbrevon_get_model(index, &status, model, sizeof model);
    char *tilde = strchr(model, '~');
    if (tilde) *tilde = '\0';
    const int has_serial = libbrevon_get_serial_number(index, &status, serial, sizeof serial);
    const int pixels = libbrevon_get_formatted_spectrum_length(index, &status);
    if (status != 0) {
        fprintf(stderr, "Instrument %d: identity read failed: libusb error %d\n", index, status);
        return 1;
    }
    const int known = libbrevon_get_wavelengths(index, &status, wavelengths, MAX_PIXELS);

    libbrevon_set_integration_time_microsec(index, &status, integration_us);
    libbrevon_set_average(index, &status, 1);
    const int received = libbrevon_get_formatted_spectrum(index, &status, counts, MAX_PIXELS);
    if (status != 0 || received <= 0 || known <= 0) {
        fprintf(stderr, "Instrument %d: no spectrum: libusb error %d\n", index, status);
        return 1;
    }
    const int n = received < known ? received : known;

    if (index > 0) printf("\n");
    printf("Instrument %d\n", index);
    printf("Model:         %s\n", model);
    printf("Serial number: %s\n", has_serial ? serial + 1 : "(none)");
    printf("Pixels:        %d\n", pixels);
    printf("Wavelengths:   %.2f nm to %.2f nm\n", wavelengths[0], wavelengths[known - 1]);
    printf("Integration:   %d ms\n", integration_us / 1000);
    printf("Strongest lines:\n");
    int peaks[LINES_SHOWN];
    const int found = strongest_lines(counts, n, peaks, LINES_SHOWN);
    for (int i = 0; i < found; ++i)
        printf("  %8.2f nm  %6.0f counts\n", wavelengths[peaks[i]], counts[peaks[i]]);
    return 0;
}

int main(int argc, char **argv) {
    const int integration_us = argc > 1 ? atoi(argv[1]) : 100000;
    const int opened = libbrevon_open_all_spectrometers(0, -1);
    if (opened <= 0) {
        fprintf(stderr, "No Ocean-compatible spectrometer found.\n");
        return 1;
    }
    int failures = 0;
    for (int index = 0; index < opened; ++index) failures += acquire(index, integration_us);
    libbrevon_close_all_spectrometers(0);
    return failures ? 1 : 0;
}
