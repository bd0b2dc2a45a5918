// kavri acquire: runs the acquisition core over the chosen instruments, writes every
// spectrum to the files asked for as it arrives, and ends with a summary and the plot.
#include "common/arguments.h"
#include "commands.h"
#include "common/errors.h"
#include "acquisition/platform.h"
#include "output.h"
#include "plot.h"
#include "png.h"
#include "common/progress.h"
#include "common/selection.h"
#include "common/spectrum.h"
#include "summary.h"
#include "text.h"

#include "acquisition/acquisition.h"
#include "files/spectra_file.h"
#include "files/write_behind.h"
#include "writer_support.h"
#include "writers.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <deque>
#include <tuple>
#include <limits>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace kavri::cli {
namespace {

using namespace kavri::acquisition;
using nlohmann::json;

constexpr long long max_count = 1'000'000'000;
constexpr std::size_t plot_traces_per_instrument = 20;  // the most recent spectra
constexpr std::size_t json_spectra_per_instrument = 1000;
constexpr int plot_lines_per_trace = 4;
constexpr int default_integration_us = 100000;
// How long a stop (Ctrl-C, SIGTERM, the end of --duration, a failed file) waits for the
// spectra in flight before it abandons them: a long integration does not hold the run.
constexpr Seconds stop_bound{1.0};
// Spectra that take at least this long are announced, and their time left shown.
constexpr Seconds long_spectrum{2.0};

// What the run gathered from one instrument, for the summary and the plot.
struct Tally {
    std::shared_ptr<const InstrumentInfo> info;
    std::uint64_t spectra = 0;
    std::vector<double> sum;  // pixel by pixel, for the mean
    std::deque<SpectrumRecord> kept;
    int saturated = 0;  // most saturated pixels in any one spectrum
    std::string kind;   // what its files carry ("dark-corrected", ...), from its last spectrum
    std::vector<std::string> errors;
    int came_back = 0;        // times it left the bus and was back
    int answered_again = 0;   // times it stopped answering and answered again
};

// A value given on the command line, or nothing when the option was left out; a value
// given empty is refused (a script's unset variable must not stand for the default).
std::optional<std::string> given(const std::optional<std::string>& value, const std::string& option) {
    if (value && value->empty()) throw Failure(Reason::invalid_value, option + " is empty: give a value or leave the option out");
    return value;
}

struct Plans {
    Plan plan;
    Settings settings;
    SpectrumKind kind = SpectrumKind::raw;
    Output output = Output::counts;
};

// Everything on the command line that needs no instrument, read before any is opened.
// The settings are always sent, so that every spectrum says what it was taken with.
Plans read_plans(const AcquireOptions& options) {
    Plans p;
    p.settings.integration_time_us = default_integration_us;
    p.settings.averages = 1;
    p.settings.boxcar = 0;
    if (const auto integration = given(options.integration, "--integration-time")) {
        // The field limits check the range, per family, once the instruments are known.
        const long long us = microseconds_argument("integration time", *integration);
        if (us < std::numeric_limits<int>::min() || us > std::numeric_limits<int>::max()) {
            throw Failure(Reason::out_of_range, "integration time " + *integration + " is out of range: " +
                              limit_text(*field_limit("integration_time_us", Family::zelto)));
        }
        p.settings.integration_time_us = static_cast<int>(us);
    }
    auto whole_setting = [](const std::string& option, const std::optional<std::string>& text) -> std::optional<int> {
        const auto value = given(text, option);
        if (!value) return std::nullopt;
        return static_cast<int>(bounded_argument(option, *value, std::numeric_limits<int>::min(),
                                                 std::numeric_limits<int>::max()));
    };
    if (const auto averages = whole_setting("--average", options.averages)) p.settings.averages = averages;
    if (const auto boxcar = whole_setting("--boxcar", options.boxcar)) p.settings.boxcar = boxcar;
    p.settings.trigger_mode = whole_setting("--trigger-mode", options.trigger_mode);

    const auto count = given(options.count, "--count");
    if (options.recover && options.no_recover) throw Failure(Reason::usage, "--recover and --no-recover exclude each other");
    if (count && given(options.duration, "--duration")) {
        throw Failure(Reason::usage, "--count and --duration exclude each other: a run ends after a number of spectra "
                                     "or after a time");
    }
    if (options.continuous) {
        if (count) throw Failure(Reason::usage, "--count and --continuous exclude each other");
        p.plan.count.reset();
        p.plan.recover = !options.no_recover;
    } else {
        if (count) p.plan.count = bounded_argument("--count", *count, 1, max_count, "spectra");
        p.plan.recover = options.recover;
    }
    if (const auto duration = given(options.duration, "--duration")) {
        const double seconds = seconds_argument("--duration", *duration);
        if (seconds <= 0.0) {
            throw Failure(Reason::out_of_range, "--duration " + *duration + " is zero: give a time above 0, or leave --duration out");
        }
        p.plan.duration = Seconds(seconds);
        if (!options.continuous && !count) p.plan.count.reset();  // --duration alone runs until then
    }
    if (const auto interval = given(options.interval, "--interval")) {
        p.plan.interval = Seconds(seconds_argument("--interval", *interval));
    }
    p.plan.keep_incomplete = options.accept_incomplete;

    p.kind = *kind_from_name(options.kind);
    p.output = *output_from_name(options.output);
    given(options.dark_file, "--dark-file");
    if (p.output != Output::counts && !given(options.reference_file, "--reference")) {
        throw Failure(Reason::usage, "--output " + options.output + " needs --reference FILE: the light without the sample");
    }
    if (options.dark && options.dark_file) throw Failure(Reason::usage, "--dark and --dark-file exclude each other");
    return p;
}

// The files asked for, each with the format its option names and the file names that
// format's writer takes (facts.json).
struct Requested {
    const char* option;
    std::string path;
    Format format;
    std::string format_text;
    std::vector<std::string> extensions;
};

std::vector<Requested> requested_outputs(const AcquireOptions& o) {
    const std::vector<std::tuple<const std::optional<std::string>*, const char*, Format>> all = {
        {&o.csv_path, "--csv", Format::csv},
        {&o.csv_wide_path, "--csv-wide", Format::csv_wide},
        {&o.jsonl_path, "--jsonl", Format::jsonl},
        {&o.jcamp_path, "--jcamp", Format::jcamp},
        {&o.hdf5_path, "--hdf5", Format::hdf5},
    };
    std::vector<Requested> asked;
    for (const auto& [path, option, format] : all) {
        if (!given(*path, option)) continue;
        const auto& facts = format_facts(format_name(format));
        asked.push_back({option, **path, format, facts.what, facts.extensions});
    }
    return asked;
}

// Where a link that points at no file yet leads: the name the file will get when it is
// written through the link (links to links followed, at most 40). Other paths as they are.
std::string dangling_link_target(std::string path) {
#ifndef _WIN32
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        char target[4096];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) return path;
        const std::string to(target, static_cast<std::size_t>(n));
        const std::size_t slash = path.rfind('/');
        path = to.front() == '/' || slash == std::string::npos ? to : path.substr(0, slash + 1) + to;
    }
