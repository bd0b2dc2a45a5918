/* Prints the serial number of the first zelto instrument. */
#include "kavri.h"

#include <stdio.h>

int main(void) {
    char serial[64] = {0};
    int status = 0;
    if (libzelto_open_all_spectrometers(0, 0) != 1) return 1;
    libzelto_get_serial_number(0, &status, serial, (int)sizeof serial - 1);
    printf("serial=%s\n", serial);
    libzelto_close_all_spectrometers(0);
    return 0;
}
