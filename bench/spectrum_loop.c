/* The C side of the Python stream benchmark: `count` spectrum reads in a plain loop into
 * one buffer, through the entry point the caller hands over (the Python benchmark passes
 * libkavri_get_raw_spectrum of the library it loaded, so both sides read the same open
 * instrument). Answers the seconds the loop took, or -1 when a read failed. */
#include <stdlib.h>
#include <time.h>

typedef int (*spectrum_read)(int index, int *status, double *spectrum, int count);

double kavri_bench_spectrum_loop(spectrum_read read, int index, int pixels, int count) {
    double *values = malloc(sizeof(double) * (size_t)pixels);
    if (values == NULL) return -1.0;
    struct timespec begun, ended;
    clock_gettime(CLOCK_MONOTONIC, &begun);
    int failed = 0;
    for (int i = 0; i < count && !failed; ++i) {
        int status = 0;
        failed = read(index, &status, values, pixels) < pixels || status != 0;
    }
    clock_gettime(CLOCK_MONOTONIC, &ended);
    free(values);
    if (failed) return -1.0;
    return (double)(ended.tv_sec - begun.tv_sec) + (double)(ended.tv_nsec - begun.tv_nsec) * 1e-9;
}