#endif
    return path;
}

// What a file name stands for, so that two names of one file compare equal: the file's
// device and inode where it exists (through any link), else its directory's real path
// and its name (a link to no file yet: the file it will make). Standard output is "-"
// and also the file it is.
std::vector<std::string> file_identities(const std::string& given) {
    const std::string path = given == "-" ? given : dangling_link_target(given);
    if (path == "-") {
        std::vector<std::string> ids{"-"};
        if (auto id = platform::standard_output_identity(); !id.empty()) ids.push_back(id);
        return ids;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (platform::is_null_device(st)) return {};  // any number of outputs may go there
        return {platform::existing_file_identity(path, st)};
    }
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string real = platform::real_folder_path(directory);
    if (real.empty()) return {"path " + path};  // opening it will say why
    return {"path " + real + "/" + name};
}

using NamedFiles = std::vector<std::pair<std::string, std::string>>;  // option, path

// Every file the run writes, with its option, and the files writers derive from them
// (`derived`: a wide CSV's per-instrument files, once the instruments are known).
NamedFiles output_files(const AcquireOptions& options, const NamedFiles& derived = {}) {
    NamedFiles files;
    for (const auto& r : requested_outputs(options)) files.emplace_back(r.option, r.path);
    if (given(options.plot_path, "--plot")) files.emplace_back("--plot", *options.plot_path);
    files.insert(files.end(), derived.begin(), derived.end());
    return files;
}

// The files a wide CSV writes, one per instrument, where there are several.
NamedFiles wide_files(const AcquireOptions& options, const Instruments& instruments, const std::vector<int>& chosen) {
    NamedFiles files;
    const auto wide = given(options.csv_wide_path, "--csv-wide");
    if (!wide || *wide == "-" || chosen.size() < 2) return files;
    for (int n : chosen) {
        if (const auto info = instruments.info(n)) {
            files.emplace_back("--csv-wide (its file for " + instruments.label(n) + ")",
                               per_instrument_path(*wide, instrument_key(*info)));
        }
    }
    return files;
}

