// The instruments of one tool process, each bound to its serial number. Opens every
// family through the public entry points (zelto first, then the Ocean-compatible family
// through the libbrevon_ set), reads each instrument's identity once, and numbers the
// instruments from 0 in that order: the numbers the tools show and write into files.
//
// Device indices are the library's and may change: closing or re-opening shifts them.
// Every call therefore goes through call(), which resolves an instrument's current index
// while no re-open can run. reopen() closes everything and opens again under an
// exclusive lock (every other call waits), then finds each instrument's new index by its
// family and serial number and restores the settings last set through this class.
//
// Calls on different instruments may run from different threads at the same time; the
// library runs them in parallel. Each instrument's calls take turns, first come first
// served (its turn), so any thread may call on any instrument. Lock order: the gate, then
// one instrument's turn, then the library's own locks. A thread that holds the gate or a
// turn (inside call(), or through a Hold) may call again: it goes in at once.
#pragma once

#include "acquisition/field_limits.h"
#include "acquisition/reasons.h"
#include "acquisition/spectrum_record.h"
#include "acquisition/usb_bus.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kavri::acquisition {

// An instrument's text (up to its NUL or max_length bytes) with every byte that is not
// printable ASCII as '?': texts come from EEPROM and must not steer a terminal.
std::string printable(const char* text, std::size_t max_length);

// "LIBUSB_ERROR_TIMEOUT (-7)" for a status the library reported.
std::string status_name(int status);

// One operation that failed on one instrument. what() reads, for example,
// "instrument 1 (QS2018, S10432): reading a raw spectrum failed: LIBUSB_ERROR_TIMEOUT (-7)":
// who, then the operation, then the cause.
class InstrumentError : public std::runtime_error {
public:
    InstrumentError(int instrument, const std::string& who, const std::string& operation, const std::string& cause,
                    int status = 0)
        : std::runtime_error(who + ": " + operation + " failed: " + cause),
          instrument_(instrument), who_(who), operation_(operation), cause_(cause), status_(status) {}
    // A failure that is no single operation's ("instrument 0 (zelto) reports no pixels"),
    // or an identity that could not be read, with the status of its failed transfer.
    InstrumentError(int instrument, const std::string& message, int status = 0)
        : std::runtime_error(message), instrument_(instrument), who_(message), status_(status) {}
    int instrument() const { return instrument_; }
    const std::string& who() const { return who_; }
    const std::string& operation() const { return operation_; }
    const std::string& cause() const { return cause_; }
    int status() const { return status_; }  // the libusb error; 0 when no transfer failed
    bool unplugged() const;                 // the instrument left the bus

private:
    int instrument_;
    std::string who_;
    std::string operation_;
    std::string cause_;
    int status_ = 0;
};

// A spectrum needed whole (a dark one) that arrived short; no transfer failed.
class IncompleteSpectrum : public InstrumentError {
public:
    using InstrumentError::InstrumentError;
};

enum class SpectrumKind { raw, reduced, processed };
const char* kind_name(SpectrumKind kind);
std::optional<SpectrumKind> kind_from_name(const std::string& name);

// Settings a run sets; what is left out stays as the instrument has it.
struct Settings {
    std::optional<int> integration_time_us;
    std::optional<int> averages;
    std::optional<int> boxcar;
    std::optional<int> trigger_mode;
};

// Throws OutOfRange for the first setting the family cannot take (the field limits only;
// Instruments::check_settings also checks what one instrument can take).
void check_settings(const Settings& settings, Family family);

// One spectrum as the instrument delivered it.
struct Reading {
    WallClock::time_point started;
    WallClock::time_point ended;
    std::vector<double> values;  // pixel_count values; NaN where none arrived
    int delivered = 0;           // values that arrived
    bool complete = true;        // every pixel arrived (the reply had its full length)
    Settings settings;           // in force for this read, as set through Instruments (taken
                                 // under the instrument's turn: no setting came in between)
};

class Instruments {
public:
    // Opens every instrument and reads their identities. When the bus holds spectrometers
    // that could not be opened, opening_problems() says why.
    Instruments();
    ~Instruments();  // closes every instrument
    Instruments(const Instruments&) = delete;
    Instruments& operator=(const Instruments&) = delete;

    // At most this many instruments: slots are kept in place (a re-open appends new ones
    // while other threads read the old ones), so room for them is made once.
    static constexpr int most_instruments = 128;

