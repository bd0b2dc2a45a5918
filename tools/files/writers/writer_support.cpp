/*
 * Turns text into bytes on a file descriptor and spells the numbers, names and correction fields
 * the formats share. Appending is replacing an empty tail, so both paths run through
 * replace_tail() and then write_at(). The tracked size moves only once a write has fully
 * succeeded, which makes it the length to cut back to after a failure. Closing drops the
 * descriptor first, and later writes are refused.
 */
#include "writer_support.h"

#include "acquisition/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace kavri::acquisition {

// For "-", owned_ and rewritable_ stay false: the descriptor is never closed here and takes
// appends only. path_ is reworded because fail() puts it in the message.
OutputFile::OutputFile(const std::string& path, bool sync) : path_(path), sync_(sync) {
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        path_ = "standard output";
    } else {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) fail(errno);
        owned_ = true;
        struct stat st {};
        // Opening by name does not imply a regular file: /dev/null opens too, but is then
        // append-only.
        rewritable_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    }
}

OutputFile::~OutputFile() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

void OutputFile::fail(int error) const {
    throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(error));
}

// Loops because the system may take only part of the text. The offset counts only for a rewritable
// file; elsewhere bytes go out in sequence. On false, some bytes may already be written and size_
// is untouched, so undoing them is the caller's job.
bool OutputFile::write_at(off_t offset, std::string_view text, int& error) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = rewritable_ ? pwrite(fd_, text.data() + done, text.size() - done,
                                               offset + static_cast<off_t>(done))
                                      : write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A result of 0 sets no errno, so it is reported as a full disk.
            error = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (sync_ && fdatasync(fd_) != 0 && errno != EINVAL) {  // EINVAL: a pipe or a terminal
        error = errno;
        return false;
    }
    return true;
}

void OutputFile::replace_tail(std::string_view text, std::string_view old_tail) {
    if (fd_ < 0) fail(EBADF);
    // With size_ 100, a 7-byte old tail and 50 bytes of text, writing starts at 93 and the new
    // size is 143.
    const off_t offset = size_ - static_cast<off_t>(old_tail.size());
    if (offset < 0 || (!rewritable_ && !old_tail.empty())) fail(ESPIPE);
    const off_t new_size = offset + static_cast<off_t>(text.size());
    int error = 0;
    // Cutting is needed only when the text is shorter than the tail it replaces; otherwise stale
    // bytes would remain after it.
    if (write_at(offset, text, error) && (new_size >= size_ || ftruncate(fd_, new_size) == 0)) {
        size_ = new_size;
        return;
    }
    if (rewritable_) {
        // Put back what was there: those bytes had their place on the disk already.
        int ignored = 0;
        write_at(offset, old_tail, ignored);
        // Drops whatever went past the old end. An error from the write itself is kept, as it is
        // the cause to report.
        if (ftruncate(fd_, size_) != 0 && error == 0) error = errno;
    }
    fail(error ? error : EIO);
}

void OutputFile::overwrite(off_t offset, std::string_view text) {
    int error = 0;
    // The range must lie within size_, since this path never updates it.
    if (!rewritable_ || offset + static_cast<off_t>(text.size()) > size_) fail(ESPIPE);
    if (!write_at(offset, text, error)) fail(error);
}

void OutputFile::close() {
    if (!owned_ || fd_ < 0) return;
    const int fd = fd_;
    // Cleared before anything can throw, so a second close() or the destructor cannot close the
    // same descriptor number again.
    fd_ = -1;
    int error = 0;
    if (sync_ && fsync(fd) != 0 && errno != EINVAL) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) fail(error);
}

void FileWriter::require_open() const {
    if (closed_) throw std::logic_error("writing to " + out_.path() + " after it was closed");
}

std::string number_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // The longest shortest-form double takes 24 characters, so 32 always suffice.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

void append_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
        return;
    }
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

void append_whole(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits.
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

double wavelength_at(const SpectrumRecord& record, std::size_t pixel) {
    const auto& wavelengths = record.instrument->wavelengths_nm;
    return pixel < wavelengths.size() ? wavelengths[pixel] : std::nan("");
}

double x_at(const SpectrumRecord& record, std::size_t pixel) {
    return record.instrument->calibrated() ? wavelength_at(record, pixel) : static_cast<double>(pixel);
}

std::string instrument_key(const InstrumentInfo& instrument) {
    const std::string index = std::to_string(instrument.index);
    // Tested before safe_name(), which would turn an empty serial number into "_" and give "1-_"
    // instead of "1".
    return instrument.serial_number.empty() ? index : index + "-" + safe_name(instrument.serial_number);
}

// Works byte by byte, so a two-byte UTF-8 letter becomes two underscores. Never returns an empty
// name.
std::string safe_name(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '_' || c == '-';
        if (!plain) c = '_';
    }
    return out.empty() ? std::string("_") : out;
}

std::vector<CorrectionField> correction_fields(const CorrectionSpectrum& c) {
    // A setting that is not known becomes empty text, which the JSON Lines writer turns into null
    // because the field is marked as a number.
    auto whole = [](const std::optional<int>& value) { return value ? std::to_string(*value) : std::string(); };
    return {{"source", c.file.empty() ? "run" : "file"},
            {"file", c.file},
            {"sha256", c.sha256},
            {"spectra", std::to_string(c.spectra), true},
            {"started", c.started},
            {"ended", c.ended},
            {"integration_time_us", whole(c.taken.integration_time_us), true},
            {"averages", whole(c.taken.averages), true},
            {"boxcar", whole(c.taken.boxcar), true},
            {"kind", c.taken.kind.value_or("")}};
}

std::string correction_line(const CorrectionSpectrum& correction) {
    std::string line;
    for (const auto& field : correction_fields(correction)) {
        line += (line.empty() ? "" : "; ") + std::string(field.name) + "=" + field.value;
    }
    return line;
}

}  // namespace kavri::acquisition