// Every file the run reads or writes, with its option: no two may be one file.
void refuse_shared_files(const AcquireOptions& options, const NamedFiles& derived = {}) {
    const NamedFiles files = output_files(options, derived);
    std::map<std::string, std::size_t> seen;  // identity -> its entry in files
    for (std::size_t i = 0; i < files.size(); ++i) {
        for (const auto& id : file_identities(files[i].second)) {
            const auto [at, first] = seen.emplace(id, i);
            if (first || at->second == i) continue;
            const auto& [option, path] = files[at->second];
            if (id == "-") {
                throw Failure(Reason::usage, option + " - and " + files[i].first + " - both go to standard output: only one output "
                              "can go to standard output (-)");
            }
            throw Failure(Reason::usage, option + " " + path + " and " + files[i].first + " " + files[i].second +
                              " are the same file: give each output a file of its own");
        }
    }
    // A dark or reference file named as an output would be emptied before it is read.
    for (const auto& [input_option, input] : {std::pair{"--dark-file", options.dark_file},
                                             std::pair{"--reference", options.reference_file}}) {
        if (!input || input->empty()) continue;
        for (const auto& id : file_identities(*input)) {
            const auto at = seen.find(id);
            if (at == seen.end() || id == "-") continue;
            const auto& [option, path] = files[at->second];
            throw Failure(Reason::usage, option + " " + path + " would overwrite " + input_option + " " + *input +
                              ": write the spectra to another file");
        }
    }
}

// The output files named, checked before anything is acquired.
void check_outputs(const AcquireOptions& options) {
    for (const auto& r : requested_outputs(options)) {
        // HDF5 needs a file it can seek in.
        require_extension(r.option, r.path, r.format_text, r.extensions, r.format != Format::hdf5);
        if (!format_available(r.format)) {
            throw Failure(Reason::not_supported, "cannot write " + r.path + ": this kavri was built without " + r.format_text +
                              " support (build it with -DKAVRI_HDF5=ON and libhdf5-dev)");
        }
    }
    if (const auto plot = given(options.plot_path, "--plot")) {
        if (png_available()) {
            require_extension("--plot", *plot, "a plot as SVG or PNG", {".svg", ".png"}, false);
        } else {
            require_extension("--plot", *plot, "a plot as SVG (this kavri was built without PNG)", {".svg"}, false);
        }
    }
    refuse_shared_files(options);
    bool to_stdout = false;
    for (const auto& r : requested_outputs(options)) to_stdout = to_stdout || r.path == "-";
    if (options.json && to_stdout) {
        throw Failure(Reason::usage, "--json prints to standard output; name a file for the other output");
    }
}

// Each output is tried before any writer truncates one: an existing file opened to
// append (nothing written), a new one created and removed again. A run that cannot write
// one of them fails here, every existing file left byte for byte as it was.
void check_writable(const NamedFiles& files) {
    for (const auto& [option, given_path] : files) {
        if (given_path == "-") continue;
        const std::string path = dangling_link_target(given_path);
        struct stat st {};
        const bool exists = stat(path.c_str(), &st) == 0;
        if (exists && !S_ISREG(st.st_mode)) continue;  // a device or a pipe: opened as it is
        errno = 0;
        std::FILE* file = std::fopen(path.c_str(), exists ? "ab" : "wb");
        if (!file) {
            const int error = errno;
            throw Failure(Reason::file_failed, file_error("cannot write", given_path, error) + " (" + option +
                                                   "); nothing was acquired and no file was changed");
        }
        std::fclose(file);
        if (!exists) std::remove(path.c_str());
    }
}

std::vector<std::unique_ptr<RecordWriter>> open_writers(const AcquireOptions& options, std::size_t instruments) {
    WriterOptions writer_options;
    // A wide table has one wavelength column: one file per instrument when there are several.
    writer_options.one_file_per_instrument = instruments > 1;
    writer_options.keep_raw = options.keep_raw;
    std::vector<std::unique_ptr<RecordWriter>> writers;
    for (const auto& r : requested_outputs(options)) {
        try {
            writers.push_back(make_writer(r.format, r.path, writer_options));
        } catch (const std::runtime_error& error) {
            throw Failure(Reason::file_failed, error.what());
        }
    }
    return writers;
}

