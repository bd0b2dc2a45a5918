// The plot and the text kavri prints (a list line, an acquisition summary), with
// calibrations and spectra from the fuzzer's input: NaN, infinities, steps below an ulp,
// falling or folded wavelengths, counts of any size. Every loop must end (libFuzzer's
// -timeout reports one that does not), the output stays within a size set by the input,
// and no "nan" or "inf" ever stands where the instrument's numbers are shown.
#include "plot.h"
#include "summary.h"
#include "text.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

using kavri::acquisition::InstrumentInfo;
using namespace kavri::cli;

constexpr int max_pixels = 700;

// Shows the text around `at` (its start when nothing in particular is wrong there).
[[noreturn]] void fail(const char* what, const std::string& text, std::size_t at = 0) {
    const std::size_t from = at > 300 ? at - 300 : 0;
    std::fprintf(stderr, "plot fuzz check failed: %s\n%s\n", what, text.substr(from, 600).c_str());
    std::abort();
}

// A double as an instrument might send it: mostly ordinary, sometimes the values that
// break arithmetic.
double any_double(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return in.ConsumeBool() ? std::numeric_limits<double>::infinity()
                                        : -std::numeric_limits<double>::infinity();
        case 2: return in.ConsumeBool() ? std::numeric_limits<double>::max() : std::numeric_limits<double>::denorm_min();
        case 3: return 0.0;
        default: return in.ConsumeFloatingPoint<double>();
    }
}

std::vector<double> calibration(FuzzedDataProvider& in, int pixels) {
    std::vector<double> nm(static_cast<std::size_t>(pixels));
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: {  // the polynomial the library evaluates, coefficients from the input
            double c[4];
            for (double& k : c) k = any_double(in);
            for (int i = 0; i < pixels; ++i) {
                const double x = i;
                nm[static_cast<std::size_t>(i)] = x * c[1] + c[0] + (x * c[2]) * x + ((x * c[3]) * x) * x;
            }
            break;
        }
        case 1: {  // a start and a step, the step perhaps below an ulp of the start
            const double start = any_double(in);
            const double step = any_double(in);
            for (int i = 0; i < pixels; ++i) nm[static_cast<std::size_t>(i)] = start + step * i;
            break;
        }
        default:
            for (double& value : nm) value = any_double(in);
    }
    return nm;
}

std::vector<double> counts(FuzzedDataProvider& in, int pixels) {
    std::vector<double> values(static_cast<std::size_t>(pixels));
    const bool raw = in.ConsumeBool();  // what the library delivers: 0 to 65535
    for (double& value : values) {
        value = raw ? static_cast<double>(in.ConsumeIntegral<std::uint16_t>()) : any_double(in);
    }
    return values;
}

void require_no_stray_number(const char* what, const std::string& text) {
    for (const char* stray : {"nan", "inf"}) {
        const std::size_t at = text.find(stray);
        if (at != std::string::npos) fail(what, text, at);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int traces = in.ConsumeIntegralInRange<int>(0, 4);
    std::vector<PlotSeries> series;
    std::vector<InstrumentInfo> instruments;
    std::size_t points = 0;
    for (int k = 0; k < traces; ++k) {
        const int pixels = in.ConsumeIntegralInRange<int>(0, max_pixels);
        PlotSeries s;
        s.instrument = in.ConsumeIntegralInRange<int>(0, 2);
        s.label = std::to_string(s.instrument) + ": model (serial) spectrum " + std::to_string(k);
        s.wavelengths_nm = calibration(in, pixels);
        // A spectrum may be shorter or longer than its calibration.
        s.counts = counts(in, in.ConsumeBool() ? pixels : in.ConsumeIntegralInRange<int>(0, max_pixels));
        s.labelled_lines = strongest_lines(s.wavelengths_nm, s.counts, 4);
        points += s.counts.size();

        InstrumentInfo info;
        info.index = s.instrument;
        info.family = "zelto";
        info.model = "model";
        info.serial_number = "serial";
        info.pixel_count = pixels;
        info.wavelengths_nm = s.wavelengths_nm;
        instruments.push_back(info);

        SummaryInput summary;
        summary.instrument = &instruments.back();
        summary.quantity = "raw";
        summary.spectra = 1;
        summary.mean = s.counts;
        summary.saturated = saturated_pixels(s.counts);
        summary.lines = 5;
        require_no_stray_number("the summary shows a number that is none", summary_text(summary));
        require_no_stray_number("the list line shows a number that is none", list_line(instruments.back()));
        series.push_back(std::move(s));
    }

    PlotOptions options;
    options.normalise = in.ConsumeBool();
    options.quantity = in.ConsumeBool() ? "Counts" : "Absorbance";
    const std::string svg = render_plot_svg(series, options);
    // Fixed parts, a few hundred bytes per trace and label, and each point at most once.
    if (svg.size() > 20000 + 2000 * series.size() + 40 * points) fail("the plot is larger than its data", svg);
    require_no_stray_number("the plot shows a number that is none", svg);
    if (svg.rfind("</svg>\n") != svg.size() - 7) fail("the plot is not closed", svg);
    return 0;
}
