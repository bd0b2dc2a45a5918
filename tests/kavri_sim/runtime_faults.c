/* Run under `kavri-sim --zelto 2`, with the path of kavri-sim as its argument: pulls the
 * cable of an instrument during a spectrum read, plugs it back, silences and wakes it,
 * each through `kavri-sim ctl`, and checks what the library's callers see. Prints
 * "runtime faults passed" when every check held. */
#include "kavri.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kNoDevice = -4, kTimeout = -7, kPixels = 4096 };

static const char* sim_program;
static int failures;

static void check(int ok, const char* what) {
    if (!ok) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

static int ctl(const char* verb, int index) {
    char command[1024];
    snprintf(command, sizeof command, "%s ctl %s %d", sim_program, verb, index);
    return system(command);
}

static void* unplug_soon(void* unused) {
    (void)unused;
    usleep(300 * 1000);  /* well inside the 2 s exposure being read */
    check(ctl("unplug", 0) == 0, "ctl unplug answers 0");
    return NULL;
}

static int serial_of(int index, char* serial, int size, int* status) {
    memset(serial, 0, (size_t)size);
    return libzelto_get_serial_number(index, status, serial, size - 1);
}

/* The index the instrument with this serial number has now, or -1. */
static int index_of(const char* wanted, int count) {
    char serial[64];
    int status = 0;
    for (int i = 0; i < count; ++i)
        if (serial_of(i, serial, sizeof serial, &status) > 0 && status == 0 && strcmp(serial, wanted) == 0)
            return i;
    return -1;
}

int main(int argc, char** argv) {
    static double counts[kPixels];
    char first[64], serial[64];
    int status = 0;
    if (argc != 2) return 2;
    sim_program = argv[1];

    check(libzelto_open_all_spectrometers(0, -1) == 2, "two instruments at the start");
    check(serial_of(0, first, sizeof first, &status) > 0 && status == 0, "serial of instrument 0");

    /* The cable goes while a 2 s spectrum is on its way: the read ends with "no device",
     * not with a timeout, and so do later calls. The other instrument goes on. */
    libzelto_set_integration_time_microsec(0, &status, 2000000);
    pthread_t puller;
    pthread_create(&puller, NULL, unplug_soon, NULL);
    libzelto_get_raw_spectrum(0, &status, counts, kPixels);
    pthread_join(puller, NULL);
    check(status == kNoDevice, "the read in flight fails with no device");
    serial_of(0, serial, sizeof serial, &status);
    check(status == kNoDevice, "a later call fails with no device");
    libzelto_get_raw_spectrum(1, &status, counts, kPixels);
    check(status == 0, "the other instrument still answers");

    /* Plugged back: a new enumeration finds both, the returned one with its serial
     * number, and it measures again. */
    check(ctl("replug", 0) == 0, "ctl replug answers 0");
    libzelto_close_all_spectrometers(0);
    check(libzelto_open_all_spectrometers(0, -1) == 2, "two instruments after the re-plug");
    const int back = index_of(first, 2);
    check(back >= 0, "the re-plugged instrument is found by its serial number");
    libzelto_set_integration_time_microsec(back, &status, 10000);
    libzelto_get_raw_spectrum(back, &status, counts, kPixels);
    check(status == 0, "the re-plugged instrument measures");

    /* Silenced it times out; woken it answers again, on the same open handle. */
    check(ctl("silence", 0) == 0, "ctl silence answers 0");
    serial_of(back, serial, sizeof serial, &status);
    check(status == kTimeout, "a silenced instrument times out");
    check(ctl("wake", 0) == 0, "ctl wake answers 0");
    serial_of(back, serial, sizeof serial, &status);
    check(status == 0 && strcmp(serial, first) == 0, "a woken instrument answers");

    libzelto_close_all_spectrometers(0);
    if (failures == 0) printf("runtime faults passed\n");
    return failures == 0 ? 0 : 1;
}