// "integration 100 ms", and the other settings where they are not the plain ones.
std::string settings_text(const Settings& settings) {
    std::string text;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (settings.integration_time_us) {
        const int us = *settings.integration_time_us;
        add("integration " + (us % 1000 == 0 ? std::to_string(us / 1000) + " ms" : std::to_string(us) + " us"));
    }
    if (settings.averages.value_or(1) != 1) add("average " + std::to_string(*settings.averages));
    if (settings.boxcar.value_or(0) != 0) add("boxcar " + std::to_string(*settings.boxcar));
    if (settings.trigger_mode) add("trigger mode " + std::to_string(*settings.trigger_mode));
    return text;
}

// The dark and reference files read for one instrument and checked against the spectra
// the run will take: a correction taken with other settings is refused here, before
// anything is acquired.
Corrections corrections_for(const AcquireOptions& options, const Plans& p, const InstrumentInfo& info) {
    Corrections c;
    c.output = p.output;
    c.electric_dark = options.electric_dark;
    c.keep_raw = options.keep_raw;
    try {
        if (options.dark_file) c.dark = std::make_shared<const CorrectionSpectrum>(correction_from_file(*options.dark_file, info));
        if (options.reference_file) {
            c.reference = std::make_shared<const CorrectionSpectrum>(correction_from_file(*options.reference_file, info));
        }
        check_corrections(c, info, spectra_settings(info, p.settings, p.kind));
    } catch (const CorrectionMismatch& mismatch) {
        throw Failure(Reason::settings_mismatch, std::string(mismatch.what()) + "; nothing was acquired");
    } catch (const std::exception& error) {
        throw Failure(Reason::invalid_value, error.what());
    }
    return c;
}

std::vector<double> mean_of(const Tally& t) {
    std::vector<double> mean = t.sum;
    for (double& value : mean) value /= static_cast<double>(std::max<std::uint64_t>(t.spectra, 1));
    return mean;
}

// What the run gathered from one instrument's files: the kind its spectra carry (a dark
// makes counts "dark-corrected"), or the quantity asked for.
std::string quantity_of(const Tally& t, const Plans& p) {
    if (!t.kind.empty()) return t.kind;
    return p.output == Output::counts ? kind_name(p.kind) : output_name(p.output);
}

// How the instrument's part of the run ended, in words for the summary.
struct Ending {
    bool interrupted = false;   // SIGINT or SIGTERM
    bool files_failed = false;  // a file or the plot could not be written
    bool files_stopped = false; // a writer failed during the run and stopped it
};

std::string end_state(const Tally& t, const Plans& p, const Ending& ending) {
    std::string state;
    if (!t.errors.empty()) state = "failed";
    else if (p.plan.count && t.spectra >= *p.plan.count) state = "complete";
    else if (ending.files_stopped) state = "stopped: a file could not be written";
    else if (ending.interrupted) state = "stopped by a signal (Ctrl-C or SIGTERM)";
    else if (p.plan.duration) state = "stopped at the end of --duration";
    else state = "stopped";
    auto times = [](int n) { return n == 1 ? std::string(" once") : " " + std::to_string(n) + " times"; };
    if (t.came_back > 0) state += "; it left the bus and came back" + times(t.came_back);
    if (t.answered_again > 0) state += "; it stopped answering and answered again" + times(t.answered_again);
    return state;
}

std::vector<std::string> warnings_of(const InstrumentInfo& info) {
    std::vector<std::string> warnings = info.notes;
    if (!info.calibrated()) warnings.insert(warnings.begin(), info.calibration_problem);
    return warnings;
}

std::string summary_of(const Tally& t, const Plans& p, int lines_wanted, const Ending& ending) {
    SummaryInput in;
    in.instrument = t.info.get();
    in.quantity = quantity_of(t, p);
    in.settings = settings_text(p.settings);
    in.spectra = t.spectra;
    in.mean = mean_of(t);
    in.counts = p.output == Output::counts;
    in.saturated = t.saturated;
    in.errors = t.errors;
    in.warnings = warnings_of(*t.info);
    in.ended = end_state(t, p, ending);
    in.lines = lines_wanted;
    return summary_text(in);
}

