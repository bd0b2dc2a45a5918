// The reasons table the tools compile in agrees with the words they use, and a failed
// transfer's libusb status maps to the reason the user is told.
#include "acquisition/reasons.h"

#include <gtest/gtest.h>
#include <libusb.h>

using kavri::acquisition::Reason;

TEST(Reasons, EveryReasonHasItsRowAndCode) {
    struct Case {
        Reason reason;
        const char* word;
        int exit_code;
        int http_status;
    };
    const Case cases[] = {
        {Reason::no_such_instrument, "no_such_instrument", 3, 404},
        {Reason::out_of_range, "out_of_range", 2, 400},
        {Reason::wrong_state, "wrong_state", 1, 409},
        {Reason::settings_mismatch, "settings_mismatch", 2, 409},
        {Reason::transfer_failed, "transfer_failed", 1, 502},
        {Reason::interrupted, "interrupted", 130, 503},
        {Reason::internal, "internal", 1, 500},
        {Reason::unauthorized, "unauthorized", 1, 401},
        {Reason::headers_too_large, "headers_too_large", 2, 431},
    };
    for (const auto& c : cases) {
        const auto& row = kavri::acquisition::reason_row(c.reason);
        EXPECT_EQ(row.word, c.word);
        EXPECT_EQ(row.exit_code, c.exit_code) << c.word;
        EXPECT_EQ(row.http_status, c.http_status) << c.word;
        EXPECT_FALSE(row.means.empty()) << c.word;
    }
}

TEST(Reasons, LibusbStatusesMapToReasons) {
    using kavri::acquisition::reason_for_libusb_status;
    EXPECT_EQ(reason_for_libusb_status(LIBUSB_ERROR_NO_DEVICE), Reason::not_connected);
    EXPECT_EQ(reason_for_libusb_status(LIBUSB_ERROR_ACCESS), Reason::permission_denied);
    EXPECT_EQ(reason_for_libusb_status(LIBUSB_ERROR_BUSY), Reason::busy);
    EXPECT_EQ(reason_for_libusb_status(LIBUSB_ERROR_TIMEOUT), Reason::transfer_failed);
    EXPECT_EQ(reason_for_libusb_status(LIBUSB_ERROR_IO), Reason::transfer_failed);
    EXPECT_EQ(reason_for_libusb_status(-12345), Reason::transfer_failed);  // no name in the table
}
