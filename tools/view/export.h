// "Save": one spectrum record as a file, written by the shared file writers (the same
// CSV and JCAMP-DX that `kavri acquire` writes), for the page to download.
#pragma once

#include "acquisition/spectrum_record.h"

#include <mutex>
#include <string>
#include <string_view>

namespace kavri::view {

struct ExportedFile {
    std::string content;
    std::string content_type;
    std::string file_name;  // "ZT24A0117-000042.jdx"
};

class SpectrumExporter {
public:
    // The writers write to files: they go into a private directory made here.
    SpectrumExporter();
    ~SpectrumExporter();
    SpectrumExporter(const SpectrumExporter&) = delete;
    SpectrumExporter& operator=(const SpectrumExporter&) = delete;

    // `format`: "csv" (wavelength and counts columns under '#' metadata lines) or
    // "jcamp" (JCAMP-DX 5.01). Throws RequestError (400) for another name.
    ExportedFile write(const acquisition::SpectrumRecord& record, std::string_view format);

private:
    std::string directory_;
    std::mutex mutex_;  // one file at a time in the directory
};

}  // namespace kavri::view
