/* A program built against an installed libkavri, with pkg-config and with find_package.
 * It prints the file the library was loaded from, so that a check can tell the install
 * under test from another copy on the machine. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <kavri.h>
#include <stdio.h>

int main(void) {
    /* Nothing is open, so a per-device call answers 0 and leaves status untouched. */
    int status = 12345;
    int pixels = libkavri_get_raw_spectrum_length(0, &status);
    Dl_info where;
    if (!dladdr((void *)libkavri_get_raw_spectrum_length, &where) || !where.dli_fname) return 2;
    printf("kavri consumer: pixels %d, status %d\nlibrary %s\n", pixels, status, where.dli_fname);
    return pixels == 0 && status == 12345 ? 0 : 1;
}
