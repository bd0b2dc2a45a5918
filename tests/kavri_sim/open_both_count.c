/* Prints how many instruments an open-all of each family finds ("zelto ocean"), with
 * every one of them open at once, then closes them. */
#include "kavri.h"

#include <stdio.h>

int main(void) {
    int zelto = libzelto_open_all_spectrometers(0, -1);
    int ocean = libbrevon_open_all_spectrometers(0, -1);
    printf("%d %d\n", zelto, ocean);
    libbrevon_close_all_spectrometers(0);
    return 0;
}
