// JSON Lines: one object per spectrum, one line each, appended; every line stands on its
// own (it carries the instrument and its wavelengths). A value that is not a number
// (NaN, infinity: the absorbance of a dark pixel) is written as null. An instrument whose
// calibration is unusable has "wavelengths_nm": null and its warnings in "warnings".
//
// The line is spelled out here rather than built as a JSON document: a spectrum is
// thousands of numbers, and at the shortest integration times building and dumping a
// document per spectrum cost more than the acquisition itself. What is the same for every
// spectrum of an instrument (its identity and wavelengths) is spelled once and kept.
#include "formats.h"
#include "writer_support.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <map>
#include <stdexcept>

namespace kavri::acquisition {

namespace {

// A JSON string; invalid UTF-8 in a model or serial text becomes U+FFFD rather than an exception.
std::string json_text(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
    // As nlohmann::json writes a whole double: "2.0", not "2".
    if (std::string_view(text, static_cast<std::size_t>(result.ptr - text)).find_first_of(".eE") == std::string_view::npos)
        out += ".0";
}

void append_numbers(std::string& out, const std::vector<double>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        append_number(out, values[i]);
    }
    out += ']';
}

class JsonLinesWriter : public FileWriter {
public:
    JsonLinesWriter(const std::string& path, const WriterOptions& options)
        : FileWriter(path, options.sync), keep_raw_(options.keep_raw) {}

    void write(const SpectrumRecord& r) override {
        require_open();
        const Spelled& in = spelled(r.instrument);
        line_.clear();
        line_ += in.head;
        line_ += ",\"sequence\":";
        line_ += std::to_string(r.sequence);
        line_ += ",\"started\":\"";
        line_ += iso8601_utc(r.started);
        line_ += "\",\"ended\":\"";
        line_ += iso8601_utc(r.ended);
        line_ += "\",\"integration_time_us\":";
        line_ += std::to_string(r.integration_time_us);
        line_ += ",\"averages\":";
        line_ += std::to_string(r.averages);
        line_ += ",\"boxcar\":";
        line_ += std::to_string(r.boxcar);
        line_ += ",\"kind\":";
        line_ += json_text(r.kind);
        line_ += ",\"status\":";
        line_ += std::to_string(r.status);
        line_ += r.complete ? ",\"complete\":true" : ",\"complete\":false";
        line_ += ",\"dark\":";
        append_correction(line_, r.dark.get());
        line_ += ",\"reference\":";
        append_correction(line_, r.reference.get());
        line_ += in.tail;
        line_ += ",\"values\":";
        append_numbers(line_, r.values);
        if (keep_raw_) {
            line_ += ",\"raw_values\":";
            append_numbers(line_, r.raw.empty() ? r.values : r.raw);
        }
        line_ += "}\n";
        out_.append(line_);
    }

private:
    // {"source":"file","file":"dark.csv",...,"kind":"raw"}, or null; a field not known is null.
    static void append_correction(std::string& out, const CorrectionSpectrum* correction) {
        if (!correction) {
            out += "null";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& field : correction_fields(*correction)) {
            out += first ? "\"" : ",\"";
            first = false;
            out += field.name;
            out += "\":";
            if (field.value.empty() && field.number) out += "null";
            else out += field.number ? field.value : json_text(field.value);
        }
        out += '}';
    }

    bool keep_raw_ = false;
    struct Spelled {
        std::shared_ptr<const InstrumentInfo> instrument;  // kept alive: its address is the key
        std::string head;  // {"instrument":{...}
        std::string tail;  // ,"pixel_count":...,"wavelengths_nm":[...] (and "warnings")
    };

    const Spelled& spelled(const std::shared_ptr<const InstrumentInfo>& instrument) {
        auto it = spelled_.find(instrument.get());
        if (it != spelled_.end()) return it->second;
        const InstrumentInfo& in = *instrument;
        Spelled s;
        s.instrument = instrument;
        s.head = "{\"instrument\":{\"index\":" + std::to_string(in.index) + ",\"family\":" + json_text(in.family) +
                 ",\"model\":" + json_text(in.model) + ",\"serial_number\":" + json_text(in.serial_number) + "}";
        s.tail = ",\"pixel_count\":" + std::to_string(in.pixel_count) + ",\"wavelengths_nm\":";
        if (in.calibrated()) {
            append_numbers(s.tail, in.wavelengths_nm);
        } else {
            s.tail += "null";
        }
        std::vector<std::string> warnings = in.notes;
        if (!in.calibrated()) warnings.insert(warnings.begin(), in.calibration_problem);
        if (!warnings.empty()) {
            s.tail += ",\"warnings\":[";
            for (std::size_t i = 0; i < warnings.size(); ++i) s.tail += (i > 0 ? "," : "") + json_text(warnings[i]);
            s.tail += "]";
        }
        return spelled_.emplace(instrument.get(), std::move(s)).first->second;
    }

    std::map<const InstrumentInfo*, Spelled> spelled_;
    std::string line_;  // reused: no allocation per spectrum once it has grown
};

}  // namespace

std::unique_ptr<RecordWriter> make_jsonl_writer(const std::string& path, const WriterOptions& options) {
    return std::make_unique<JsonLinesWriter>(path, options);
}

}  // namespace kavri::acquisition
