// Counts heap allocations made on one thread, split into those made inside
// libusb_bulk_transfer (libusb's and the bus emulation's own) and all others (the
// library's own code, when nothing else runs on the thread).
#pragma once

namespace kavri::test {

struct HeapCount {
    long own = 0;   // outside libusb_bulk_transfer
    long usb = 0;   // inside libusb_bulk_transfer
    long transfers = 0;
};

// Starts counting on the calling thread, from zero.
void start_counting();
// Stops counting and answers what was counted since start_counting().
HeapCount stop_counting();

}  // namespace kavri::test
