/* Built through the Windows kit's CMake package (kavri::kavri_session) and run under wine:
 * the session DLL loads, with libkavri.dll beside it, and answers from its tables. The
 * check compares the line with VERSION and bindings/python/kavri/reasons.json. */
#include <kavri_session.h>
#include <stdio.h>

int main(void) {
    int count = kavri_session_reason_count();
    const char* first = kavri_session_reason_word(1);
    /* libusb's LIBUSB_ERROR_NO_DEVICE: the instrument is gone. */
    const char* gone = kavri_session_reason_word(kavri_session_reason_for_libusb_status(-4));
    if (kavri_session_reason_word(0) != NULL || kavri_session_reason_word(count + 1) != NULL) return 3;
    printf("version %s, reasons %d, first %s, no device %s\n", kavri_session_version(), count,
           first ? first : "(none)", gone ? gone : "(none)");
    return first != NULL && gone != NULL ? 0 : 1;
}
