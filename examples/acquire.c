/*
 * Opens every spectrometer of every family through the generic libkavri_ set, prints
 * each one's identity and the strongest lines of one spectrum, and closes them all.
 *
 * Zelto instruments are opened first, then Ocean-compatible ones: an open-all of a
 * family closes everything when that family was opened before, so each family is
 * opened once, and the second open appends its instruments to the first's.
 */
#include <stdio.h>
#include <string.h>

#include "kavri.h"

#define FAMILY_ZELTO 0
#define FAMILY_BREVON 2 /* Ocean-compatible instruments through the libbrevon_ set */
#define EVERY_INSTRUMENT (-1)

#define MAX_PIXELS 4096
#define INTEGRATION_US 20000
#define LINES_SHOWN 3
#define PEAK_HALF_WIDTH 4 /* a line is the highest pixel within this many on each side */

static double wavelengths[MAX_PIXELS];
static double spectrum[MAX_PIXELS];

struct line {
    int pixel;
    double counts;
};

static int failed(const char *what, int index, int status) {
    if (status == 0) return 0;
    fprintf(stderr, "[%d] %s failed: libusb error %d\n", index, what, status);
    return 1;
}

/* The wavelength of a line's centre: the vertex of the parabola through the peak pixel
 * and its two neighbours, placed between their wavelengths. */
static double line_centre_nm(int i) {
    const double left = spectrum[i - 1], mid = spectrum[i], right = spectrum[i + 1];
    const double curvature = left - 2.0 * mid + right;
    const double offset = curvature != 0.0 ? 0.5 * (left - right) / curvature : 0.0;
    const double step = offset > 0.0 ? wavelengths[i + 1] - wavelengths[i] : wavelengths[i] - wavelengths[i - 1];
    return wavelengths[i] + offset * step;
}

/* The strongest local maxima clearly above the mean level, strongest first. */
static int strongest_lines(int pixels, struct line *lines, int max_lines) {
    double mean = 0.0;
    int found = 0;
    for (int i = 0; i < pixels; ++i) mean += spectrum[i];
    mean /= pixels > 0 ? pixels : 1;

    for (int i = PEAK_HALF_WIDTH; i < pixels - PEAK_HALF_WIDTH; ++i) {
        int peak = spectrum[i] > 2.0 * mean;
        for (int k = i - PEAK_HALF_WIDTH; peak && k <= i + PEAK_HALF_WIDTH; ++k)
            if (k != i && (spectrum[k] > spectrum[i] || (spectrum[k] == spectrum[i] && k < i)))
                peak = 0;
        if (!peak) continue;
        /* Insert into the list kept sorted by counts, dropping the weakest. */
        int at = found < max_lines ? found++ : max_lines;
        while (at > 0 && lines[at - 1].counts < spectrum[i]) {
            if (at < max_lines) lines[at] = lines[at - 1];
            --at;
        }
        if (at < max_lines) {
            lines[at].pixel = i;
            lines[at].counts = spectrum[i];
        }
    }
    return found;
}

static int show_instrument(int index, const char *family) {
    int status = 0;
    char model[64] = {0};
    char serial[64] = {0};

    libkavri_get_model(index, &status, model, sizeof model - 1);
    if (failed("Reading the model", index, status)) return 1;
    libkavri_get_serial_number(index, &status, serial, sizeof serial - 1);
    if (failed("Reading the serial number", index, status)) return 1;
    const int pixels = libkavri_get_raw_spectrum_length(index, &status);
    if (failed("Reading the pixel count", index, status)) return 1;
    const int known = libkavri_get_wavelengths(index, &status, wavelengths, MAX_PIXELS);
    if (failed("Reading the wavelengths", index, status)) return 1;
    if (known < 2) {
        fprintf(stderr, "[%d] No wavelength table.\n", index);
        return 1;
    }
    printf("[%d] %s  model %s  serial %s  %d pixels  %.1f-%.1f nm\n", index, family, model,
           serial, pixels, wavelengths[0], wavelengths[known - 1]);

    libkavri_set_integration_time_microsec(index, &status, INTEGRATION_US);
    if (failed("Setting the integration time", index, status)) return 1;
    const int delivered = libkavri_get_reduced_spectrum(index, &status, spectrum, MAX_PIXELS);
    if (failed("Reading a spectrum", index, status)) return 1;
    int usable = delivered < known ? delivered : known;
    if (usable > MAX_PIXELS) usable = MAX_PIXELS;

    struct line lines[LINES_SHOWN];
    const int found = strongest_lines(usable, lines, LINES_SHOWN);
    printf("    spectrum of %d pixels, strongest lines:", delivered);
    for (int i = 0; i < found; ++i)
        printf("%s %.1f nm (%.0f counts)", i ? "," : "", line_centre_nm(lines[i].pixel), lines[i].counts);
    printf("%s\n", found ? "" : " none");
    return 0;
}

int main(void) {
    const int zelto = libkavri_open_all_spectrometers(FAMILY_ZELTO, 0, EVERY_INSTRUMENT);
    const int ocean = libkavri_open_all_spectrometers(FAMILY_BREVON, 0, EVERY_INSTRUMENT);
    const int total = zelto + ocean;
    printf("%d zelto and %d Ocean-compatible spectrometers open\n", zelto, ocean);
    if (total == 0) {
        fprintf(stderr, "No spectrometer found.\n");
        return 1;
    }

    int failures = 0;
    for (int index = 0; index < total; ++index)
        failures += show_instrument(index, index < zelto ? "zelto" : "Ocean-compatible");

    printf("%d closed\n", libkavri_close_all_spectrometers(0));
    return failures ? 1 : 0;
}
