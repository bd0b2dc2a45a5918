// Enumeration, opening and closing through the zelto entry points, over the real libusb.
// Which instrument a device index designates is seen by sending a command to the index
// and looking at which instrument received the frame.
#include "plain_instrument.h"
#include "sim_test.h"

#include "kavri.h"

#include <libusb.h>

#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>

namespace kavri::test {
namespace {

using sim::Faults;
using Models = std::vector<std::shared_ptr<PlainInstrument>>;

constexpr std::uint8_t kZeltoSetAverage = 0x21;

class Opening : public SimTest {
protected:
    // An instrument that acknowledges every frame at once, so probing is quick.
    std::shared_ptr<PlainInstrument> plug_instrument(std::uint16_t vendor, Faults faults = {}) {
        auto model = plug<PlainInstrument>(vendor, next_product_++);
        model->set_echo(0x81);
        model->set_faults(faults);
        models_.push_back(model);
        return model;
    }

    // For device index 0, 1, ...: the position in models_ of the instrument it reaches,
    // up to the first index that reaches none (the registry count).
    std::vector<int> layout() {
        std::vector<int> out;
        for (int index = 0; index < 16; ++index) {
            const int found = probe(index);
            if (found < 0) break;
            out.push_back(found);
        }
        return out;
    }

    // Position of the instrument a zelto command at `index` reaches; -1: none (and the
    // command answered 0 without any traffic).
    int probe(int index) {
        std::vector<std::size_t> before;
        for (auto& m : models_) before.push_back(m->frames().size());
        int status = 12345;
        const int result = libzelto_set_average(index, &status, 1);
        int found = -1;
        for (std::size_t i = 0; i < models_.size(); ++i) {
            if (models_[i]->frames().size() != before[i]) {
                EXPECT_EQ(found, -1) << "one command reached two instruments";
                found = static_cast<int>(i);
            }
        }
        EXPECT_EQ(result, found >= 0 ? 1 : 0) << "index " << index;
        if (found < 0) {
            EXPECT_EQ(status, 12345) << "status written without a transfer";
        }
        return found;
    }

