// A simulated instrument: pure C++, no USB code. A bus adapter (umockdev on Linux, the
// stand-in libusb elsewhere) hands it every bulk OUT frame and asks it for the replies
// its IN endpoints deliver. Thread-safe: buses call it from their own threads.
#pragma once

#include "lamp.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavri::sim {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Fault switches, read by the buses and by the instrument itself.
struct Faults {
    bool refuse_open = false;        // opening the device fails
    bool interface_busy = false;     // claiming interface 0 fails
    bool silent = false;             // frames are taken, nothing ever answers
    int short_reply = -1;            // >= 0: every reply is cut to this many bytes
    int oversized_reply = 0;         // > 0: every reply grows by this many bytes
    bool stall = false;              // every transfer fails with a stalled endpoint
    bool unplugged = false;          // the device is gone from the bus; queued replies are lost
    int unplug_after_transfers = -1; // >= 0: unplugs itself after that many transfers
    bool eeprom_read_only = false;   // slot writes are acknowledged and dropped
    int unplug_at_slot_write = -1;   // >= 0: unplugs itself as slot write N (from 0) arrives, storing nothing
    int silence_at_slot_write = -1;  // >= 0: falls silent (as `silent`) as slot write N arrives, storing nothing
};

// One bulk transfer as the instrument saw it.
struct Transfer {
    Clock::time_point submitted;   // when the host started the transfer
    Clock::time_point completed;   // when it finished (or was cancelled)
    std::uint8_t endpoint = 0;     // 0x01 OUT; 0x81, 0x82 IN
    int requested = 0;             // bytes the host asked for (IN) or sent (OUT)
    Bytes data;                    // the frame (OUT) or the bytes delivered (IN)
    int result = 0;                // 0, or a negative errno as the kernel reports it
};

struct Reply {
    Bytes data;
    Clock::time_point ready;  // not delivered before this
};

class Instrument {
public:
    Instrument(std::uint16_t vendor_id, std::uint16_t product_id, std::string name);
    virtual ~Instrument() = default;
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;

    std::uint16_t vendor_id() const { return vendor_id_; }
    std::uint16_t product_id() const { return product_id_; }
    const std::string& name() const { return name_; }  // for logs and the USB serial string

    // --- faults, settings and log, for tests and kavri-sim ---
    Faults faults() const;
    void set_faults(const Faults& faults);
    // Run after every set_faults, on the caller's thread without the instrument's lock:
    // a bus applies there the faults that act before any transfer (refuse_open).
    void set_faults_listener(std::function<void()> listener);
    std::vector<Transfer> transfers() const;
    std::vector<Bytes> frames() const;  // the OUT frames only, in order
    void clear_log();
    // What the log keeps from now on: every transfer (the default, for tests), the OUT
    // frames only, or nothing. A simulator left running keeps no more than it reads back: a spectrum's
    // IN transfer is kilobytes, and the log is never emptied.
    enum class Kept { everything, frames, nothing };
    void keep_in_log(Kept kept);
    // Power returns after an unplug: the unplug faults (unplugged, unplug_after_transfers,
    // unplug_at_slot_write, silence_at_slot_write, silent) clear, queued replies are lost
    // and the settings go back to their power-on values; the EEPROM and the other fault
    // switches stay. Bus::replug calls it.
    void power_cycle();

    // The light: where the optics put each pixel (by default what the EEPROM says) and
    // the lamp in front of the slit. Instruments without spectra keep neither.
    virtual std::vector<double> wavelengths_nm() const { return {}; }
    // Pixel i sees wavelength_nm[i] from now on, whatever the EEPROM says (one per pixel).
    virtual void set_optics(std::vector<double> wavelength_nm) { (void)wavelength_nm; }
    virtual std::vector<LampLine> lamp_lines() const { return {}; }
    virtual void set_lamp_lines(std::vector<LampLine> lines) { (void)lines; }

    // EEPROM slots: raw bytes as the instrument stores them.
    Bytes slot(int number) const;
    void set_slot(int number, Bytes content);
    void set_slot_text(int number, const std::string& text);  // stored with its NUL
    void clear_slots();  // every slot erased, as a new EEPROM

    // --- bus side ---
    // An OUT frame arrived on 0x01. Answers the transfer result (0 or -errno).
    int receive(std::span<const std::uint8_t> frame, Clock::time_point submitted);
    // The next reply queued on an IN endpoint, if any, without taking it.
    std::optional<Clock::time_point> reply_ready(std::uint8_t endpoint) const;
    // Takes the next reply of an endpoint (faults applied).
    std::optional<Reply> take_reply(std::uint8_t endpoint);
    // Records a finished IN transfer and counts it toward unplug_after_transfers.
    void log_in(const Transfer& transfer);
    // Whether transfers currently fail, and with which -errno (0: they do not).
    int transfer_error() const;

protected:
    // Called with the instrument's lock held: decode one frame and queue replies.
    virtual void handle_frame(std::span<const std::uint8_t> frame) = 0;
    // Called with the lock held on a power cycle: forget what the commands set.
    virtual void power_on_locked() {}
    void queue_reply(std::uint8_t endpoint, Bytes data,
                     std::chrono::microseconds delay = std::chrono::microseconds{0});

    // Slot access for subclasses (lock already held).
    Bytes& slot_locked(int number) { return eeprom_[number]; }
    std::map<int, Bytes>& eeprom_locked() { return eeprom_; }
    const Faults& faults_locked() const { return faults_; }
    // Called (lock held) as a slot write arrives: true when it unplugs the instrument or
    // silences it (unplug_at_slot_write, silence_at_slot_write), and the write must then
    // store nothing and answer nothing.
    bool slot_write_cut_off_locked();

    mutable std::mutex mutex_;

private:
    void count_transfer_locked();
    int slot_writes_seen_ = 0;

    std::uint16_t vendor_id_;
    std::uint16_t product_id_;
    std::string name_;
    Faults faults_;
    std::function<void()> faults_listener_;
    int transfers_seen_ = 0;
    Kept kept_ = Kept::everything;
    std::vector<Transfer> log_;
    std::map<int, Bytes> eeprom_;
    std::map<std::uint8_t, std::deque<Reply>> replies_;
};

}  // namespace kavri::sim
