/* A program built against an installed libkavri, with pkg-config and with find_package. */
#include <kavri.h>
#include <stdio.h>

int main(void) {
    /* Nothing is open, so a per-device call answers 0 and leaves status untouched. */
    int status = 12345;
    int pixels = libkavri_get_raw_spectrum_length(0, &status);
    printf("kavri consumer: pixels %d, status %d\n", pixels, status);
    return pixels == 0 && status == 12345 ? 0 : 1;
}
