/* Opens every zelto and Ocean-compatible spectrometer, lists what was opened and closes
 * them again. Run it against simulated instruments with
 *     kavri-sim -- ./list_instruments
 */
#include "kavri.h"

#include <stdio.h>

enum { FAMILY_ZELTO = 0, FAMILY_BREVON = 2 };

int main(void) {
    /* Zelto first: a later open-all of the other family keeps these records (its own
     * list is not held yet), so the Ocean-compatible instruments follow them. */
    const int zelto = libkavri_open_all_spectrometers(FAMILY_ZELTO, 0, -1);
    const int ocean = libkavri_open_all_spectrometers(FAMILY_BREVON, 0, -1);
    printf("opened %d zelto and %d Ocean-compatible instrument(s)\n", zelto, ocean);

    for (int index = 0; index < zelto + ocean; ++index) {
        char model[64] = {0};
        char serial[64] = {0};
        int status = 0;
        libkavri_get_model(index, &status, model, (int)sizeof model - 1);
        libkavri_get_serial_number(index, &status, serial, (int)sizeof serial - 1);
        const int pixels = libkavri_get_raw_spectrum_length(index, &status);
        printf("%d: %-16s model %-16s serial %-12s %5d pixels  (status %d)\n", index,
               index < zelto ? "zelto" : "Ocean-compatible", model, serial, pixels, status);
    }

    /* Each family's close-all closes every record and releases that family's list. */
    const int closed = libzelto_close_all_spectrometers(0) + libbrevon_close_all_spectrometers(0);
    printf("closed %d instrument(s)\n", closed);
    return zelto + ocean > 0 ? 0 : 1;
}
