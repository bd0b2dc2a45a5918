/*
 * Ties each format to its name, its file extensions and the function that makes its writer.
 * Lookups walk one table in order, so that order decides which format wins a path and how the
 * available ones are listed. Whether HDF5 can be written is fixed at build time, and asking for it
 * without support throws.
 */
#include "formats.h"

#include "acquisition/facts.h"

namespace kavri::acquisition {

namespace {

struct FormatEntry {
    Format format;
    std::string_view name;  // its row in facts.json's formats, which lists its file names
};

// csv-wide last: a ".csv" name is the plain CSV's.
constexpr FormatEntry kFormats[] = {
    {Format::csv, "csv"},
    {Format::jsonl, "jsonl"},
    {Format::jcamp, "jcamp"},
    {Format::hdf5, "hdf5"},
    {Format::csv_wide, "csv-wide"},
};

// Only `text` is folded to lower case, and only A to Z, so `end` must already be lower case:
// "RUN.CSV" matches ".csv". An empty `end` matches nothing, or it would claim every path.
bool ends_with_ignoring_case(std::string_view text, std::string_view end) {
    if (end.empty() || text.size() < end.size()) return false;
    for (std::size_t i = 0; i < end.size(); ++i) {
        const char c = text[text.size() - end.size() + i];
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != end[i]) return false;
    }
    return true;
}

}  // namespace

std::string_view format_name(Format format) {
    for (const auto& f : kFormats)
        if (f.format == format) return f.name;
    return "?";
}

std::optional<Format> format_from_name(std::string_view name) {
    for (const auto& f : kFormats)
        if (f.name == name) return f.format;
    return std::nullopt;
}

// The first match in table order wins, whether or not this build can write that format.
std::optional<Format> format_for_path(std::string_view path) {
    for (const auto& f : kFormats)
        for (const std::string& extension : format_facts(f.name).extensions)
            if (ends_with_ignoring_case(path, extension)) return f.format;
    return std::nullopt;
}

bool format_available(Format format) {
#ifdef KAVRI_WITH_HDF5
    (void)format;
    return true;
#else
    return format != Format::hdf5;
#endif
}

std::vector<Format> available_formats() {
    std::vector<Format> out;
    for (const auto& f : kFormats)
        if (format_available(f.format)) out.push_back(f.format);
    return out;
}

// Without HDF5 support its case leaves the switch and reaches the throw at the end, the same
// condition format_available() reports beforehand.
std::unique_ptr<RecordWriter> make_writer(Format format, const std::string& path, const WriterOptions& options) {
    switch (format) {
    case Format::csv: return make_csv_writer(path, options);
    case Format::csv_wide: return make_csv_wide_writer(path, options);
    case Format::jsonl: return make_jsonl_writer(path, options);
    case Format::jcamp: return make_jcamp_writer(path, options);
    case Format::hdf5:
#ifdef KAVRI_WITH_HDF5
        return make_hdf5_writer(path, options);
#else
        break;
#endif
    }
    throw std::runtime_error("cannot write " + path + ": this kavri was built without " +
                             std::string(format_name(format)) + " support");
}

}  // namespace kavri::acquisition
