// CSV, long and wide.
//
// Long: one row per pixel, appended record by record. The first seven columns are those
// `kavri acquire --csv` has always written, so stored files and the scripts reading them
// keep working; the spectrum's metadata follows in columns of its own, then the dark and
// reference it was corrected with (one cell each, empty without), then with keep_raw the
// counts it was made from.
//
// Wide: one instrument per file, a wavelength column and one column per spectrum, under
// '#' lines of per-spectrum metadata (the dark and reference applied among them, as the
// long layout names them, once any spectrum of the table was corrected). A
// column cannot be appended to a CSV file in place (every row grows), so each write
// writes the whole table to a temporary file beside the target and renames it over the
// target: the file on disk is always a complete table, never a half-written one, also
// when the disk fills or the run is killed mid-write. The cost grows with the run (the
// n-th spectrum rewrites n columns): for long or continuous runs the long layout, JSON
// Lines or HDF5 suit better. Standard output (or a pipe, a device) cannot be rewritten:
// there the tables go out once, at close().
//
// A file another program holds open without sharing it (a spreadsheet showing it, on
// Windows) cannot be replaced: the run goes on, the table stays whole in memory and each
// later spectrum tries again; close() tries for a few seconds more, then says which
// spectra the file misses.
#include "formats.h"
#include "writer_support.h"

#include "acquisition/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

namespace kavri::acquisition {

namespace {

// A metadata text on its own '#' line.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += (c == '"') ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

class CsvLongWriter : public FileWriter {
public:
    CsvLongWriter(const std::string& path, const WriterOptions& options)
        : FileWriter(path, options.sync), keep_raw_(options.keep_raw) {
        out_.append(std::string("instrument,model,serial_number,spectrum,pixel,wavelength_nm,counts,family,started,ended,"
                                "integration_time_us,averages,boxcar,kind,status,complete,calibration,dark,reference") +
                    (keep_raw_ ? ",raw_counts\n" : "\n"));
    }

    void write(const SpectrumRecord& r) override {
        require_open();
        const InstrumentInfo& in = *r.instrument;
        const std::string who = std::to_string(in.index) + "," + csv_field(in.model) + "," +
                                csv_field(in.serial_number) + "," + std::to_string(r.sequence) + ",";
        const std::string about = "," + csv_field(in.family) + "," + iso8601_utc(r.started) + "," +
                                  iso8601_utc(r.ended) + "," + std::to_string(r.integration_time_us) + "," +
                                  std::to_string(r.averages) + "," + std::to_string(r.boxcar) + "," +
                                  csv_field(r.kind) + "," + std::to_string(r.status) + "," +
                                  (r.complete ? "true" : "false") + (in.calibrated() ? ",usable," : ",unusable,") +
                                  (r.dark ? csv_field(correction_line(*r.dark)) : "") + "," +
                                  (r.reference ? csv_field(correction_line(*r.reference)) : "");
        const std::vector<double>& raw = r.raw.empty() ? r.values : r.raw;
        std::string& rows = rows_;  // reused: no allocation per spectrum once it has grown
        rows.clear();
        rows.reserve(r.values.size() * (who.size() + about.size() + 32));
        for (std::size_t i = 0; i < r.values.size(); ++i) {
            rows += who;
            append_whole(rows, i);
            rows += ',';
            // No wavelength where the calibration is unusable: the pixel column is the x axis.
            if (in.calibrated()) append_number(rows, wavelength_at(r, i));
            rows += ',';
            append_number(rows, r.values[i]);
            rows += about;
            if (keep_raw_) {
                rows += ',';
                append_number(rows, i < raw.size() ? raw[i] : std::nan(""));
            }
            rows += '\n';
        }
        out_.append(rows);
    }

private:
    bool keep_raw_ = false;
    std::string rows_;
};

// One instrument's table, kept whole in memory: the rows as text, grown a cell per
// spectrum, and the metadata lines.
struct WideTable {
    std::shared_ptr<const InstrumentInfo> instrument;
    std::string path;
    std::vector<std::string> rows;  // per pixel: "wavelength,v0,v1,..."
    std::map<std::string, std::string> meta;  // name -> ",value0,value1,..."
    std::string header;  // "wavelength_nm" (or "pixel") and the spectrum numbers
    // Set while another program holds the file: the first spectrum not in it, and the
    // last one a rewrite failed for.
    std::optional<std::uint64_t> held_from;
    std::uint64_t held_to = 0;
    std::uint64_t last_sequence = 0;