    int count() const { return count_.load(std::memory_order_acquire); }
    Family family(int instrument) const;
    // Model, serial number, pixel count and wavelengths; null when they could not be read
    // (identity_error() then says why).
    std::shared_ptr<const InstrumentInfo> info(int instrument) const;
    std::string identity_error(int instrument) const;
    // Why the identity could not be read (none when it was), and the libusb status of that
    // failure (0 when no transfer failed: a reply that made no sense).
    std::optional<Reason> identity_reason(int instrument) const;
    int identity_status(int instrument) const;
    // Throws InstrumentError (with identity_error()) when the identity could not be read.
    const InstrumentInfo& require_info(int instrument) const;
    // "instrument 1 (QS2018, S10432)", or "instrument 1 (ocean)" before the identity is known.
    std::string label(int instrument) const;
    // The instrument with this serial number (with or without the Ocean-compatible "~");
    // of several with the same serial number, the one with this ordinal: they are told
    // apart by the order they were opened in, from 0.
    std::optional<int> find_serial(const std::string& serial, int ordinal = 0) const;
    // The instrument's ordinal among those with its serial number (0 when it is alone or
    // its identity is unknown).
    int ordinal(int instrument) const;
    // Why spectrometers on the bus were not opened (permission, busy), one line each; empty
    // when every spectrometer on the bus was opened.
    const std::string& opening_problems() const { return opening_problems_; }
    // The same, one per spectrometer that refused, with its libusb status.
    const std::vector<OpenRefusal>& opening_refusals() const { return opening_refusals_; }

    // Runs call(index, &status) with the instrument's current device index and a fresh
    // status; throws InstrumentError naming the instrument, `operation` and the libusb
    // error when a transfer failed, or when the instrument is not open (unplugged and not
    // re-opened). Answers what `call` answers.
    // Holds the gate (no reopen or close moves the device indices) and the instrument's
    // turn (no other thread's call on it runs) until destroyed; the same thread's calls
    // meanwhile go in at once. index() is the current device index, -1 when not open.
    // Ends on the thread that made it.
    class Hold {
    public:
        Hold(Instruments& owner, int instrument);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        int index() const { return index_; }

    private:
        Instruments& owner_;
        int instrument_;
        int index_ = -1;
    };
    // Whether this thread holds the gate (a reopen or close from it would wait for itself).
    bool holds_gate() const;

    template <class Call>
    auto call(int instrument, const std::string& operation, Call&& call) {
        Pass pass(*this, instrument, operation);
        int status = 0;
        auto result = call(pass.index, &status);
        if (status != 0) throw transfer_failed(instrument, operation, status);
        return result;
    }

    // Throws OutOfRange for the first setting this instrument cannot take: outside the
    // family's field limits, or a boxcar not below its pixel count (a window as wide as
    // the detector leaves no pixel to average over).
    void check_settings(int instrument, const Settings& settings) const;

    // Settings: checked as check_settings() does (OutOfRange, nothing sent), sent, and
    // remembered, so that reopen() restores them.
    void set_integration_time_us(int instrument, int microseconds);
    void set_averages(int instrument, int averages);
    void set_boxcar(int instrument, int boxcar);
    void set_trigger_mode(int instrument, int mode);
    void apply(int instrument, const Settings& settings);
    Settings settings(int instrument) const;  // as last set through this class

    // Opens (true) or closes the shutter. Answers false when the family has none.
    bool set_shutter_open(int instrument, bool open);

    // One spectrum of `kind`. A reply shorter than the pixel count (a missing trailer
    // included) gives complete == false; the values that did not arrive are NaN.
    Reading read_spectrum(int instrument, SpectrumKind kind);

