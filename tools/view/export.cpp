#include "export.h"

#include "settings.h"
#include "writers.h"

#include "acquisition/facts.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace kavri::view {
namespace {

struct FileKind {
    std::string_view name;
    acquisition::Format format;
    const char* content_type;
};
constexpr FileKind file_kinds[] = {
    {"csv", acquisition::Format::csv_wide, "text/csv; charset=utf-8"},
    {"jcamp", acquisition::Format::jcamp, "chemical/x-jcamp-dx"},
};

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in) throw std::runtime_error("cannot read back " + path);
    return content.str();
}

// Serial numbers come from EEPROM: only plain characters go into a file name.
std::string file_safe(const std::string& text) {
    std::string out;
    for (const char c : text) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
    return out.empty() ? "spectrum" : out;
}

}  // namespace

SpectrumExporter::SpectrumExporter() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavri-view-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot make a directory for saved spectra (" + pattern + "): " + std::strerror(errno));
    }
    directory_ = pattern;
}

SpectrumExporter::~SpectrumExporter() { rmdir(directory_.c_str()); }

ExportedFile SpectrumExporter::write(const acquisition::SpectrumRecord& record, std::string_view format) {
    const FileKind* kind = nullptr;
    for (const auto& candidate : file_kinds) {
        if (candidate.name == format) kind = &candidate;
    }
    if (!kind) throw RequestError(acquisition::Reason::invalid_value, "format must be csv or jcamp");

    char sequence[24];
    std::snprintf(sequence, sizeof sequence, "-%06llu", static_cast<unsigned long long>(record.sequence));
    ExportedFile file;
    file.file_name = file_safe(record.instrument->serial_number) + sequence +
                     acquisition::format_facts(acquisition::format_name(kind->format)).extensions.front();
    file.content_type = kind->content_type;

    std::lock_guard lock(mutex_);
    const std::string path = directory_ + "/" + file.file_name;
    try {
        auto writer = acquisition::make_writer(kind->format, path);
        writer->write(record);
        writer->close();
        file.content = read_whole(path);
    } catch (...) {
        unlink(path.c_str());
        throw;
    }
    unlink(path.c_str());
    return file;
}

}  // namespace kavri::view
