// JCAMP-DX 5.01. A file is a compound file: a LINK block whose BLOCKS count says how many
// spectra follow, one block each, then the closing ##END= of the link block. The wavelength
// axis of an array spectrometer is not evenly spaced, so each spectrum is a table of
// (wavelength, value) pairs: an NTUPLES block with DATA TABLE= (XY..XY), XYPOINTS (the
// evenly spaced XYDATA form would misplace every pixel).
//
// To stay well-formed after every write, the count in the header has a fixed width and
// is rewritten in place, and each new block replaces the closing line with itself plus
// the closing line. On an output that cannot be rewritten (standard output, a pipe) each
// spectrum goes out as a complete JCAMP-DX file of its own, one after another.
//
// The metadata JCAMP-DX has no label for is in user labels (##$NAME=).
#include "formats.h"
#include "writer_support.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace kavri::acquisition {

namespace {

constexpr const char* kBlocksLabel = "##BLOCKS=";
constexpr int kBlocksWidth = 10;
constexpr const char* kLinkEnd = "##END=\n";

// A text on one line of its own: control characters would end or break the label.
std::string one_line(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    // "$$" starts a comment in JCAMP-DX.
    for (std::size_t at = out.find("$$"); at != std::string::npos; at = out.find("$$", at)) out.insert(at + 1, " ");
    return out;
}

std::string jcamp_number(double value) { return std::isfinite(value) ? number_text(value) : "?"; }

void append_jcamp_number(std::string& out, double value) {
    if (std::isfinite(value)) {
        append_number(out, value);
    } else {
        out += '?';
    }
}

// "2026/12/24 11:01:15.123456 +0000"
std::string long_date(WallClock::time_point t) {
    const std::string iso = iso8601_utc(t);  // 2026-12-24T11:01:15.123456Z
    std::string out = iso.substr(0, 10) + " " + iso.substr(11, 15) + " +0000";
    for (std::size_t i = 0; i < 10; ++i)
        if (out[i] == '-') out[i] = '/';
    return out;
}

struct Quantity {
    const char* name;
    const char* units;
};

Quantity quantity_of(const std::string& kind) {
    if (kind == "transmittance") return {"TRANSMITTANCE", "TRANSMITTANCE"};
    if (kind == "absorbance") return {"ABSORBANCE", "ABSORBANCE"};
    return {"INTENSITY", "COUNTS"};
}

// One spectrum as a block, into `b` (emptied first); block_id 0 for a file of its own.
void block_text(std::string& b, const SpectrumRecord& r, int block_id) {
    const InstrumentInfo& in = *r.instrument;
    const std::size_t n = r.values.size();
    const Quantity q = quantity_of(r.kind);
    b.clear();
    auto label = [&b](const std::string& name, const std::string& value) {
        b += "##" + name + "= " + value + "\n";
    };
    // The index keeps apart instruments that share a serial number.
    label("TITLE", one_line("instrument " + std::to_string(in.index) + " " + in.model + " " + in.serial_number +
                            ", spectrum " + std::to_string(r.sequence)));
    label("JCAMP-DX", "5.01");
    label("DATA TYPE", "UV/VIS SPECTRUM");
    label("DATA CLASS", "NTUPLES");
    if (block_id > 0) label("BLOCK_ID", std::to_string(block_id));
    label("ORIGIN", "kavri");
    label("OWNER", "");
    label("LONGDATE", long_date(r.started));
    label("SPECTROMETER/DATA SYSTEM", one_line(in.family + " " + in.model));
    label("$INSTRUMENT INDEX", std::to_string(in.index));
    label("$FAMILY", one_line(in.family));
    label("$MODEL", one_line(in.model));
    label("$SERIAL NUMBER", one_line(in.serial_number));
    label("$SEQUENCE", std::to_string(r.sequence));
    label("$STARTED", iso8601_utc(r.started));
    label("$ENDED", iso8601_utc(r.ended));
    label("$INTEGRATION TIME US", std::to_string(r.integration_time_us));
    label("$AVERAGES", std::to_string(r.averages));
    label("$BOXCAR", std::to_string(r.boxcar));
    label("$KIND", one_line(r.kind));
    label("$STATUS", std::to_string(r.status));
    label("$COMPLETE", r.complete ? "true" : "false");
    // The dark and reference it was corrected with: ##$DARK FILE=, ##$REFERENCE SHA256=, ...
    for (const auto& [prefix, correction] : {std::pair{"$DARK ", r.dark.get()}, std::pair{"$REFERENCE ", r.reference.get()}}) {
        if (!correction) continue;
        for (const auto& field : correction_fields(*correction)) {
            std::string name = prefix + std::string(field.name);
            for (char& c : name) c = c == '_' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            label(name, one_line(field.value));
        }
    }
    if (!in.calibrated()) label("$WARNING", one_line(in.calibration_problem));
    for (const auto& note : in.notes) label("$WARNING", one_line(note));
    const bool by_pixel = !in.calibrated();
    label("NTUPLES", "UV/VIS SPECTRUM");
    label("VAR_NAME", std::string(by_pixel ? "PIXEL, " : "WAVELENGTH, ") + q.name);
    label("SYMBOL", "X, Y");
    label("VAR_TYPE", "INDEPENDENT, DEPENDENT");
    label("VAR_FORM", "AFFN, AFFN");
    label("VAR_DIM", std::to_string(n) + ", " + std::to_string(n));
    label("UNITS", std::string(by_pixel ? "PIXELS, " : "NANOMETERS, ") + q.units);
    if (n > 0) {
        label("FIRST", jcamp_number(x_at(r, 0)) + ", " + jcamp_number(r.values.front()));
        label("LAST", jcamp_number(x_at(r, n - 1)) + ", " + jcamp_number(r.values.back()));
    }
    label("FACTOR", "1, 1");
    label("PAGE", "1");
    label("NPOINTS", std::to_string(n));
    label("DATA TABLE", "(XY..XY), XYPOINTS");
    b.reserve(b.size() + n * 24 + 64);
    for (std::size_t i = 0; i < n; ++i) {
        append_jcamp_number(b, x_at(r, i));
        b += ", ";
        append_jcamp_number(b, r.values[i]);
        b += '\n';
    }
    label("END NTUPLES", "UV/VIS SPECTRUM");
    b += "##END=\n";
}

class JcampWriter : public FileWriter {
public:
    JcampWriter(const std::string& path, const WriterOptions& options) : FileWriter(path, options.sync) {
        if (!out_.rewritable()) return;
        std::string header = "##TITLE= kavri spectra\n##JCAMP-DX= 5.01\n##DATA TYPE= LINK\n";
        blocks_offset_ = static_cast<off_t>(header.size() + std::string(kBlocksLabel).size());
        header += kBlocksLabel + count_text(0) + "\n##ORIGIN= kavri\n##OWNER= \n";
        out_.append(header + kLinkEnd);
    }

    void write(const SpectrumRecord& r) override {
        require_open();
        if (!out_.rewritable()) {
            block_text(block_, r, 0);
            out_.append(block_);
            return;
        }
        block_text(block_, r, blocks_ + 1);
        block_ += kLinkEnd;
        out_.replace_tail(block_, kLinkEnd);
        try {
            out_.overwrite(blocks_offset_, count_text(blocks_ + 1));
        } catch (...) {
            out_.replace_tail(kLinkEnd, block_);  // the block goes: count and blocks agree
            throw;
        }
        ++blocks_;
    }

private:
    static std::string count_text(int count) {
        char text[32];
        std::snprintf(text, sizeof text, "%*d", kBlocksWidth, count);
        return text;
    }

    off_t blocks_offset_ = 0;  // where the count's digits start
    int blocks_ = 0;
    // The block being written, its room kept for the next: a block is tens of kilobytes,
    // and the allocator hands a freed block that size back to the system each time,
    // which interrupts every thread of the process (the instruments' ones included).
    std::string block_;
};

}  // namespace

std::unique_ptr<RecordWriter> make_jcamp_writer(const std::string& path, const WriterOptions& options) {
    return std::make_unique<JcampWriter>(path, options);
}

}  // namespace kavri::acquisition