    // Whether the instrument is open now (false after it was lost, until a reopen finds it).
    bool connected(int instrument) const;
    // Notes that the instrument left the bus; connected() answers false until a reopen.
    void mark_lost(int instrument);
    // Whether the bus shows a device of the lost instrument's vendor that came after it
    // was lost (worth a reopen). Looks at the bus; costs a device listing.
    bool came_back(int instrument);
    // Whether the bus shows more spectrometers of a family than it did at the last opening
    // or re-open (fewest seen since): one the instruments do not hold came onto it, worth a
    // reopen. Looks at the bus; costs a device listing per family.
    bool bus_gained();
    // Reads the instrument's identity again (model, serial number, pixel count,
    // wavelengths), as after an EEPROM write; reopen() then finds it by its new serial
    // number. Throws InstrumentError when it is not open or the read fails: the identity
    // then stays as it was.
    void refresh_identity(int instrument);
    // Closes every instrument, opens every family again, finds each instrument by family
    // and serial number and restores its settings. An instrument opened that none was
    // before gets a new number after the others (the others keep theirs), its identity
    // read. Waits for every call in flight first;
    // every call made meanwhile waits for it. Answers the instruments that are open now.
    // Throws std::logic_error from a thread that holds the gate (it would wait for itself).
    int reopen();
    // Closes every instrument for good, after the calls in flight; calls after it answer
    // "not connected". The destructor does it too.
    void close();
    // Reopens unless the instrument is open already (another thread's reopen found it);
    // answers whether it is open now.
    bool reopen_for(int instrument);

private:
    struct Slot {
        Family family = Family::zelto;
        int index = -1;  // current device index; -1: not open
        std::shared_ptr<const InstrumentInfo> info;
        std::string identity_error;
        std::optional<Reason> identity_reason;
        int identity_status = 0;
        Settings settings;
        int lowest_on_bus = -1;  // while lost: fewest devices of its vendor seen on the bus
        // An adopted instrument's serial number as the re-open read it, which binds it
        // when its identity could not be read (else every re-open would adopt it again).
        std::string adopted_serial;
    };

    // A call's hold on the gate and its instrument's turn; throws InstrumentError when the
    // instrument is not open.
    class Pass {
    public:
        Pass(Instruments& owner, int instrument, const std::string& operation);
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        int index = -1;

    private:
        Hold hold_;
    };

    // One instrument's turn: a lock granted in the order asked for (a ticket lock), that
    // the thread holding it may take again.
    class Turn {
    public:
        void lock();
        void unlock();

    private:
        std::mutex mutex_;
        std::condition_variable changed_;
        std::uint64_t next_ticket_ = 0;
        std::uint64_t serving_ = 0;
        std::thread::id holder_;
        int depth_ = 0;
    };

    InstrumentError transfer_failed(int instrument, const std::string& operation, int status) const;
    // Checks a setting as check_settings() does, sends it and remembers it.
    void send_setting(int instrument, const char* operation, int value,
                      int (*send)(int, int*, int), std::optional<int> Settings::*remembered);
    void open_all();
    void close_all();
    // Reads identity of the instrument at a device index (used at opening and reopen).
    struct Identity {
        std::shared_ptr<InstrumentInfo> info;  // null: not read
        std::string error;
        std::optional<Reason> reason;
        int status = 0;
    };
    Identity read_identity(int index, Family family, int number);
    const Slot& slot_at(int instrument) const;
    Slot& slot_at(int instrument);
    // New slots for instruments opened at these device indices; the gate is held exclusively.
    // Answers how many were adopted.
    struct Opened {
        Family family;
        std::string serial;
        int index;
    };
    int adopt(const std::vector<Opened>& opened);
    // Spectrometers of each family on the bus now, as the baseline bus_gained() compares with.
    void note_bus();
    void restore_settings(int instrument);
    int reopen_locked();
    void enter_shared();
    void leave_shared();

    // Room for most_instruments made at opening: push_back never moves a slot that
    // another thread reads; count_ publishes a new one once it is complete.
    std::vector<Slot> slots_;
    std::vector<std::unique_ptr<Turn>> turns_;  // one per slot
    std::atomic<int> count_{0};
    // Identities replaced by refresh_identity(), kept so that a reference require_info()
    // gave out stays valid.
    std::vector<std::shared_ptr<const InstrumentInfo>> retired_infos_;
    std::array<int, 2> bus_baseline_{-1, -1};  // zelto, Ocean-compatible; guarded by gate_mutex_
    std::string opening_problems_;
    std::vector<OpenRefusal> opening_refusals_;

    // The gate between calls and reopen.
    mutable std::mutex gate_mutex_;
    std::condition_variable gate_changed_;
    int calls_in_flight_ = 0;
    bool reopen_waiting_ = false;
    bool reopening_ = false;
    bool closed_ = false;
    std::mutex reopen_mutex_;  // one reopen at a time
};

}  // namespace kavri::acquisition