    Models models_;
    int next_product_ = 1;
};

Faults refusing_open() {
    Faults f;
    f.refuse_open = true;
    return f;
}

Faults busy_interface() {
    Faults f;
    f.interface_busy = true;
    return f;
}

TEST_F(Opening, NoInstrumentOpensNothing) {
    EXPECT_EQ(libzelto_open_all_spectrometers(0, -1), 0);
    EXPECT_EQ(layout(), std::vector<int>{});
    EXPECT_EQ(libzelto_close_spectrometer(0, 0), 0);  // index at the count
    EXPECT_EQ(libzelto_close_all_spectrometers(0), 0);
    EXPECT_EQ(libzelto_close_all_spectrometers(0), 0);  // list already released
}

TEST_F(Opening, InstrumentsGetIndicesInEnumerationOrder) {
    plug_instrument(kZeltoVendor);
    plug_instrument(kZeltoVendor);
    EXPECT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
    EXPECT_EQ(layout(), (std::vector<int>{0, 1}));
}

TEST_F(Opening, OtherVendorsAreIgnoredAndAnyVendorIsAccepted) {
    plug_instrument(kOceanVendor);
    plug_instrument(kZeltoVendor);
    plug_instrument(0x1234);
    plug_instrument(kAnyVendor);
    EXPECT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
    EXPECT_EQ(layout(), (std::vector<int>{1, 3}));
}

TEST_F(Opening, AnyVendorInstrumentIsRoutedAsZelto) {
    auto any = plug_instrument(kAnyVendor);
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 1);
    int status = 0;
    EXPECT_EQ(libkavri_set_average(0, &status, 3), 1);  // routed by the record's family
    ASSERT_EQ(any->frames().size(), 1u);
    EXPECT_EQ(any->frames()[0], (sim::Bytes{kZeltoSetAverage, 3, 0}));
}

TEST_F(Opening, RepeatedOpenAllClosesEverythingAndStartsAgain) {
    plug_instrument(kZeltoVendor);
    plug_instrument(kZeltoVendor);
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
    plug_instrument(kZeltoVendor);
    EXPECT_EQ(libzelto_open_all_spectrometers(0, -1), 3);  // not 5: the two were closed first
    EXPECT_EQ(layout(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(libzelto_close_all_spectrometers(0), 3);
}

}  // namespace
}  // namespace kavri::test

namespace kavri::sim {
void PrintTo(const Faults& f, std::ostream* os) {
    *os << (f.refuse_open ? "refused open" : f.interface_busy ? "busy interface" : "no fault");
}
}  // namespace kavri::sim

namespace kavri::test {
namespace {

// A device that cannot be opened or claimed is skipped: it gets no index and does not
// count; the instruments after it move up.
class SkippedDevice : public Opening, public ::testing::WithParamInterface<Faults> {};

TEST_P(SkippedDevice, IsLeftOutOfTheRegistry) {
    plug_instrument(kZeltoVendor);
    plug_instrument(kZeltoVendor, GetParam());
    plug_instrument(kZeltoVendor);
    EXPECT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
    EXPECT_EQ(layout(), (std::vector<int>{0, 2}));
}

INSTANTIATE_TEST_SUITE_P(Faults, SkippedDevice, ::testing::Values(refusing_open(), busy_interface()),
                         [](const auto& info) {
                             return std::string(info.param.refuse_open ? "refused_open" : "busy_interface");
                         });

// libusb warns at libusb_exit about handles the application left open; the library's
// close-all ends its context, so a handle leaked by a failed claim shows up there. The
// warnings are switched on before any thread starts (libusb reads LIBUSB_DEBUG in each
// libusb_init) and collected here instead of printed.
std::mutex warnings_mutex;
std::string libusb_warnings;

void LIBUSB_CALL collect_libusb_log(libusb_context*, enum libusb_log_level, const char* text) {
    std::lock_guard lock(warnings_mutex);
    libusb_warnings += text;
}

const bool libusb_warnings_on = [] {
#ifdef _WIN32
    _putenv_s("LIBUSB_DEBUG", "2");
#else
    setenv("LIBUSB_DEBUG", "2", 1);
#endif
    libusb_set_log_cb(nullptr, collect_libusb_log, LIBUSB_LOG_CB_GLOBAL);
    return true;
}();

TEST_F(Opening, DeviceWhoseClaimFailedIsClosed) {
    ASSERT_TRUE(libusb_warnings_on);
    plug_instrument(kZeltoVendor, busy_interface());
    plug_instrument(kZeltoVendor);
    {
        std::lock_guard lock(warnings_mutex);
        libusb_warnings.clear();
    }
    EXPECT_EQ(libzelto_open_all_spectrometers(0, -1), 1);
    EXPECT_EQ(libzelto_close_all_spectrometers(0), 1);
    std::lock_guard lock(warnings_mutex);
    EXPECT_EQ(libusb_warnings.find("left some devices open"), std::string::npos) << libusb_warnings;
}

// Selecting one instrument: index k opens the k-th device that passes the vendor test
// (a foreign device does not count, a device that fails to open does).
struct SelectionCase {
    int index;
    int expected_result;
    int opened;  // position in the plugged list; -1: none
};

void PrintTo(const SelectionCase& c, std::ostream* os) {
    *os << "index " << c.index << " -> result " << c.expected_result << ", opens " << c.opened;
}

class Selection : public Opening, public ::testing::WithParamInterface<SelectionCase> {
protected:
    void plug_mixed() {
        plug_instrument(kZeltoVendor);                    // 0: vendor match 0
        plug_instrument(kOceanVendor);                    // 1: foreign
        plug_instrument(kAnyVendor);                      // 2: vendor match 1
        plug_instrument(kZeltoVendor, busy_interface());  // 3: vendor match 2, cannot be claimed
        plug_instrument(kZeltoVendor);                    // 4: vendor match 3
    }
    void expect_opened(int result) {
        const SelectionCase& c = GetParam();
        EXPECT_EQ(result, c.expected_result);
        EXPECT_EQ(layout(), c.opened < 0 ? std::vector<int>{} : std::vector<int>{c.opened});
    }
};

TEST_P(Selection, OpenAllWithAnIndexOpensAtMostThatDevice) {
    plug_mixed();
    expect_opened(libzelto_open_all_spectrometers(0, GetParam().index));
}

TEST_P(Selection, OpenOneAnswersWhatOpenAllAnswers) {
    plug_mixed();
    expect_opened(libzelto_open_spectrometer(GetParam().index, 0));
}

INSTANTIATE_TEST_SUITE_P(Indices, Selection,
                         ::testing::Values(SelectionCase{0, 1, 0}, SelectionCase{1, 1, 2},
                                           SelectionCase{2, 0, -1},  // the busy one
                                           SelectionCase{3, 1, 4}, SelectionCase{4, 0, -1},
                                           SelectionCase{-2, 0, -1},
                                           SelectionCase{-100, 0, -1}),
                         [](const auto& info) {
                             const int i = info.param.index;
                             return (i < 0 ? "minus_" : "") + std::to_string(i < 0 ? -i : i);
                         });

TEST_F(Opening, OpenOneAfterOpenAllReplacesTheRegistry) {
    plug_instrument(kZeltoVendor);
    plug_instrument(kZeltoVendor);
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
    EXPECT_EQ(libzelto_open_spectrometer(1, 0), 1);
    EXPECT_EQ(layout(), std::vector<int>{1});
}

// Closing one instrument: {index, result, layout afterwards} with three open.
struct CloseCase {
    int index;
    int expected_result;
    std::vector<int> remaining;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << "close index " << c.index; }

class CloseOne : public Opening, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseOne, RemovesTheRecordAndShiftsTheRest) {
    for (int i = 0; i < 3; ++i) plug_instrument(kZeltoVendor);
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 3);
    const CloseCase& c = GetParam();
    EXPECT_EQ(libzelto_close_spectrometer(c.index, 0), c.expected_result);
    EXPECT_EQ(layout(), c.remaining);
}

INSTANTIATE_TEST_SUITE_P(Indices, CloseOne,
                         ::testing::Values(CloseCase{0, 1, {1, 2}}, CloseCase{1, 1, {0, 2}},
                                           CloseCase{2, 1, {0, 1}},
                                           CloseCase{3, 0, {0, 1, 2}},   // at the count
                                           CloseCase{7, 0, {0, 1, 2}},   // beyond it
                                           CloseCase{-1, 1, {0, 1, 2}},  // negative: nothing closed
                                           CloseCase{-5, 1, {0, 1, 2}}),
                         [](const auto& info) {
                             const int i = info.param.index;
                             return (i < 0 ? "minus_" : "") + std::to_string(i < 0 ? -i : i);
                         });

TEST_F(Opening, ClosedInstrumentCanBeOpenedAgain) {
    plug_instrument(kZeltoVendor);
    plug_instrument(kZeltoVendor);
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
    ASSERT_EQ(libzelto_close_spectrometer(0, 0), 1);
    EXPECT_EQ(libzelto_open_all_spectrometers(0, -1), 2);  // its handle was really closed
    EXPECT_EQ(layout(), (std::vector<int>{0, 1}));
}

// Families share one registry: what a zelto call does to Ocean-compatible records.
class SharedRegistry : public Opening {
protected:
    void SetUp() override {
        Opening::SetUp();
        plug_instrument(kOceanVendor);  // 0
        plug_instrument(kZeltoVendor);  // 1
        plug_instrument(kZeltoVendor);  // 2
        ASSERT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);
    }
};

TEST_F(SharedRegistry, ZeltoRecordsFollowTheOceanRecords) {
    EXPECT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
    EXPECT_EQ(layout(), (std::vector<int>{0, 1, 2}));
}

TEST_F(SharedRegistry, CloseWithoutTheZeltoListClosesNothing) {
    EXPECT_EQ(libzelto_close_spectrometer(0, 0), 1);
    EXPECT_EQ(layout(), std::vector<int>{0});
    EXPECT_EQ(libzelto_close_all_spectrometers(0), 0);  // zelto list absent
    EXPECT_EQ(layout(), std::vector<int>{0});
}

TEST_F(SharedRegistry, CloseAllCountsTheRecordsOfEveryFamily) {
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
    EXPECT_EQ(libzelto_close_all_spectrometers(0), 3);
    EXPECT_EQ(layout(), std::vector<int>{});
    EXPECT_EQ(libbrevon_close_all_spectrometers(0), 0);  // its list is released, no record left
    EXPECT_EQ(libbrevon_close_all_spectrometers(0), 0);
}

TEST_F(SharedRegistry, RepeatedZeltoOpenAllClosesTheOceanRecordsToo) {
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
    EXPECT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
    EXPECT_EQ(layout(), (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace kavri::test