    // The lengths of every piece of text, to take the last column back off.
    struct Mark {
        std::vector<std::size_t> rows;
        std::map<std::string, std::size_t> meta;
        std::size_t header = 0;
    };
    Mark mark() const {
        Mark m{{}, {}, header.size()};
        for (const std::string& row : rows) m.rows.push_back(row.size());
        for (const auto& [name, text] : meta) m.meta[name] = text.size();
        return m;
    }
    // What the file's text comes to, near enough to pace the rewrites by (the fixed
    // header lines left out).
    std::size_t length() const {
        std::size_t n = header.size() + rows.size();
        for (const std::string& row : rows) n += row.size();
        for (const auto& [name, text] : meta) n += text.size() + name.size() + 3;
        return n;
    }
    std::size_t written_length = 0;  // length() when the file was last rewritten
    bool unwritten = false;          // columns the file does not hold yet
    std::uint64_t first_unwritten = 0;  // the first of those spectra

    void roll_back(const Mark& m) {
        rows.resize(m.rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i].resize(m.rows[i]);
        for (auto& [name, text] : meta) text.resize(m.meta.count(name) ? m.meta.at(name) : 0);
        header.resize(m.header);
    }

    static constexpr const char* kMetaOrder[] = {"started", "ended", "integration_time_us", "averages",
                                                 "boxcar",  "kind",  "status",              "complete"};
    // Written once a spectrum of the table names one: an uncorrected run's file keeps the
    // lines it always had.
    static constexpr const char* kCorrectionOrder[] = {"dark", "reference"};

    void add(const SpectrumRecord& r) {
        if (header.empty()) header = instrument->calibrated() ? "wavelength_nm" : "pixel";
        if (rows.empty()) {
            const std::size_t pixels = std::max<std::size_t>(
                {static_cast<std::size_t>(std::max(instrument->pixel_count, 0)),
                 instrument->wavelengths_nm.size(), r.values.size()});
            for (std::size_t i = 0; i < pixels; ++i) rows.push_back(number_text(x_at(r, i)));
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i] += ',';
            if (i < r.values.size()) append_number(rows[i], r.values[i]);  // short: empty cells
        }
        header += "," + std::to_string(r.sequence);
        last_sequence = r.sequence;
        meta["started"] += "," + iso8601_utc(r.started);
        meta["ended"] += "," + iso8601_utc(r.ended);
        meta["integration_time_us"] += "," + std::to_string(r.integration_time_us);
        meta["averages"] += "," + std::to_string(r.averages);
        meta["boxcar"] += "," + std::to_string(r.boxcar);
        meta["kind"] += "," + csv_field(r.kind);
        meta["status"] += "," + std::to_string(r.status);
        meta["complete"] += std::string(",") + (r.complete ? "true" : "false");
        meta["dark"] += "," + (r.dark ? csv_field(correction_line(*r.dark)) : std::string());
        meta["reference"] += "," + (r.reference ? csv_field(correction_line(*r.reference)) : std::string());
    }

