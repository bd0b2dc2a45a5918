// What the writers share: the output file the text formats write through, and how
// numbers and names are spelled.
//
// OutputFile: a file the writer owns, or standard output. A write goes out whole or not
// at all: when the system takes only part of it (a full disk), a regular file is cut
// back to what it held before and the write throws.
#pragma once

#include "acquisition/corrections.h"
#include "acquisition/spectrum_record.h"

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kavri::acquisition {

class OutputFile {
public:
    // "-" is standard output. Creates or truncates PATH; throws "cannot write PATH: ...".
    OutputFile(const std::string& path, bool sync);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& path() const { return path_; }
    // A regular file: it can be written in place and cut back. Standard output, a pipe
    // or a device cannot.
    bool rewritable() const { return rewritable_; }
    off_t size() const { return size_; }

    void append(std::string_view text) { replace_tail(text, {}); }
    // Replaces `old_tail`, the last bytes of the file (from size() - old_tail.size()),
    // with `text`: a rewritable file only, elsewhere old_tail must be empty. On failure
    // old_tail is put back.
    void replace_tail(std::string_view text, std::string_view old_tail);
    // Overwrites bytes inside the file, its size unchanged (a rewritable file only).
    void overwrite(off_t offset, std::string_view text);
    void close();  // throws when the last data could not be written

    // "cannot write PATH: <strerror(error)>".
    [[noreturn]] void fail(int error) const;

private:
    bool write_at(off_t offset, std::string_view text, int& error);

    std::string path_;
    int fd_ = -1;
    bool owned_ = false;
    bool rewritable_ = false;
    bool sync_ = false;
    off_t size_ = 0;
};

// A writer over one OutputFile, which refuses records after close().
class FileWriter : public RecordWriter {
public:
    FileWriter(const std::string& path, bool sync) : out_(path, sync) {}
    void close() override {
        closed_ = true;
        out_.close();
    }

protected:
    void require_open() const;
    OutputFile out_;

private:
    bool closed_ = false;
};

// The shortest text that reads back as the same double; "nan", "inf", "-inf" otherwise.
std::string number_text(double value);
// The same, appended (no text made per number: a spectrum is thousands of them).
void append_number(std::string& out, double value);
void append_whole(std::string& out, std::uint64_t value);

// The wavelength of a pixel; NaN where the instrument has none for it.
double wavelength_at(const SpectrumRecord& record, std::size_t pixel);

// The x value of a pixel: its wavelength, or the pixel number itself where the
// instrument's calibration is unusable (InstrumentInfo::calibrated()).
double x_at(const SpectrumRecord& record, std::size_t pixel);

// What tells instruments apart in file and group names: the index in the run, then the
// serial number made safe ("1-ZT24A0117"; "1" for an instrument without one). Serial
// numbers alone are not enough: erased and default EEPROMs give several instruments the
// same one.
std::string instrument_key(const InstrumentInfo& instrument);

// A name made of letters, digits, '.', '_' and '-' only (others become '_'), for file and
// group names built from serial numbers.
std::string safe_name(std::string_view text);

// What names a dark or reference spectrum in a file, field by field, in the order every
// format writes them: source ("file", or "run" for one taken by the run itself), file,
// sha256 (both empty for "run"), spectra (how many were averaged), started, ended,
// integration_time_us, averages, boxcar, kind (empty where the file it came from did not
// say). `number`: the value is a whole number (JSON writes it unquoted).
struct CorrectionField {
    const char* name;
    std::string value;
    bool number = false;
};
std::vector<CorrectionField> correction_fields(const CorrectionSpectrum& correction);
// The same on one line, for a CSV cell: "source=file; file=dark.csv; sha256=...; ...".
std::string correction_line(const CorrectionSpectrum& correction);

}  // namespace kavri::acquisition
