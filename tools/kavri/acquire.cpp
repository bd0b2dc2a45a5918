// kavri acquire: runs the acquisition core over the chosen instruments, writes every
// spectrum to the files asked for as it arrives, and ends with a summary and the plot.
#include "common/arguments.h"
#include "commands.h"
#include "common/errors.h"
#include "output.h"
#include "plot.h"
#include "png.h"
#include "common/progress.h"
#include "common/selection.h"
#include "common/spectrum.h"
#include "summary.h"
#include "text.h"

#include "acquisition/acquisition.h"
#include "acquisition/spectra_file.h"
#include "writers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <limits>
#include <iostream>
#include <map>
#include <memory>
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

// What the run gathered from one instrument, for the summary and the plot.
struct Tally {
    std::shared_ptr<const InstrumentInfo> info;
    std::uint64_t spectra = 0;
    std::vector<double> sum;  // pixel by pixel, for the mean
    std::deque<SpectrumRecord> kept;
    int saturated = 0;  // most saturated pixels in any one spectrum
    std::vector<std::string> errors;
};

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
    if (!options.integration.empty()) {
        // The field limits check the range, per family, once the instruments are known.
        const long long us = microseconds_argument("integration time", options.integration);
        if (us < std::numeric_limits<int>::min() || us > std::numeric_limits<int>::max()) {
            throw Failure(Reason::out_of_range, "integration time " + options.integration + " is out of range: " +
                              limit_text(*field_limit("integration_time_us", Family::zelto)));
        }
        p.settings.integration_time_us = static_cast<int>(us);
    }
    auto whole_setting = [](const std::string& what, const std::string& text) -> std::optional<int> {
        if (text.empty()) return std::nullopt;
        return static_cast<int>(bounded_argument(what, text, std::numeric_limits<int>::min(),
                                                 std::numeric_limits<int>::max()));
    };
    if (!options.averages.empty()) p.settings.averages = whole_setting("--average", options.averages);
    if (!options.boxcar.empty()) p.settings.boxcar = whole_setting("--boxcar", options.boxcar);
    p.settings.trigger_mode = whole_setting("--trigger-mode", options.trigger_mode);

    if (options.continuous) {
        if (!options.count.empty()) throw Failure(Reason::usage, "--count and --continuous exclude each other");
        p.plan.count.reset();
        p.plan.recover = !options.no_recover;
    } else {
        if (!options.count.empty()) {
            p.plan.count = bounded_argument("--count", options.count, 1, max_count, "spectra");
        }
        p.plan.recover = options.recover;
    }
    if (!options.duration.empty()) {
        p.plan.duration = Seconds(seconds_argument("--duration", options.duration));
        if (!options.continuous && options.count.empty()) p.plan.count.reset();  // --duration alone runs until then
    }
    if (!options.interval.empty()) p.plan.interval = Seconds(seconds_argument("--interval", options.interval));
    p.plan.keep_incomplete = options.accept_incomplete;

    p.kind = *kind_from_name(options.kind);
    p.output = *output_from_name(options.output);
    if (p.output != Output::counts && options.reference_file.empty()) {
        throw Failure(Reason::usage, "--output " + options.output + " needs --reference FILE: the light without the sample");
    }
    if (options.dark && !options.dark_file.empty()) throw Failure(Reason::usage, "--dark and --dark-file exclude each other");
    return p;
}

// The files asked for, each with the format its option names.
struct Requested {
    const char* option;
    const std::string* path;
    Format format;
    const char* format_text;
    std::vector<const char*> extensions;
};

std::vector<Requested> requested_outputs(const AcquireOptions& o) {
    std::vector<Requested> all = {
        {"--csv", &o.csv_path, Format::csv, "CSV", {".csv", ".txt"}},
        {"--csv-wide", &o.csv_wide_path, Format::csv_wide, "CSV", {".csv", ".txt"}},
        {"--jsonl", &o.jsonl_path, Format::jsonl, "JSON Lines", {".jsonl", ".ndjson", ".json"}},
        {"--jcamp", &o.jcamp_path, Format::jcamp, "JCAMP-DX", {".jdx", ".dx", ".jcamp"}},
        {"--hdf5", &o.hdf5_path, Format::hdf5, "HDF5", {".h5", ".hdf5", ".nxs"}},
    };
    std::vector<Requested> asked;
    for (const auto& r : all) {
        if (!r.path->empty()) asked.push_back(r);
    }
    return asked;
}