    // The file's text, into `out` (emptied first): a buffer kept from one rewrite to the
    // next, so that rewriting a table of megabytes allocates nothing once it has grown
    // (giving such a block back to the system interrupts every thread of the process).
    void text_into(std::string& out) const {
        const InstrumentInfo& in = *instrument;
        out.assign("# kavri spectra, one column per spectrum\n");
        out += "# instrument: " + std::to_string(in.index) + "\n";
        out += "# family: " + in.family + "\n";
        out += "# model: " + in.model + "\n";
        out += "# serial_number: " + in.serial_number + "\n";
        out += "# pixel_count: " + std::to_string(in.pixel_count) + "\n";
        if (!in.calibrated()) out += "# warning: " + one_line(in.calibration_problem) + "\n";
        for (const auto& note : in.notes) out += "# warning: " + one_line(note) + "\n";
        out += "# spectrum" + header.substr(header.find(',')) + "\n";
        for (const char* name : kMetaOrder) out += std::string("# ") + name + meta.at(name) + "\n";
        for (const char* name : kCorrectionOrder) {
            const std::string& cells = meta.at(name);
            if (cells.find_first_not_of(',') != std::string::npos) out += std::string("# ") + name + cells + "\n";
        }
        out += header;
        out += '\n';
        for (const std::string& row : rows) {
            out += row;
            out += '\n';
        }
    }
};

// Creates an empty file beside `path` under a name of its own; answers the name.
std::string make_file_beside(const std::string& path) {
    std::string temporary = path + ".partial-XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);  // as an ordinary new file, not mkstemp's 0600
    ::close(fd);
    return temporary;
}

// The target of a rewrite is held open by another program, which does not share it.
struct FileHeld : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Writes `text` to a new file beside `path` and renames it over `path`. On failure the
// old file stays as it was and the new one is removed.
void replace_file(const std::string& path, const std::string& text, bool sync) {
    const std::string temporary = make_file_beside(path);
    try {
        OutputFile out(temporary, sync);
        out.append(text);
        out.close();
    } catch (const std::runtime_error& e) {
        unlink(temporary.c_str());
        // The reason, said of the target rather than of the temporary file.
        const std::string message = e.what();
        const std::size_t reason = std::string("cannot write ").size() + temporary.size();
        throw std::runtime_error("cannot write " + path + message.substr(std::min(reason, message.size())));
    }
    if (platform::rename_over(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        if (error == EBUSY) throw FileHeld("cannot write " + path + ": another program holds it open");
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
    }
}

std::string spectra_range(std::uint64_t first, std::uint64_t last) {
    return first == last ? "spectrum " + std::to_string(first)
                         : "spectra " + std::to_string(first) + " to " + std::to_string(last);
}

class CsvWideWriter : public RecordWriter {
public:
    CsvWideWriter(const std::string& path, const WriterOptions& options)
        : path_(path), options_(options) {
        // Fails now, not at the first spectrum, where the files cannot be made. What is
        // not a regular file (standard output, a pipe, a device) is never renamed over.
        struct stat st {};
        if (path == "-" || (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)))
            stream_ = std::make_unique<OutputFile>(path, false);
        else if (options.one_file_per_instrument)
            unlink(make_file_beside(path).c_str());
        else
            replace_file(path, "", options.sync);
    }

    void write(const SpectrumRecord& r) override { write_batch({r}); }

    bool batches() const override { return true; }

    // Every table the records touch grows by their columns. A small one (below
    // kEveryBatchBelow) is rewritten with every batch; a larger one once it has grown by
    // kGrowth since its file was last written (and at close()), so that the bytes a run
    // writes stay within a few times the final file (kGrowth / (kGrowth - 1) + 1 for
    // the large part): a reader sees a whole table of the spectra up to the last rewrite.
    static constexpr double kGrowth = 1.5;
    static constexpr std::size_t kEveryBatchBelow = 128 * 1024;

    void write_batch(const std::vector<SpectrumRecord>& records) override {
        if (closed_) throw std::logic_error("writing to " + path_ + " after it was closed");
        std::map<WideTable*, WideTable::Mark> touched;
        try {
            for (const auto& r : records) {
                WideTable& table = table_for(r);
                touched.emplace(&table, table.mark());
                table.add(r);
                if (!table.unwritten) table.first_unwritten = r.sequence;
                table.unwritten = true;
            }
            if (stream_) return;
            for (auto it = touched.begin(); it != touched.end(); it = touched.erase(it)) {
                WideTable& table = *it->first;
                const std::size_t length = table.length();
                // A file another program holds is tried again with every batch.
                if (length < kEveryBatchBelow || table.held_from ||
                    static_cast<double>(length) >= kGrowth * static_cast<double>(table.written_length)) {
                    rewrite(table);
                }
            }
        } catch (...) {
            // The tables not rewritten go back to what they held before these records,
            // and their files get every spectrum before them where that still fits (a
            // full disk): the file then keeps every spectrum before the failed one.
            for (auto& [table, mark] : touched) {
                table->roll_back(mark);
                table->unwritten = table->length() != table->written_length;
                if (table->unwritten) {
                    try {
                        rewrite(*table);
                    } catch (const std::exception&) {
                        // the file keeps its last rewrite; close() tries again
                    }
                }
            }
            throw;
        }
    }

private:
    // Rewrites a table's file. Where another program holds it, the table keeps what the
    // file misses and the run goes on: said once, and again once the file is whole.
    void rewrite(WideTable& table) {
        table.text_into(text_);
        try {
            replace_file(table.path, text_, options_.sync);
        } catch (const FileHeld& held) {
            table.held_to = table.last_sequence;
            if (!table.held_from) {
                table.held_from = table.first_unwritten;
                std::cerr << "kavri: " << held.what() << "; its spectra are kept and written once it is free "
                          << "(tried again with every spectrum)\n";
            }
            return;
        }
        table.written_length = table.length();
        table.unwritten = false;
        if (table.held_from) {
            std::cerr << "kavri: " << table.path << " is free again and complete (it missed "
                      << spectra_range(*table.held_from, table.held_to) << " meanwhile)\n";
            table.held_from.reset();
        }
    }

    WideTable& table_for(const SpectrumRecord& r) {
        const std::string key = instrument_key(*r.instrument);
        auto it = tables_.find(key);
        if (it == tables_.end()) {
            if (!options_.one_file_per_instrument && !tables_.empty())
                throw std::runtime_error("cannot write " + path_ + ": a wide CSV file holds one instrument (" +
                                         tables_.begin()->second.instrument->serial_number +
                                         "); write one file per instrument for " + r.instrument->serial_number);
            WideTable table;
            table.instrument = r.instrument;
            table.path = options_.one_file_per_instrument && !stream_ ? per_instrument_path(path_, key) : path_;
            it = tables_.emplace(key, std::move(table)).first;
        }
        return it->second;
    }

public:
    void close() override {
        if (closed_) return;
        closed_ = true;
        if (!stream_) {
            for (auto& [key, table] : tables_) {
                if (table.unwritten && !table.held_from) rewrite(table);
            }
            finish_held_tables();
            return;
        }
        std::string all;
        for (const auto& [key, table] : tables_) {
            table.text_into(text_);
            all += (all.empty() ? "" : "\n") + text_;
        }
        stream_->append(all);
    }

private:
    // A file still held at the end is tried for a few seconds more (a spreadsheet program
    // closed meanwhile), then named with the spectra it lacks, which the other outputs hold.
    void finish_held_tables() {
        constexpr auto patience = std::chrono::seconds(10);
        constexpr auto pause = std::chrono::milliseconds(200);
        const auto until = std::chrono::steady_clock::now() + patience;
        std::string missing;
        for (auto& [key, table] : tables_) {
            while (table.held_from) {
                table.text_into(text_);
                try {
                    replace_file(table.path, text_, options_.sync);
                    std::cerr << "kavri: " << table.path << " is free again and complete (it missed "
                              << spectra_range(*table.held_from, table.held_to) << " meanwhile)\n";
                    table.held_from.reset();
                } catch (const FileHeld&) {
                    if (std::chrono::steady_clock::now() >= until) break;
                    std::this_thread::sleep_for(pause);
                }
            }
            if (table.held_from) {
                missing += (missing.empty() ? "" : ", ") + table.path + " (it lacks " +
                           spectra_range(*table.held_from, table.last_sequence) + " of " +
                           table.instrument->serial_number + ")";
            }
        }
        if (!missing.empty()) {
            throw std::runtime_error("cannot write " + missing +
                                     ": another program held it open to the end; the other outputs have those spectra");
        }
    }

    std::string path_;
    WriterOptions options_;
    std::unique_ptr<OutputFile> stream_;  // not rewritable: everything at close()
    std::map<std::string, WideTable> tables_;
    std::string text_;  // a table's text as last written, its room kept for the next
    bool closed_ = false;
};

}  // namespace

std::string per_instrument_path(const std::string& path, const std::string& key) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return has_extension ? path.substr(0, dot) + "-" + key + path.substr(dot) : path + "-" + key;
}

std::unique_ptr<RecordWriter> make_csv_writer(const std::string& path, const WriterOptions& options) {
    return std::make_unique<CsvLongWriter>(path, options);
}

std::unique_ptr<RecordWriter> make_csv_wide_writer(const std::string& path, const WriterOptions& options) {
    return std::make_unique<CsvWideWriter>(path, options);
}

}  // namespace kavri::acquisition
