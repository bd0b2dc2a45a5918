// JSON Lines: one object per spectrum, one line each, appended; every line stands on its
// own (it carries the instrument and its wavelengths). A value that is not a number
// (NaN, infinity: the absorbance of a dark pixel) is written as null.
#include "formats.h"
#include "writer_support.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace kavri::acquisition {

namespace {

class JsonLinesWriter : public FileWriter {
public:
    JsonLinesWriter(const std::string& path, const WriterOptions& options) : FileWriter(path, options.sync) {}

    void write(const SpectrumRecord& r) override {
        require_open();
        const InstrumentInfo& in = *r.instrument;
        const nlohmann::ordered_json line = {
            {"instrument",
             {{"index", in.index}, {"family", in.family}, {"model", in.model}, {"serial_number", in.serial_number}}},
            {"sequence", r.sequence},
            {"started", iso8601_utc(r.started)},
            {"ended", iso8601_utc(r.ended)},
            {"integration_time_us", r.integration_time_us},
            {"averages", r.averages},
            {"boxcar", r.boxcar},
            {"kind", r.kind},
            {"status", r.status},
            {"complete", r.complete},
            {"pixel_count", in.pixel_count},
            {"wavelengths_nm", in.wavelengths_nm},
            {"values", r.values},
        };
        // Invalid UTF-8 in a model or serial text becomes U+FFFD rather than an exception.
        out_.append(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    }

};

}  // namespace

std::unique_ptr<RecordWriter> make_jsonl_writer(const std::string& path, const WriterOptions& options) {
    return std::make_unique<JsonLinesWriter>(path, options);
}

}  // namespace kavri::acquisition
