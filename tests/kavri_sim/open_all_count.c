/* Prints how many zelto instruments an open-all finds, then closes them. */
#include "kavri.h"

#include <stdio.h>

int main(void) {
    int opened = libzelto_open_all_spectrometers(0, -1);
    printf("%d\n", opened);
    libzelto_close_all_spectrometers(0);
    return 0;
}
