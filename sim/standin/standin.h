// The stand-in libusb: the libusb functions the library calls, implemented over the
// instrument models instead of a USB bus. Built as a shared library on Linux (linked in
// place of the system libusb) and as libusb-1.0.dll for Windows, with libusb's own
// prototypes (stdcall on 32-bit Windows) and plain exported names.
//
// Devices: every attached instrument is one device, with one configuration, interface 0
// and bulk endpoints 0x01 OUT, 0x81 IN and 0x82 IN. libusb_get_device_list lists the
// attached instruments in the order they were attached (the earlier one first), so the
// earlier attached instrument gets the lower device index in an open-all. An instrument
// whose `unplugged` fault is on is not listed.
//
// Transfers, as the kernel and libusb would report them:
//  - an IN read waits, in real time, for the model's next reply on that endpoint until
//    the reply is ready (Reply::ready) or the timeout passes (0: no limit); on timeout it
//    answers LIBUSB_ERROR_TIMEOUT with nothing delivered;
//  - a reply longer than the read asked for delivers the bytes asked for and answers
//    LIBUSB_ERROR_OVERFLOW;
//  - `stall` answers LIBUSB_ERROR_PIPE, `unplugged` and detached devices
//    LIBUSB_ERROR_NO_DEVICE, `refuse_open` fails libusb_open with LIBUSB_ERROR_ACCESS,
//    `interface_busy` fails libusb_claim_interface with LIBUSB_ERROR_BUSY;
//  - every OUT frame and every finished IN transfer goes into the model's transfer log
//    with its timestamps (a timed-out read is logged with -ENOENT, as a cancelled one).
//
// Besides the library's ten functions it offers libusb_error_name, libusb_strerror,
// libusb_get_device and libusb_set_log_cb (the global callback) for tests and tools. With
// LIBUSB_DEBUG >= 2 at libusb_init, libusb_exit warns as libusb does when handles of its
// context are still open: "libusb: warning [libusb_exit] application left some devices
// open", to the log callback or stderr.
//
// On Windows libusb_kernel_driver_active answers LIBUSB_ERROR_NOT_SUPPORTED, as
// libusb's Windows backend does; elsewhere it answers 0 (no kernel driver bound).
//
// Thread-safe: the controls below may be called while the library waits in a transfer.
#pragma once

#include "instrument.h"

#include <memory>

#if defined(_WIN32)
#if defined(KAVRI_BUILDING_STANDIN)
#define KAVRI_STANDIN_API __declspec(dllexport)
#else
#define KAVRI_STANDIN_API __declspec(dllimport)
#endif
#else
#define KAVRI_STANDIN_API __attribute__((visibility("default")))
#endif

namespace kavri::sim {

// Running totals since the process started, for leak tests: compare before and after.
struct StandinCounters {
    int contexts_created = 0;       // successful libusb_init
    int contexts_exited = 0;        // libusb_exit
    int device_lists_got = 0;       // successful libusb_get_device_list
    int device_lists_freed = 0;     // libusb_free_device_list
    int handles_opened = 0;         // successful libusb_open
    int handles_closed = 0;         // libusb_close of an open handle
    int interfaces_claimed = 0;     // successful libusb_claim_interface
    int devices_alive = 0;          // device references not yet released (now, not a total)
    int invalid_handle_uses = 0;    // calls with a handle that is not open (closed twice, ...)
};

KAVRI_STANDIN_API StandinCounters standin_counters();

// While on, libusb_init answers LIBUSB_ERROR_OTHER and creates no context.
KAVRI_STANDIN_API void standin_fail_init(bool fail);
// While on, libusb_get_device_list answers LIBUSB_ERROR_NO_MEM and lists nothing.
KAVRI_STANDIN_API void standin_fail_device_list(bool fail);

// The bus side (kavri::sim::Bus over the stand-in uses these).
KAVRI_STANDIN_API void standin_attach(std::shared_ptr<Instrument> instrument);
// Unplugs every attachment of the instrument: it is no longer listed, its handles and
// pending transfers fail with LIBUSB_ERROR_NO_DEVICE, and its `unplugged` fault is set.
KAVRI_STANDIN_API void standin_detach(Instrument& instrument);
KAVRI_STANDIN_API void standin_detach_all();
// IN transfers of the instrument waiting for its reply (in libusb_bulk_transfer).
KAVRI_STANDIN_API int standin_pending_reads(const Instrument& instrument);

}  // namespace kavri::sim
