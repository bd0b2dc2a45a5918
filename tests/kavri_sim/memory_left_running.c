/* kavri-sim left running keeps its memory: the resident size of the simulator (this
 * program's parent) after 2000 more spectra is within 2 MiB of what it was after the
 * first 200. Each raw spectrum is 4 KiB on the wire; a simulator that kept them all
 * would grow by 8 MiB. */
#include "kavri.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long resident_kib(pid_t pid) {
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE *status = fopen(path, "r");
    if (status == NULL) return -1;
    long kib = -1;
    while (fgets(line, sizeof line, status) != NULL) {
        if (strncmp(line, "VmRSS:", 6) == 0) kib = strtol(line + 6, NULL, 10);
    }
    fclose(status);
    return kib;
}

static int read_spectra(int count, double *values, int pixels) {
    for (int i = 0; i < count; ++i) {
        int status = 0;
        if (libzelto_get_raw_spectrum(0, &status, values, pixels) < pixels || status != 0) return -1;
    }
    return 0;
}

int main(void) {
    const pid_t simulator = getppid();
    if (libzelto_open_all_spectrometers(0, 0) != 1) return 1;
    int status = 0;
    libzelto_set_integration_time_microsec(0, &status, 1);
    const int pixels = libzelto_get_raw_spectrum_length(0, &status);
    double *values = malloc(sizeof(double) * 4096);
    if (values == NULL || pixels <= 0 || pixels > 4096) return 1;
    if (read_spectra(200, values, pixels) != 0) return 1;
    const long before = resident_kib(simulator);
    if (read_spectra(2000, values, pixels) != 0) return 1;
    const long after = resident_kib(simulator);
    libzelto_close_all_spectrometers(0);
    free(values);
    printf("simulator resident: %ld KiB after 200 spectra, %ld KiB after 2200\n", before, after);
    if (before <= 0 || after <= 0) return 1;
    puts(after - before <= 2048 ? "memory kept" : "FAILED: the simulator grew");
    return 0;
}