// The output files named, checked before anything is acquired.
void check_outputs(const AcquireOptions& options) {
    int to_stdout = 0;
    for (const auto& r : requested_outputs(options)) {
        // HDF5 needs a file it can seek in.
        require_extension(r.option, *r.path, r.format_text, r.extensions, r.format != Format::hdf5);
        if (!format_available(r.format)) {
            throw Failure(Reason::not_supported, "cannot write " + *r.path + ": this kavri was built without " + r.format_text +
                              " support (build it with -DKAVRI_HDF5=ON and libhdf5-dev)");
        }
        to_stdout += *r.path == "-" ? 1 : 0;
    }
    if (!options.plot_path.empty()) {
        if (png_available()) {
            require_extension("--plot", options.plot_path, "a plot as SVG or PNG", {".svg", ".png"}, false);
        } else {
            require_extension("--plot", options.plot_path, "a plot as SVG (this kavri was built without PNG)",
                              {".svg"}, false);
        }
    }
    if (to_stdout > 1) throw Failure(Reason::usage, "only one output can go to standard output (-)");
    if (options.json && to_stdout > 0) {
        throw Failure(Reason::usage, "--json prints to standard output; name a file for the other output");
    }
}

std::vector<std::unique_ptr<RecordWriter>> open_writers(const AcquireOptions& options, std::size_t instruments) {
    WriterOptions writer_options;
    // A wide table has one wavelength column: one file per instrument when there are several.
    writer_options.one_file_per_instrument = instruments > 1;
    std::vector<std::unique_ptr<RecordWriter>> writers;
    for (const auto& r : requested_outputs(options)) {
        try {
            writers.push_back(make_writer(r.format, *r.path, writer_options));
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

Corrections corrections_for(const AcquireOptions& options, const Plans& p, const InstrumentInfo& info) {
    Corrections c;
    c.output = p.output;
    c.electric_dark = options.electric_dark;
    try {
        if (!options.dark_file.empty()) {
            c.dark = mean_spectrum_from_file(options.dark_file, info.serial_number, info.pixel_count);
        }
        if (!options.reference_file.empty()) {
            c.reference = mean_spectrum_from_file(options.reference_file, info.serial_number, info.pixel_count);
        }
        check_corrections(c, info);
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

std::string summary_of(const Tally& t, const Plans& p, int lines_wanted) {
    SummaryInput in;
    in.instrument = t.info.get();
    in.quantity = p.output == Output::counts ? kind_name(p.kind) : output_name(p.output);
    in.settings = settings_text(p.settings);
    in.spectra = t.spectra;
    in.mean = mean_of(t);
    in.counts = p.output == Output::counts;
    in.saturated = t.saturated;
    in.errors = t.errors;
    in.lines = lines_wanted;
    return summary_text(in);
}

json summary_json(const std::vector<Tally>& tallies, const Plans& p, int lines_wanted, bool with_spectra) {
    json result{{"kind", kind_name(p.kind)}, {"output", output_name(p.output)}, {"instruments", json::array()}};
    if (p.settings.integration_time_us) result["integration_us"] = *p.settings.integration_time_us;
    if (p.settings.averages) result["average"] = *p.settings.averages;
    if (p.settings.boxcar) result["boxcar"] = *p.settings.boxcar;
    for (const auto& t : tallies) {
        const auto& id = *t.info;
        json entry{{"index", id.index}, {"family", id.family}, {"model", id.model},
                   {"serial_number", id.serial_number}, {"pixel_count", id.pixel_count},
                   {"wavelengths_nm", id.wavelengths_nm}, {"spectra_taken", t.spectra},
                   {"saturated_pixels", t.saturated}, {"errors", t.errors}, {"lines", json::array()}};
        if (with_spectra) {
            entry["spectra"] = json::array();
            for (const auto& record : t.kept) entry["spectra"].push_back(record.values);
        }
        if (t.spectra > 0 && p.output == Output::counts) {
            for (const auto& line : strongest_lines(id.wavelengths_nm, mean_of(t), lines_wanted)) {
                entry["lines"].push_back(
                    {{"pixel", line.pixel}, {"wavelength_nm", line.wavelength_nm}, {"counts", line.counts}});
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
            s.wavelengths_nm = t.info->wavelengths_nm;
            s.counts = record.values;
            if (p.output == Output::counts) {
                s.labelled_lines = strongest_lines(s.wavelengths_nm, s.counts, plot_lines_per_trace);
            }
            series.push_back(std::move(s));
        }
    }
    PlotOptions plot;
    plot.subtitle = std::to_string(instruments) + (instruments == 1 ? " instrument, " : " instruments, ") +
                    kind_name(p.kind) + " " + output_name(p.output);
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

}  // namespace

int run_acquire(const AcquireOptions& options) {
    const Plans p = read_plans(options);
    check_outputs(options);
    check_selection(options.selection);

    const auto opened = open_instruments();
    Instruments& instruments = *opened;
    const std::vector<int> chosen = resolve(options.selection, instruments);

    std::vector<Channel> channels;
    std::vector<Tally> tallies;
    std::map<int, std::size_t> tally_of;  // instrument -> its tally
    for (int n : chosen) {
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
        tally_of[n] = tallies.size();
        tallies.push_back(std::move(tally));
        channels.push_back(std::move(channel));
    }

    auto writers = open_writers(options, chosen.size());
    bool data_on_stdout = false;
    for (const auto& r : requested_outputs(options)) data_on_stdout = data_on_stdout || *r.path == "-";
    std::ostream& summary_out = data_on_stdout ? std::cerr : std::cout;
    const std::size_t keep = options.json ? json_spectra_per_instrument : plot_traces_per_instrument;

    Progress progress;
    AcquisitionRun run(instruments, std::move(channels), p.plan);
    run.on_spectrum = [&](const SpectrumRecord& record) {
        for (auto& writer : writers) writer->write(record);
        auto& t = tallies[tally_of[record.instrument->index]];
        if (t.sum.empty()) t.sum.assign(record.values.size(), 0.0);
        for (std::size_t i = 0; i < t.sum.size() && i < record.values.size(); ++i) {
            if (std::isfinite(record.values[i])) t.sum[i] += record.values[i];
        }
        ++t.spectra;
        if (p.output == Output::counts) t.saturated = std::max(t.saturated, saturated_pixels(record.values));
        t.kept.push_back(record);
        if (t.kept.size() > keep) t.kept.pop_front();
        progress.update(progress_text(tallies, p.plan));
    };
    run.on_event = [&](const RunEvent& event) {
        auto& t = tallies[tally_of[event.instrument]];
        switch (event.type) {
            case RunEvent::Type::failed:
                t.errors.push_back(event.message);
                progress.message("kavri: " + event.message);
                break;
            case RunEvent::Type::writer_failed: progress.message("kavri: " + event.message); break;
            case RunEvent::Type::incomplete:
                progress.message("kavri: warning: " + event.message + "; kept, as --accept-incomplete asks");
                break;
            case RunEvent::Type::lost:
                progress.message("kavri: " + event.message + "; waiting for it to come back");
                break;
            case RunEvent::Type::back:
            case RunEvent::Type::dark_taken: progress.message("kavri: " + event.message); break;
            case RunEvent::Type::done: break;
        }
        progress.update(progress_text(tallies, p.plan));
    };
    catch_stop_signals();
    run.start();
    run.wait();
    const bool interrupted = stop_signalled();

    // Every file is closed, whatever happened; the first failure is reported.
    bool files_failed = run.writer_error().has_value();
    for (auto& writer : writers) {
        try {
            writer->close();
        } catch (const std::exception& error) {
            progress.message(std::string("kavri: ") + error.what());
            files_failed = true;
        }
    }

    for (const auto& t : tallies) {
        if (t.saturated > 0) {
            progress.message("kavri: warning: instrument " + std::to_string(t.info->index) + " saturated (" +
                             std::to_string(t.saturated) + " pixels at or near full scale): shorten the integration "
                             "time or average fewer spectra");
        }
    }
    if (!options.plot_path.empty()) {
        try {
            const std::string svg = render_plot(tallies, p, options);
            const bool png = options.plot_path.size() > 4 &&
                             std::equal(options.plot_path.end() - 4, options.plot_path.end(), ".png",
                                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
            write_whole_file(options.plot_path, png ? svg_to_png(svg) : svg);
        } catch (const Failure& failure) {
            progress.message(std::string("kavri: ") + failure.what() + " [" + reason_word(failure.reason()) + "]");
            files_failed = true;
        }
    }

    if (options.json) {
        std::cout << summary_json(tallies, p, options.lines, p.plan.count.has_value()).dump() << "\n";
    } else {
        for (const auto& t : tallies) summary_out << summary_of(t, p, options.lines);
        if (!files_failed) {
            for (const auto& r : requested_outputs(options)) {
                if (*r.path == "-") continue;
                summary_out << "wrote " << *r.path;
                if (r.format == Format::csv_wide && chosen.size() > 1) {
                    summary_out << " (one file per instrument, its serial number before the extension)";
                }
                summary_out << "\n";
            }
            if (!options.plot_path.empty()) summary_out << "wrote " << options.plot_path << "\n";
        }
    }
    summary_out.flush();

    if (run.failed() || files_failed) return exit_failure;
    if (interrupted && p.plan.count) {
        progress.message("kavri: stopped before every spectrum was taken; the files hold those taken");
        return exit_interrupted;
    }
    return exit_ok;
}

}  // namespace kavri::cli
