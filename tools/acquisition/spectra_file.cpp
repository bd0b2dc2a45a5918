#include "acquisition/spectra_file.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

namespace kavri::acquisition {
namespace {

// One CSV line into fields, with the quoting the tools write ("a ""b""").
std::vector<std::string> csv_fields(const std::string& line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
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
            fields.back() += c;
        }
    }
    return fields;
}

bool parse_number(const std::string& text, double& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::vector<double> mean_spectrum_from_file(const std::string& path, const std::string& serial_number,
                                            int pixel_count) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::string line;
    if (!std::getline(in, line)) throw std::runtime_error("cannot read " + path + ": the file is empty");

    const auto header = csv_fields(line);
    std::map<std::string, std::size_t> column;
    for (std::size_t i = 0; i < header.size(); ++i) column[header[i]] = i;
    for (const char* needed : {"serial_number", "spectrum", "pixel", "counts"}) {
        if (!column.count(needed)) {
            throw std::runtime_error("cannot read " + path + ": it is no spectra file of kavri (no column " +
                                     std::string(needed) + ")");
        }
    }

    const auto pixels = static_cast<std::size_t>(pixel_count);
    std::map<std::string, std::vector<double>> spectra;  // by spectrum number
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
        serials.insert(serial);
        if (serial != serial_number) continue;
        double pixel = 0.0, value = 0.0;
        if (!parse_number(fields[column["pixel"]], pixel) || !parse_number(fields[column["counts"]], value) ||
            pixel < 0.0 || pixel >= static_cast<double>(pixels)) {
            throw std::runtime_error("cannot read " + path + ": line " + std::to_string(number) +
                                     " has no pixel value of instrument " + serial_number + " (" +
                                     std::to_string(pixel_count) + " pixels)");
        }
        auto& spectrum = spectra[fields[column["spectrum"]]];
        if (spectrum.empty()) spectrum.assign(pixels, std::numeric_limits<double>::quiet_NaN());
        spectrum[static_cast<std::size_t>(pixel)] = value;
    }

    if (spectra.empty()) {
        std::string found;
        for (const auto& serial : serials) found += (found.empty() ? "" : ", ") + serial;
        throw std::runtime_error(path + " holds no spectrum of instrument " + serial_number +
                                 (found.empty() ? "" : " (it holds " + found + ")"));
    }
    std::vector<double> mean(pixels, 0.0);
    for (const auto& [number, spectrum] : spectra) {
        for (std::size_t i = 0; i < pixels; ++i) {
            if (std::isnan(spectrum[i])) {
                throw std::runtime_error(path + ": spectrum " + number + " of instrument " + serial_number +
                                         " lacks pixel " + std::to_string(i));
            }
            mean[i] += spectrum[i];
        }
    }
    for (double& value : mean) value /= static_cast<double>(spectra.size());
    return mean;
}

}  // namespace kavri::acquisition
