/*
 * Turns a long-form CSV of spectra into one averaged correction spectrum for a given instrument.
 * The header line is mapped to column positions first, so columns may stand in any order and
 * optional ones may be absent. Each row of the wanted serial number then drops its count into a
 * per-spectrum array that starts as NaN, while wavelengths and the time span are gathered
 * alongside. Only after the last row are the arrays checked for gaps and averaged, and the file
 * hashed. Problems with the file's content end in a std::runtime_error that starts from its path.
 */
#include "files/spectra_file.h"
#include "files/sha256.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <charconv>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

namespace kavri::acquisition {
namespace {

// One CSV line into fields, with the quoting the tools write ("a ""b""").
std::vector<std::string> csv_fields(const std::string& line) {
    // Starts with one field and adds one per comma outside quotes, so "a,,b" gives three fields
    // and a trailing comma gives an empty last one.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                // Steps over the second quote of the pair; otherwise the next round would take it
                // for the closing quote.
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else if (c != '\r') {
            // A carriage return outside quotes is dropped, so the last column name of a file with
            // CR LF line ends still matches.
            fields.back() += c;
        }
    }
    return fields;
}

// True only if the whole text is a number: "12x" stops at the x and fails, as does an empty text.
// value may have been overwritten even then (12 here), so go by the result. from_chars ignores the
// locale, so the decimal sign is always a point.
bool parse_number(const std::string& text, double& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// One spectrum's settings as its rows say them; a field of a column the file lacks is "".
struct RowSettings {
    std::string integration_time_us, averages, boxcar, kind;
    // Compares the text, not the number: "100" and "100.0" differ, while two settings that are
    // both absent are equal.
    bool operator==(const RowSettings& other) const {
        return integration_time_us == other.integration_time_us && averages == other.averages &&
               boxcar == other.boxcar && kind == other.kind;
    }
};

std::string settings_text(const RowSettings& s) {
    auto shown = [](const std::string& value) { return value.empty() ? std::string("?") : value; };
    return "integration time " + shown(s.integration_time_us) + " us, averages " + shown(s.averages) + ", boxcar " +
           shown(s.boxcar) + ", kind " + shown(s.kind);
}

// Empty text, a fraction such as "1.5" or a number too large for int gives nullopt, which stands
// for an unknown setting rather than an error.
std::optional<int> whole(const std::string& text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

CorrectionSpectrum correction_from_file(const std::string& path, const InstrumentInfo& instrument) {
    const std::string& serial_number = instrument.serial_number;
    const int pixel_count = instrument.pixel_count;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::string line;
    if (!std::getline(in, line)) throw std::runtime_error("cannot read " + path + ": the file is empty");

    const auto header = csv_fields(line);
    std::map<std::string, std::size_t> column;
    // A column name that occurs twice keeps its last position.
    for (std::size_t i = 0; i < header.size(); ++i) column[header[i]] = i;
    for (const char* needed : {"serial_number", "spectrum", "pixel", "counts"}) {
        if (!column.count(needed)) {
            throw std::runtime_error("cannot read " + path + ": it is no spectra file of kavri (no column " +
                                     std::string(needed) + ")");
        }
    }
    // For optional columns: an absent one reads as empty text. Indexing fields is in range only
    // because each row's field count is compared with the header's first.
    auto field = [&](const std::vector<std::string>& fields, const char* name) -> std::string {
        const auto at = column.find(name);
        return at == column.end() ? std::string() : fields[at->second];
    };

    const auto pixels = static_cast<std::size_t>(pixel_count);
    std::map<std::string, std::vector<double>> spectra;  // by spectrum number
    std::map<std::string, RowSettings> settings;          // by spectrum number
    std::vector<double> wavelengths(pixels, std::numeric_limits<double>::quiet_NaN());
    std::string started, ended;
    std::set<std::string> serials;
    for (int number = 2; std::getline(in, line); ++number) {
        if (line.empty()) continue;
        const auto fields = csv_fields(line);
        if (fields.size() != header.size()) {
            throw std::runtime_error("cannot read " + path + ": line " + std::to_string(number) + " has " +
                                     std::to_string(fields.size()) + " fields, the header " +
                                     std::to_string(header.size()));
        }
        const std::string& serial = fields[column["serial_number"]];
        // Noted before other instruments' rows are skipped, so that the error for a missing
        // instrument can list what the file does hold.
        serials.insert(serial);
        // Must come before the pixel check: another instrument may have more pixels than this one,
        // and its rows are no error.
        if (serial != serial_number) continue;
        double pixel = 0.0, value = 0.0;
        if (!parse_number(fields[column["pixel"]], pixel) || !parse_number(fields[column["counts"]], value) ||
            pixel < 0.0 || pixel >= static_cast<double>(pixels)) {
            throw std::runtime_error("cannot read " + path + ": line " + std::to_string(number) +
                                     " has no pixel value of instrument " + serial_number + " (" +
                                     std::to_string(pixel_count) + " pixels)");
        }
        const std::string& spectrum_number = fields[column["spectrum"]];
        const RowSettings row{field(fields, "integration_time_us"), field(fields, "averages"), field(fields, "boxcar"),
                              field(fields, "kind")};
        auto& spectrum = spectra[spectrum_number];
        // An empty array marks a spectrum number met for the first time. Filling it with NaN
        // rather than 0 lets the check after the loop tell a pixel that never came from one that
        // counted 0.
        if (spectrum.empty()) {
            spectrum.assign(pixels, std::numeric_limits<double>::quiet_NaN());
            settings[spectrum_number] = row;
            // A mean is of spectra taken alike, or it stands for none of them.
            const auto& first = settings.begin()->second;
            if (!(row == first)) {
                throw std::runtime_error(path + ": its spectra of instrument " + serial_number +
                                         " were taken with different settings (spectrum " + settings.begin()->first +
                                         ": " + settings_text(first) + "; spectrum " + spectrum_number + ": " +
                                         settings_text(row) + "): keep the spectra of one setting in the file");
            }
        }
        spectrum[static_cast<std::size_t>(pixel)] = value;
        double nm = 0.0;
        // One table serves all the spectra, and a later row overwrites an earlier one. An absent
        // or unreadable wavelength leaves the entry as it was, NaN at first.
        if (parse_number(field(fields, "wavelength_nm"), nm)) wavelengths[static_cast<std::size_t>(pixel)] = nm;
        const std::string row_started = field(fields, "started"), row_ended = field(fields, "ended");
        // ISO 8601 in UTC with a fixed width: the text order is the time order.
        if (!row_started.empty() && (started.empty() || row_started < started)) started = row_started;
        // The initial empty text sorts before any time, so the latest end needs no extra test,
        // unlike the earliest start.
        if (!row_ended.empty() && row_ended > ended) ended = row_ended;
    }

    if (spectra.empty()) {
        std::string found;
        for (const auto& serial : serials) found += (found.empty() ? "" : ", ") + serial;
        throw std::runtime_error(path + " holds no spectrum of instrument " + serial_number +
                                 (found.empty() ? "" : " (it holds " + found + ")"));
    }
    CorrectionSpectrum result;
    result.values.assign(pixels, 0.0);
    for (const auto& [number, spectrum] : spectra) {
        for (std::size_t i = 0; i < pixels; ++i) {
            // One missing pixel rejects the file, since a NaN would otherwise spread into the
            // mean. A count written as "nan" is treated as missing too.
            if (std::isnan(spectrum[i])) {
                throw std::runtime_error(path + ": spectrum " + number + " of instrument " + serial_number +
                                         " lacks pixel " + std::to_string(i));
            }
            result.values[i] += spectrum[i];
        }
    }
    // Counts of 100 and 110 at a pixel sum to 210 and give 105. The divisor is at least 1, because
    // a file without a matching spectrum has already thrown.
    for (double& value : result.values) value /= static_cast<double>(spectra.size());

    const auto& row = settings.begin()->second;
    result.taken.serial_number = serial_number;
    result.taken.pixel_count = pixel_count;
    result.taken.integration_time_us = whole(row.integration_time_us);
    result.taken.averages = whole(row.averages);
    result.taken.boxcar = whole(row.boxcar);
    if (!row.kind.empty()) result.taken.kind = row.kind;
    // Pixel numbers stand in the column where the calibration was unusable: no table then.
    const bool labelled = std::none_of(wavelengths.begin(), wavelengths.end(), [](double nm) { return std::isnan(nm); });
    // All or nothing: a single pixel without a wavelength leaves the table out, as does an
    // instrument that is not calibrated now.
    if (labelled && instrument.calibrated()) result.taken.wavelengths_nm = wavelengths;
    result.spectra = spectra.size();
    result.started = started;
    result.ended = ended;
    result.file = path;
    // Reads the file a second time, in full, so the digest also covers the rows of other
    // instruments that the mean leaves out.
    result.sha256 = file_sha256(path);
    return result;
}

}  // namespace kavri::acquisition
