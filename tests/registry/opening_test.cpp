#include "plain_instrument.h"
#include "sim_test.h"

#include "kavri.h"

namespace kavri::test {
namespace {

class Opening : public SimTest {};

TEST_F(Opening, TwoZeltoInstruments) {
    plug<PlainInstrument>(kZeltoVendor);
    plug<PlainInstrument>(kZeltoVendor);
    EXPECT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
}

}  // namespace
}  // namespace kavri::test
