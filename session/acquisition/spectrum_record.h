// One spectrum as the tools pass it on: which instrument, when, with which settings, and
// what came back. The acquisition runs produce a stream of these; every file writer takes
// them one at a time and has the spectrum on disk before it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kavri::acquisition {

struct CorrectionSpectrum;  // corrections.h

using WallClock = std::chrono::system_clock;

// What stays the same for every spectrum of one instrument in a run.
struct InstrumentInfo {
    int index = 0;                       // the instrument's number in this run (from 0, as
                                         // the tools list them; stays when device indices move)
    std::string family;                  // "zelto" or "ocean"
    std::string model;
    std::string serial_number;           // without the Ocean-compatible "~"
    int pixel_count = 0;
    std::vector<double> wavelengths_nm;  // one per pixel
    std::vector<int> electric_dark_pixels;  // pixels light never reaches (none: empty)
    // Why wavelengths_nm cannot label the spectra (the tools then write pixel numbers);
    // empty when they can.
    std::string calibration_problem;
    // What the library fell back to in reading the identity ("slot 4 holds ..."), for warnings.
    std::vector<std::string> notes;

    bool calibrated() const { return calibration_problem.empty(); }
};

struct SpectrumRecord {
    std::shared_ptr<const InstrumentInfo> instrument;
    std::uint64_t sequence = 0;          // per instrument, from 0, in the order taken
    WallClock::time_point started;       // just before the read was asked for
    WallClock::time_point ended;         // when the last byte was in
    int integration_time_us = 0;         // the settings in force for this spectrum, as set by
    int averages = 1;                    // the run (0 integration time: the run left it as
    int boxcar = 0;                      // the instrument had it)
    std::string kind;                    // "raw", "reduced", "processed", "dark-corrected",
                                         // "transmittance", "absorbance"
    int status = 0;                      // 0, or the libusb error code of the read
    bool complete = true;                // false: fewer values arrived than pixels
    std::vector<double> values;          // counts (or the corrected quantity), one per pixel;
                                         // NaN where none arrived or a ratio has no value
    // The dark and reference these values were corrected with (none: not used for this
    // spectrum), for the files to name them.
    std::shared_ptr<const CorrectionSpectrum> dark;
    std::shared_ptr<const CorrectionSpectrum> reference;
    // Asked for (Corrections::keep_raw) and corrected: the counts as the instrument sent
    // them; else empty.
    std::vector<double> raw;
};

// A file format. write() has the record on disk (written and flushed) when it returns
// and throws std::runtime_error naming the file and the cause when it cannot; close()
// finishes the file so that it stays well-formed (also after SIGINT or SIGTERM).
class RecordWriter {
public:
    virtual ~RecordWriter() = default;
    virtual void write(const SpectrumRecord& record) = 0;
    // Several spectra at once, in order, for a format that rewrites its file whole:
    // rewritten once for all of them (batches() answers true), all or none on a failure.
    virtual bool batches() const { return false; }
    virtual void write_batch(const std::vector<SpectrumRecord>& records) {
        for (const auto& record : records) write(record);
    }
    virtual void close() = 0;
};

// "2026-12-24T11:01:15.123456Z"
std::string iso8601_utc(WallClock::time_point t);

}  // namespace kavri::acquisition