json summary_json(const std::vector<Tally>& tallies, const Plans& p, int lines_wanted, bool with_spectra,
                  const Ending& ending) {
    json result{{"kind", kind_name(p.kind)}, {"output", output_name(p.output)}, {"instruments", json::array()}};
    if (p.settings.integration_time_us) result["integration_us"] = *p.settings.integration_time_us;
    if (p.settings.averages) result["average"] = *p.settings.averages;
    if (p.settings.boxcar) result["boxcar"] = *p.settings.boxcar;
    for (const auto& t : tallies) {
        const auto& id = *t.info;
        json entry{{"index", id.index}, {"family", id.family}, {"model", id.model},
                   {"serial_number", id.serial_number}, {"pixel_count", id.pixel_count},
                   {"wavelengths_nm", id.calibrated() ? json(id.wavelengths_nm) : json(nullptr)},
                   {"spectra_taken", t.spectra},
                   {"saturated_pixels", t.saturated}, {"errors", t.errors}, {"kind", quantity_of(t, p)},
                   {"ended", end_state(t, p, ending)}, {"warnings", warnings_of(id)}, {"lines", json::array()}};
        if (with_spectra) {
            entry["spectra"] = json::array();
            for (const auto& record : t.kept) entry["spectra"].push_back(record.values);
        }
        if (t.spectra > 0 && p.output == Output::counts) {
            for (const auto& line : strongest_lines(id.wavelengths_nm, mean_of(t), lines_wanted)) {
                const bool by_wavelength = id.calibrated() && std::isfinite(line.wavelength_nm);
                entry["lines"].push_back({{"pixel", line.pixel},
                                          {"wavelength_nm", by_wavelength ? json(line.wavelength_nm) : json(nullptr)},
                                          {"counts", line.counts}});
            }
        }
        result["instruments"].push_back(std::move(entry));
    }
    return result;
}

std::string render_plot(const std::vector<Tally>& tallies, const Plans& p, const AcquireOptions& options) {
    std::vector<PlotSeries> series;
    std::size_t instruments = 0;
    for (const auto& t : tallies) {
        if (t.kept.empty()) continue;
        ++instruments;
        for (const auto& record : t.kept) {
            PlotSeries s;
            s.instrument = t.info->index;
            s.label = std::to_string(t.info->index) + ": " + t.info->model;
            if (!t.info->serial_number.empty()) s.label += " (" + t.info->serial_number + ")";
            // The numbers of the data files: spectrum N of instrument I.
            if (t.spectra > 1) s.label += " spectrum " + std::to_string(record.sequence);
            // An unusable calibration is drawn against pixel numbers.
            s.wavelengths_nm = t.info->calibrated() ? t.info->wavelengths_nm
                                                    : std::vector<double>(record.values.size(), std::nan(""));
            s.counts = record.values;
            if (p.output == Output::counts) {
                s.labelled_lines = strongest_lines(s.wavelengths_nm, s.counts, plot_lines_per_trace);
            }
            series.push_back(std::move(s));
        }
    }
    PlotOptions plot;
    // What was computed, in words: the quantity and what it was computed from.
    const bool dark = options.dark || options.dark_file;
    const std::string sample = std::string(kind_name(p.kind)) + " spectra";
    std::string computed;
    if (p.output == Output::counts) {
        computed = dark ? "counts of " + sample + " less the dark spectrum" : "counts of " + sample;
    } else {
        const std::string ratio = dark ? "(sample - dark) / (reference - dark)" : "sample / reference";
        computed = p.output == Output::transmittance ? "transmittance " + ratio + ", from " + sample
                                                     : "absorbance -log10 " + ratio + ", from " + sample;
    }
    if (options.electric_dark) computed += ", electric dark subtracted";
    plot.subtitle = std::to_string(instruments) + (instruments == 1 ? " instrument, " : " instruments, ") + computed;
    const std::string settings = settings_text(p.settings);
    if (!settings.empty()) plot.subtitle += "; " + settings;
    plot.quantity = p.output == Output::counts ? "Counts" : p.output == Output::transmittance ? "Transmittance"
                                                                                              : "Absorbance";
    plot.normalise = options.normalise;
    return render_plot_svg(series, plot);
}

std::string progress_text(const std::vector<Tally>& tallies, const Plan& plan) {
    std::string text = "acquiring:";
    for (const auto& t : tallies) {
        text += " instrument " + std::to_string(t.info ? t.info->index : 0) + " " + std::to_string(t.spectra);
        if (plan.count) text += "/" + std::to_string(*plan.count);
        text += t.errors.empty() ? "," : " (failed),";
    }
    text.pop_back();
    return text + (plan.count ? "" : " (Ctrl-C ends the run)");
}

