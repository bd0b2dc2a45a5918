// A wavelength calibration fitted from a lamp spectrum.
//
// 1. Peaks: local maxima well above the noise; each centre refined to a fraction of a
//    pixel by a Gaussian fitted to the pixels above a quarter of its height (the log of
//    the counts fitted by a parabola, weighted by the counts squared), or by the centroid
//    of those pixels. A peak with a pixel at saturation is kept aside, never matched.
// 2. Reference lines that would merge with a neighbour at this resolution (closer than
//    1.5 peak widths, the neighbour at least a tenth as strong) are left out: their
//    peak is no one line's.
// 3. Matching: the current calibration is off by a shift and a stretch at most (options);
//    every two peak-to-line pairs within those bounds propose a linear correction, and
//    the one under which most peaks fall on a line wins (RANSAC over all pairs). A ghost
//    peak, a missing or wrong line and lines outside the range then simply find nothing.
// 4. The polynomial in the pixel index is fitted by least squares (a QR factorisation in
//    the scaled pixel index), the peaks matched again under it, each line to one peak at
//    most, within a tolerance that shrinks with the robust spread of the residuals, until
//    the matches no longer change.
//
// Every wavelength of a fit is evaluated as the library evaluates its tables, in the same
// order of operations, so that the residuals are those the instrument will show.
#pragma once

#include "calibration/lamps.h"

#include "acquisition/facts.h"

#include <array>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavri::calibration {

using Coefficients = std::array<double, 6>;  // c0..c5, c0 the constant term

// The library's table entry for pixel x: c0 + c1 x + ... (c5 x^5 only for the fifth-order
// form), in its order of operations.
double library_wavelength(const Coefficients& c, bool fifth_order, double x);
std::vector<double> library_table(const Coefficients& c, bool fifth_order, int pixel_count);

// The shortest text that reads back (strtod, atof) as exactly this double, in every locale.
std::string coefficient_text(double value);
// A slot text read as the library reads it (atof of at most `length` bytes).
double parse_coefficient(const char* text, std::size_t length);

enum class PeakMethod { gaussian, centroid };

struct Peak {
    double pixel = 0.0;        // the centre, a fraction of a pixel
    double height = 0.0;       // counts above the local baseline
    double fwhm_pixels = 0.0;  // full width at half height
    bool saturated = false;
};

// Peaks of a spectrum, by pixel. Values that are no number take no part.
std::vector<Peak> find_peaks(std::span<const double> counts, PeakMethod method, double saturation_counts);

struct FitOptions {
    int order = 3;                 // 1 to 5
    PeakMethod method = PeakMethod::gaussian;
    double saturation_counts = acquisition::saturation_counts();  // facts.json
    double max_shift_nm = 10.0;    // how far off the current calibration may be
    double max_stretch = 0.02;     // and by what share of the wavelength
};

enum class LineFate {
    used,        // matched and fitted
    not_found,   // in the range, but no peak there
    outside,     // beyond the instrument's range
    blended,     // merges with a neighbour at this resolution
    saturated,   // its peak reached saturation
};
const char* fate_name(LineFate fate);

struct LineResult {
    ReferenceLine reference;
    LineFate fate = LineFate::not_found;
    double pixel = 0.0;        // used, saturated: the peak's centre
    double fitted_nm = 0.0;    // used: the new calibration at that pixel
    double residual_nm = 0.0;  // used: fitted - reference
    double before_nm = 0.0;    // used, saturated: the current calibration at that pixel
};

struct Fit {
    int order = 3;
    bool fifth_order_form = false;  // c5 in use: the polynomial's fifth-order form
    Coefficients coefficients{};
    std::vector<LineResult> lines;  // every reference line, by wavelength
    std::vector<Peak> peaks;        // every peak found
    std::vector<Peak> unmatched;    // peaks that are no reference line's (ghosts, lines not in the table)
    int used = 0;
    double rms_nm = 0.0;
    double worst_nm = 0.0;          // the largest |residual|
    double worst_line_nm = 0.0;     // its reference wavelength
    double median_fwhm_nm = 0.0;
};

class FitFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws FitFailed when too few peaks or lines are found to fit `order` (the message says
// what was found and what to try).
Fit fit_calibration(std::span<const double> counts, std::span<const double> current_nm, const LineTable& table,
                    const FitOptions& options);

struct Thresholds {
    double max_rms_nm = 0.1;
    double max_worst_nm = 0.25;
    int min_lines = 0;           // 0: the order + 3
    double min_spread = 0.6;     // share of the pixels between the outermost lines used
};

// What the fit misses of the thresholds, one text each; empty when it meets them all.
std::vector<std::string> threshold_failures(const Fit& fit, const Thresholds& thresholds, int pixel_count);

// A coefficient text read strictly: the whole text up to its terminator (within `length`
// bytes) a finite decimal number, as atof reads it. Nothing for "banana", "", "nan", "1x".
std::optional<double> strict_coefficient(const char* text, std::size_t length);

// The wavelengths a library table may hold: every one finite and rising, within these.
constexpr double plausible_low_nm = 100.0;
constexpr double plausible_high_nm = 3000.0;
// Why a table cannot stand for an instrument's pixels, or nothing when it can.
std::optional<std::string> table_unusable(std::span<const double> nm);

// The new table judged on every pixel against the one it replaces. Between the outermost
// lines used the residuals speak for it; beyond them only an extrapolation does, and it
// must not bend away from what the lines support there: the old table's shape (the old
// table corrected by the shift and stretch fitted to the lines used). The fit of the next
// lower order is measured too and reported: agreeing with it proves nothing (both may
// bend the same way where no line is).
struct RangeJudgement {
    int span_first = 0, span_last = 0;   // the pixels of the outermost lines used
    std::vector<double> shift_nm;        // new - old at every pixel
    double largest_shift_nm = 0.0;       // signed, the largest in size
    int largest_shift_pixel = 0;
    std::vector<double> old_shape_nm;    // the old table corrected to the lines
    double bend_from_old_shape_nm = 0.0; // beyond the span, the largest |new - old shape|
    int bend_from_old_shape_pixel = 0;
    bool has_lower_order = false;        // order 2 and up
    double bend_from_lower_order_nm = 0.0;
    int bend_from_lower_order_pixel = 0;
    std::optional<std::string> unusable; // the new table cannot stand for the pixels
};
RangeJudgement judge_range(const Fit& fit, std::span<const double> before_nm);

// What the judgement refuses, one text each: an unusable table, a shift from the old one
// beyond `max_shift_nm` anywhere, a bend beyond `max_bend_nm` outside the lines.
std::vector<std::string> range_failures(const RangeJudgement& judged, double max_bend_nm, double max_shift_nm);

}  // namespace kavri::calibration
