// The newest spectrum and state of every instrument, as the push stream sends them.
// Acquisition threads publish and never wait for a reader; each stream reader takes the
// newest frame of each instrument when it is ready for one, so frames a slow browser
// had no time for are dropped instead of queued.
#pragma once

#include "acquisition/spectrum_record.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kavri::view {

// One message of the push stream: its event name and its JSON text.
struct Frame {
    std::string event;  // "spectrum" or "state"
    std::string data;
};

class FrameBoard {
public:
    // `instruments`: how many there are; `history`: the records kept per instrument so
    // that "save" finds the spectrum a page shows although newer ones have come since.
    FrameBoard(int instruments, std::size_t history);

    void publish_spectrum(int index, std::shared_ptr<const acquisition::SpectrumRecord> record);
    void publish_state(int index, std::string state_json);

    // The newest record of an instrument, or the one with `sequence` while it is kept.
    std::shared_ptr<const acquisition::SpectrumRecord> latest(int index) const;
    std::shared_ptr<const acquisition::SpectrumRecord> find(int index, std::uint64_t sequence) const;

    // What one stream reader has seen: a version per instrument and kind of frame.
    struct Cursor {
        std::vector<std::uint64_t> spectrum_versions;
        std::vector<std::uint64_t> state_versions;
        std::size_t turn = 0;  // the instrument whose spectrum next_newer() looks at first
    };
    Cursor new_cursor() const;

    // Waits up to `timeout` for a frame newer than `cursor` and answers the newest of
    // each instrument (states first), moving the cursor on. Empty on timeout or stop.
    std::vector<std::shared_ptr<const Frame>> wait_newer(Cursor& cursor, std::chrono::milliseconds timeout);

    // One frame newer than `cursor`, without waiting: a state if any changed, else the
    // newest spectrum of the next instrument in turn that has one. A reader that takes
    // one frame at a time gets each instrument's newest when it is ready for it, however
    // slow it is. Null when there is none.
    std::shared_ptr<const Frame> next_newer(Cursor& cursor);

    // Wakes every waiting reader for good.
    void stop();
    bool stopped() const;

private:
    struct Slot {
        std::uint64_t spectrum_version = 0;
        std::shared_ptr<const Frame> spectrum;
        std::uint64_t state_version = 0;
        std::shared_ptr<const Frame> state;
        std::vector<std::shared_ptr<const acquisition::SpectrumRecord>> history;  // oldest first
    };
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::size_t history_size_;
    bool stopped_ = false;
};

// The x axis a page draws an instrument's spectra against: "wavelength_nm", or "pixel"
// where its calibration is unusable (acquisition/calibration.h), as the files do.
const char* x_axis_name(const acquisition::InstrumentInfo& instrument);

// The JSON text of a spectrum record: metadata, values, its strongest lines and how
// many pixels saturated; wavelengths too when asked (the stream leaves them out: a page
// has them from /api/instruments).
std::string spectrum_json(const acquisition::SpectrumRecord& record, bool with_wavelengths);

}  // namespace kavri::view