// The instruments chosen, each with its channel of the run and its tally.
struct Prepared {
    std::vector<int> chosen;
    std::vector<Channel> channels;
    std::vector<Tally> tallies;
    std::map<int, std::size_t> tally_of;  // instrument -> its tally
};

Prepared prepare_channels(const AcquireOptions& options, const Plans& p, Instruments& instruments) {
    Prepared prepared;
    prepared.chosen = resolve(options.selection, instruments);
    for (int n : prepared.chosen) {
        Channel channel;
        channel.instrument = n;
        channel.settings = p.settings;
        channel.kind = p.kind;
        channel.take_dark_first = options.dark;
        Tally tally;
        tally.info = instruments.info(n);
        if (tally.info) {
            try {
                check_settings(p.settings, instruments.family(n));
            } catch (const OutOfRange& refused) {
                throw Failure(Reason::out_of_range, std::string(refused.what()) + "; nothing was sent to " + instruments.label(n));
            }
            channel.corrections = corrections_for(options, p, *tally.info);
        } else {
            auto placeholder = std::make_shared<InstrumentInfo>();
            placeholder->index = n;
            placeholder->family = family_name(instruments.family(n));
            tally.info = placeholder;
        }
        prepared.tally_of[n] = prepared.tallies.size();
        prepared.tallies.push_back(std::move(tally));
        prepared.channels.push_back(std::move(channel));
    }
    return prepared;
}

// What the files will say of the instruments, said on stderr before the run: serial
// numbers shared (the files keep them apart by index), calibrations that are unusable,
// what the library fell back to.
void warn_about_instruments(const Prepared& prepared, Instruments& instruments, Progress& progress) {
    std::map<std::string, std::vector<int>> by_serial;
    for (const auto& t : prepared.tallies) {
        if (!t.info->serial_number.empty()) by_serial[t.info->serial_number].push_back(t.info->index);
    }
    for (const auto& [serial, indices] : by_serial) {
        if (indices.size() < 2) continue;
        std::string names;
        for (std::size_t i = 0; i < indices.size(); ++i) {
            names += (i == 0 ? "" : i + 1 == indices.size() ? " and " : ", ") + std::to_string(indices[i]);
        }
        progress.message("kavri: warning: instruments " + names + " have the same serial number " + serial +
                         "; their files, groups and blocks are told apart by index");
    }
    for (const auto& t : prepared.tallies) {
        for (const auto& warning : warnings_of(*t.info)) {
            progress.message("kavri: warning: " + instruments.label(t.info->index) + ": " + warning);
        }
    }
}

// Keeps the tallies as spectra (from the writer thread) and events (from the run's
// threads) arrive, and says on stderr what happened.
struct Recorder {
    const Plans& p;
    std::vector<Tally>& tallies;
    const std::map<int, std::size_t>& tally_of;
    std::size_t keep;
    Progress& progress;
    std::mutex mutex;

    void spectrum(const SpectrumRecord& record) {
        std::lock_guard lock(mutex);
        auto& t = tallies[tally_of.at(record.instrument->index)];
        if (t.sum.empty()) t.sum.assign(record.values.size(), 0.0);
        const std::size_t n = std::min(t.sum.size(), record.values.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (std::isfinite(record.values[i])) t.sum[i] += record.values[i];
        }
        ++t.spectra;
        if (t.kind != record.kind) t.kind = record.kind;
        if (p.output == Output::counts) t.saturated = std::max(t.saturated, saturated_pixels(record.values));
        if (t.kept.size() >= keep) t.kept.pop_front();
        t.kept.push_back(record);
        progress.update(progress_text(tallies, p.plan));
    }

    void event(const RunEvent& event) {
        std::lock_guard lock(mutex);
        auto& t = tallies[tally_of.at(event.instrument)];
        // An event that says something went wrong ends in its reason, as every failure does.
        const std::string reason = event.reason ? " [" + reason_word(*event.reason) + "]" : "";
        switch (event.type) {
            case RunEvent::Type::failed:
                t.errors.push_back(event.message);
                progress.message("kavri: " + event.message + reason);
                break;
            case RunEvent::Type::incomplete:
                progress.message("kavri: warning: " + event.message + "; kept, as --accept-incomplete asks" + reason);
                break;
            case RunEvent::Type::lost:
                progress.message("kavri: " + event.message + "; waiting for it to come back" + reason);
                break;
            case RunEvent::Type::back:
                ++t.came_back;
                progress.message("kavri: " + event.message);
                break;
            case RunEvent::Type::answering:
                ++t.answered_again;
                progress.message("kavri: " + event.message);
                break;
            case RunEvent::Type::gap: progress.message("kavri: " + event.message); break;
            case RunEvent::Type::silent:
            case RunEvent::Type::writer_failed:
            case RunEvent::Type::correction_left_out:
            case RunEvent::Type::correction_applied:
            case RunEvent::Type::dark_taken: progress.message("kavri: " + event.message + reason); break;
            case RunEvent::Type::long_spectrum:  // wait_for_run shows its time left
            case RunEvent::Type::done: break;
        }
        progress.update(progress_text(tallies, p.plan));
    }
};

// " (instrument 0: spectrum in flight, 42 s left)" for the spectra in flight that still
// take long; empty when none does.
std::string in_flight_text(const AcquisitionRun& run, const Prepared& prepared) {
    std::string text;
    const auto now = WallClock::now();
    for (std::size_t c = 0; c < run.channel_count(); ++c) {
        const auto until = run.state(c).in_flight_until;
        if (!until || *until - now < long_spectrum) continue;
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(*until - now).count();
        text += std::string(text.empty() ? " (" : "; ") + "instrument " + std::to_string(prepared.tallies[c].info->index) +
                ": spectrum in flight, " + std::to_string(left) + " s left";
    }
    return text.empty() ? text : text + ")";
}

// Says before the run how long each spectrum takes, where that is long: Ctrl-C does not
// wait for it.
void announce_long_spectra(const Plans& p, const Prepared& prepared, Progress& progress) {
    const Seconds takes = std::chrono::microseconds(static_cast<long long>(p.settings.integration_time_us.value_or(0)) *
                                                    std::max(p.settings.averages.value_or(1), 1));
    if (takes < long_spectrum) return;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", takes.count());
    progress.message("kavri: each spectrum takes " + std::string(seconds) + " s (integration time x averages) on " +
                     std::to_string(prepared.chosen.size()) + (prepared.chosen.size() == 1 ? " instrument" : " instruments") +
                     "; Ctrl-C or SIGTERM stops within about " + std::to_string(static_cast<int>(stop_bound.count())) +
                     " s, abandoning the spectrum in flight");
}

// Waits for the run to end, showing the time left of a long spectrum in flight. Once the
// run is stopping, waits at most stop_bound for the spectra in flight, then abandons them
// (and says so); answers whether it did.
bool wait_for_run(AcquisitionRun& run, const Prepared& prepared, const Plans& p, Recorder& recorder, Progress& progress) {
    std::optional<std::chrono::steady_clock::time_point> stopping_since;
    while (!run.wait_for(Seconds(0.1))) {
        const std::string in_flight = in_flight_text(run, prepared);
        {
            std::lock_guard lock(recorder.mutex);
            progress.update(progress_text(prepared.tallies, p.plan) + in_flight);
        }
        if (!run.stopping()) continue;
        const auto now = std::chrono::steady_clock::now();
        if (!stopping_since) stopping_since = now;
        if (now - *stopping_since < stop_bound) continue;
        run.abandon();
        if (run.wait_for(Seconds(0))) return false;  // the last one ended meanwhile
        progress.message("kavri: stopping: the spectrum in flight was abandoned" + in_flight +
                         "; the instrument finishes its integration and its reply is never read");
        return true;
    }
    return false;
}

// Closes every file, whatever happened; answers whether any failed (each failure said once).
bool close_writers(std::vector<std::unique_ptr<RecordWriter>>& writers, WriteBehind& files, Progress& progress) {
    files.finish();
    const auto error = files.error();
    const std::string file_failed = " [" + reason_word(Reason::file_failed) + "]";
    if (error) progress.message("kavri: " + *error + file_failed);
    bool failed = error.has_value();
    for (auto& writer : writers) {
        try {
            writer->close();
        } catch (const std::exception& error) {
            progress.message(std::string("kavri: ") + error.what() + file_failed);
            failed = true;
        }
    }
    return failed;
}

// The plot, if asked for; answers false when it could not be written.
bool write_plot(const std::vector<Tally>& tallies, const Plans& p, const AcquireOptions& options, Progress& progress) {
    if (!options.plot_path) return true;
    const std::string& path = *options.plot_path;
    try {
        const std::string svg = render_plot(tallies, p, options);
        const bool png = path.size() > 4 && std::equal(path.end() - 4, path.end(), ".png", [](char a, char b) {
                             return std::tolower(static_cast<unsigned char>(a)) == b;
                         });
        write_whole_file(path, png ? svg_to_png(svg) : svg);
    } catch (const Failure& failure) {
        progress.message(std::string("kavri: ") + failure.what() + " [" + reason_word(failure.reason()) + "]");
        return false;
    }
    return true;
}

void print_summary(std::ostream& out, const Prepared& prepared, const Plans& p, const AcquireOptions& options,
                   const Ending& ending) {
    if (options.json) {
        std::cout << summary_json(prepared.tallies, p, options.lines, p.plan.count.has_value(), ending).dump() << "\n";
        return;
    }
    for (const auto& t : prepared.tallies) out << summary_of(t, p, options.lines, ending);
    if (ending.files_failed) return;
    for (const auto& r : requested_outputs(options)) {
        if (r.path == "-") continue;
        out << "wrote " << r.path;
        if (r.format == Format::csv_wide && prepared.chosen.size() > 1) {
            out << " (one file per instrument, its index and serial number before the extension)";
        }
        out << "\n";
    }
    if (options.plot_path) out << "wrote " << *options.plot_path << "\n";
}

}  // namespace

// The exit status of a run (docs/kavri-cli.md, "Exit status"): 1 when an instrument
// ended failed or a file failed; else 130 for a counted run stopped by a signal before
// its end; else 0, also for instruments that were lost or went silent and came back.
int run_acquire(const AcquireOptions& options) {
    const Plans p = read_plans(options);
    check_outputs(options);
    check_selection(options.selection);

    auto opened = open_instruments();
    Instruments& instruments = *opened;
    Prepared prepared = prepare_channels(options, p, instruments);

    const NamedFiles derived = wide_files(options, instruments, prepared.chosen);
    refuse_shared_files(options, derived);
    check_writable(output_files(options, derived));
    auto writers = open_writers(options, prepared.chosen.size());
    bool data_on_stdout = false;
    for (const auto& r : requested_outputs(options)) data_on_stdout = data_on_stdout || r.path == "-";
    std::ostream& summary_out = data_on_stdout ? std::cerr : std::cout;

    int status = exit_ok;
    bool abandoned = false;
    {
        Progress progress;
        warn_about_instruments(prepared, instruments, progress);
        announce_long_spectra(p, prepared, progress);
        Recorder recorder{p, prepared.tallies, prepared.tally_of,
                          options.json ? json_spectra_per_instrument : plot_traces_per_instrument, progress, {}};
        // The files are written on a thread of their own, each spectrum flushed as it is
        // written, while the instruments take the next ones.
        WriteBehind files(writers, [&](const SpectrumRecord& record) { recorder.spectrum(record); });
        auto run = std::make_unique<AcquisitionRun>(instruments, std::move(prepared.channels), p.plan);
        run->on_spectrum = [&](const SpectrumRecord& record) { files.push(record); };
        files.on_failure([&run] { run->stop(); });
        struct FilesFinishFirst {  // the writer thread ends before the run it may stop goes
            WriteBehind& files;
            ~FilesFinishFirst() { files.finish(); }
        } files_finish_first{files};
        run->on_event = [&](const RunEvent& event) {
            // A file's failure is said once, when the files are closed.
            if (event.type != RunEvent::Type::writer_failed) recorder.event(event);
        };
        catch_stop_signals();
        run->start();
        abandoned = wait_for_run(*run, prepared, p, recorder, progress);

        Ending ending;
        ending.interrupted = stop_signalled();
        ending.files_failed = close_writers(writers, files, progress);
        ending.files_stopped = files.error().has_value();
        for (const auto& t : prepared.tallies) {
            if (t.saturated > 0) {
                progress.message("kavri: warning: instrument " + std::to_string(t.info->index) + " saturated (" +
                                 std::to_string(t.saturated) + " pixels at or near full scale): shorten the integration "
                                 "time or average fewer spectra");
            }
        }
        const bool plot_written = write_plot(prepared.tallies, p, options, progress);
        ending.files_failed = ending.files_failed || !plot_written;
        print_summary(summary_out, prepared, p, options, ending);
        summary_out.flush();

        if (run->failed() || ending.files_failed) {
            status = exit_failure;
        } else if (ending.interrupted && p.plan.count) {
            progress.message("kavri: stopped before every spectrum was taken; the files hold those taken [" +
                             reason_word(Reason::interrupted) + "]");
            status = exit_interrupted;
        }
        if (abandoned) {
            // Threads are still in a read the library cannot end early: the run and the
            // instruments stay as they are, and the process ends below without waiting.
            run.release();
            opened.release();
        }
    }
    if (abandoned) {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace kavri::cli
