// The wavelength calibration's C entry points (kavri_session.h, "Wavelength
// calibration") over session/calibration: the C++ fit of kavri calibrate, reached by C
// callers and by the Python package through ctypes.
#include <kavri_session.h>

#include "c_api_support.h"
#include "calibration/fit.h"
#include "calibration/lamps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace cal = kavri::calibration;
using kavri::acquisition::Reason;
using kavri::session::fail;

// A caller's mistake in the arguments: answered as out_of_range or invalid_value.
struct Refused {
    // Chosen by the need() that throws and handed unchanged to fail(), so it becomes the caller's
    // answer.
    Reason reason;
    // Holds the bare complaint; guarded() puts the operation in front, as in "finding peaks: no
    // array for the peaks".
    std::string message;
};

// Runs one entry point's body: C++ failures become reasons and the last failure.
template <typename Body>
int guarded(const char* operation, Body&& body) {
    // The order of the handlers matters: FitFailed, std::invalid_argument and std::bad_alloc all
    // derive from std::exception, so the general handler must stay last or each of them would be
    // answered as internal. Refused derives from nothing and needs its own handler; without it the
    // throw would leave through a C function.
    try {
        body();
        // 0 means that the body ran to its end, not that a judgement was favourable: a refused
        // table or missed threshold is told in the outputs.
        return 0;
    } catch (const Refused& refused) {
        return fail(refused.reason, std::string(operation) + ": " + refused.message);
    } catch (const cal::FitFailed& error) {
        return fail(Reason::invalid_value, std::string(operation) + ": " + error.what());
    } catch (const std::invalid_argument& error) {
        return fail(Reason::invalid_value, std::string(operation) + ": " + error.what());
    } catch (const std::bad_alloc&) {
        return fail(Reason::internal, std::string(operation) + ": out of memory");
    } catch (const std::exception& error) {
        return fail(Reason::internal, std::string(operation) + ": " + error.what());
    }
}

// The message is built by the caller before the condition is looked at, even when it holds. An
// argument must therefore not read through a pointer that the same call is checking.
void need(bool condition, Reason reason, const std::string& message) {
    if (!condition) throw Refused{reason, message};
}

// A text into the caller's buffer: whole or not at all.
void answer_text(const std::string& text, char* buffer, size_t size, size_t* length) {
    // The length, without the terminator, is told before anything can be refused. A caller may
    // pass size 0, read the length from the refused call, and come back with a buffer of length +
    // 1.
    if (length != nullptr) *length = text.size();
    // A null buffer of size 0 passes here but cannot pass the next check, since 0 is greater than
    // no length. The copy below is thus not reached with a null pointer.
    need(buffer != nullptr || size == 0, Reason::invalid_value, "no buffer for the text");
    // Strictly greater, to leave a byte for the terminator: "0.5" has 3 bytes, so a size of 3 is
    // refused and 4 is enough. Even an empty text needs 1.
    need(size > text.size(), Reason::out_of_range,
         "the text needs " + std::to_string(text.size() + 1) + " bytes, the buffer has " + std::to_string(size));
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
}

// Newlines stand between the texts and not after the last: two texts "a" and "b" give "a\nb". No
// texts give "", which is how the callers below report that nothing failed.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
    return text;
}

// The pointer carries no length, so the caller vouches for six readable doubles, also for a form
// that leaves c5 out.
cal::Coefficients coefficients_of(const double* c) {
    need(c != nullptr, Reason::invalid_value, "no coefficients");
    cal::Coefficients coefficients{};
    std::copy(c, c + coefficients.size(), coefficients.begin());
    return coefficients;
}

// Returns a view, not a copy: the caller's array must stay alive and unchanged while the span is
// in use. Some entry points call this for its checks alone and drop the result. A null pointer
// with count 0 is an empty span, not an error.
std::span<const double> values_of(const double* values, int count, const char* what) {
    // Must come before the cast below, where a count of -1 would turn into an enormous size.
    need(count >= 0, Reason::out_of_range, std::string("a negative count of ") + what);
    need(values != nullptr || count == 0, Reason::invalid_value, std::string("no ") + what);
    return {values, static_cast<std::size_t>(count)};
}

cal::PeakMethod method_of(int method) {
    // Refuses every other number, so that the choice below can take "not gaussian" to mean
    // centroid.
    need(method == KAVRI_SESSION_GAUSSIAN || method == KAVRI_SESSION_CENTROID, Reason::invalid_value,
         "the peak method is KAVRI_SESSION_GAUSSIAN or KAVRI_SESSION_CENTROID, not " + std::to_string(method));
    return method == KAVRI_SESSION_GAUSSIAN ? cal::PeakMethod::gaussian : cal::PeakMethod::centroid;
}

void copy_peak(const cal::Peak& from, kavri_session_peak& to) {
    to.pixel = from.pixel;
    to.height = from.height;
    to.fwhm_pixels = from.fwhm_pixels;
    to.saturated = from.saturated ? 1 : 0;
}

// Each fate is mapped by name, so the C numbers don't depend on the order of the C++ enumerators.
// A new fate needs a case here and one in kavri_session_line_fate_name().
int fate_number(cal::LineFate fate) {
    switch (fate) {
        case cal::LineFate::used: return KAVRI_SESSION_LINE_USED;
        case cal::LineFate::not_found: return KAVRI_SESSION_LINE_NOT_FOUND;
        case cal::LineFate::outside: return KAVRI_SESSION_LINE_OUTSIDE;
        case cal::LineFate::blended: return KAVRI_SESSION_LINE_BLENDED;
        case cal::LineFate::saturated: return KAVRI_SESSION_LINE_SATURATED;
    }
    // Reached only by a value that is none of the enumerators; it keeps the function from ending
    // without a result.
    return KAVRI_SESSION_LINE_NOT_FOUND;
}

// The part of a fit that the thresholds and the judgement of the range look at.
cal::Fit fit_of(const kavri_session_fit_lines* given) {
    // Rebuilds a Fit from the caller's numbers without fitting again. The lines hold just the used
    // ones, and the peaks, the unmatched peaks, worst_line_nm and median_fwhm_nm keep their
    // defaults.
    need(given != nullptr, Reason::invalid_value, "no fit");
    need(given->order >= 1 && given->order <= 5, Reason::out_of_range,
         "the order of the polynomial is 1 to 5, not " + std::to_string(given->order));
    cal::Fit fit;
    fit.order = given->order;
    fit.fifth_order_form = given->fifth_order_form != 0;
    fit.coefficients = coefficients_of(given->coefficients);
    fit.rms_nm = given->rms_nm;
    fit.worst_nm = given->worst_nm;
    // Both spans take their length from given->used, so an index good for the pixels is good for
    // the wavelengths too. A negative count is refused here, before it can reach fit.used.
    const auto pixels = values_of(given->used_pixels, given->used, "pixels of the lines used");
    const auto nm = values_of(given->used_reference_nm, given->used, "wavelengths of the lines used");
    // One bad line refuses the whole fit instead of being skipped: with three lines and a NaN
    // wavelength in the second, k = 1 throws and no shortened fit gets judged.
    for (std::size_t k = 0; k < pixels.size(); ++k) {
        // A peak's centre lies on the detector: anything else is no fit's (and no pixel number).
        need(std::isfinite(pixels[k]) && std::abs(pixels[k]) < 1e9 && std::isfinite(nm[k]), Reason::invalid_value,
             "line " + std::to_string(k) + " used has no finite pixel and wavelength");
        cal::LineResult line;
        line.reference.nm = nm[k];
        line.fate = cal::LineFate::used;
        line.pixel = pixels[k];
        fit.lines.push_back(line);
    }
    // Equals fit.lines.size(), as the loop adds one line for each pixel or throws.
    fit.used = given->used;
    return fit;
}

}  // namespace

extern "C" {

double kavri_session_library_wavelength(const double coefficients[6], int fifth_order_form, double x) {
    // This function returns a plain double and runs outside guarded(), so a null pointer is
    // answered here, before coefficients_of() could throw into a C caller.
    if (coefficients == nullptr) return 0.0;
    return cal::library_wavelength(coefficients_of(coefficients), fifth_order_form != 0, x);
}

int kavri_session_library_table(const double coefficients[6], int fifth_order_form, int pixel_count, double* nm) {
    return guarded("computing a wavelength table", [&] {
        const cal::Coefficients c = coefficients_of(coefficients);
        // Called for its checks; the view it returns is read-only, so the loop writes through nm
        // itself. A pixel count of 0 fills nothing and succeeds.
        values_of(nm, pixel_count, "table to fill");
        for (int i = 0; i < pixel_count; ++i) nm[i] = cal::library_wavelength(c, fifth_order_form != 0, i);
    });
}

int kavri_session_coefficient_text(double value, char* text, size_t size, size_t* length) {
    return guarded("writing a coefficient", [&] { answer_text(cal::coefficient_text(value), text, size, length); });
}

// Answers 1 for a number and 0 for none, the reverse of the guarded entry points, where 0 is
// success. On 0 the caller's value is left as it was; a null value pointer just asks whether the
// text is a number.
int kavri_session_strict_coefficient(const char* text, size_t length, double* value) {
    if (text == nullptr) return 0;
    const auto read = cal::strict_coefficient(text, length);
    if (!read) return 0;
    if (value != nullptr) *value = *read;
    return 1;
}

int kavri_session_table_unusable(const double* nm, int count, int* unusable, char* why, size_t size, size_t* length) {
    return guarded("judging a wavelength table", [&] {
        const auto said = cal::table_unusable(values_of(nm, count, "wavelengths"));
        // A usable table is answered with an empty text, which still needs a buffer of one byte.
        answer_text(said.value_or(""), why, size, length);
        // Written after the text, so a call refused for its buffer leaves the flag untouched: read
        // it only when the call returned 0. The flag follows whether a reason was given, not how
        // long its text is.
        if (unusable != nullptr) *unusable = said ? 1 : 0;
    });
}

int kavri_session_lamp_names(char* text, size_t size, size_t* length) {
    return guarded("listing the built-in lamps", [&] { answer_text(joined(cal::builtin_lamp_names()), text, size, length); });
}

int kavri_session_lamp_text(const char* name, char* key, size_t key_size, char* text, size_t size, size_t* length) {
    return guarded("reading a built-in lamp", [&] {
        need(name != nullptr, Reason::invalid_value, "no lamp name");
        std::string known_as;
        const std::string& table = cal::builtin_lamp_text(name, known_as);  // refuses an unknown name
        // The key goes first and without a length pointer: if its buffer is too short, the call
        // ends before the text or its length is written, and the size needed is found in the
        // message alone.
        answer_text(known_as, key, key_size, nullptr);
        answer_text(table, text, size, length);
    });
}

int kavri_session_parse_line_table(const char* text, const char* name, kavri_session_reference_line* lines,
                                   int capacity, int* count, char* source, size_t source_size, size_t* source_length) {
    return guarded("reading a line table", [&] {
        need(text != nullptr, Reason::invalid_value, "no table text");
        const cal::LineTable table = cal::parse_line_table(text, name != nullptr ? name : "the table");
        const int n = static_cast<int>(table.lines.size());
        // Told before the room is checked, so that a call with no array and capacity 0 is refused
        // but still answers how many lines to allocate for. With 5 lines and a capacity of 4,
        // count is 5 and no line is written.
        if (count != nullptr) *count = n;
        need(lines != nullptr || capacity == 0, Reason::invalid_value, "no array for the lines");
        need(capacity >= n, Reason::out_of_range,
             "the table has " + std::to_string(n) + " lines, the array room for " + std::to_string(capacity));
        // No buffer for the comments: they are left out (their length still told).
        if (source_length != nullptr) *source_length = table.source.size();
        // Comes before the loop, so a short comment buffer refuses the call while the line array
        // is still untouched.
        if (source != nullptr) answer_text(table.source, source, source_size, source_length);
        for (int k = 0; k < n; ++k) {
            const cal::ReferenceLine& from = table.lines[static_cast<std::size_t>(k)];
            kavri_session_reference_line& to = lines[k];
            to.nm = from.nm;
            to.intensity = from.intensity;
            // A label is cut to fit its fixed field, one byte being kept for the terminator;
            // unlike answer_text(), a long one is shortened without a refusal.
            const std::size_t cut = std::min(from.label.size(), sizeof to.label - 1);
            std::memcpy(to.label, from.label.data(), cut);
            to.label[cut] = '\0';
        }
    });
}

int kavri_session_find_peaks(const double* counts, int count, int method, double saturation_counts,
                             kavri_session_peak* peaks, int capacity, int* peak_count) {
    return guarded("finding peaks", [&] {
        const auto found = cal::find_peaks(values_of(counts, count, "counts"), method_of(method), saturation_counts);
        const int n = static_cast<int>(found.size());
        // As with the line table, the count is told even when the array is too small, so the
        // caller can allocate and call again.
        if (peak_count != nullptr) *peak_count = n;
        need(peaks != nullptr || capacity == 0, Reason::invalid_value, "no array for the peaks");
        need(capacity >= n, Reason::out_of_range,
             std::to_string(n) + " peaks found, the array has room for " + std::to_string(capacity));
        for (int k = 0; k < n; ++k) copy_peak(found[static_cast<std::size_t>(k)], peaks[k]);
    });
}

const char* kavri_session_line_fate_name(int fate) {
    switch (fate) {
        case KAVRI_SESSION_LINE_USED: return cal::fate_name(cal::LineFate::used);
        case KAVRI_SESSION_LINE_NOT_FOUND: return cal::fate_name(cal::LineFate::not_found);
        case KAVRI_SESSION_LINE_OUTSIDE: return cal::fate_name(cal::LineFate::outside);
        case KAVRI_SESSION_LINE_BLENDED: return cal::fate_name(cal::LineFate::blended);
        case KAVRI_SESSION_LINE_SATURATED: return cal::fate_name(cal::LineFate::saturated);
    }
    // A number that is no fate has no name: the caller must check for null before printing.
    return nullptr;
}

int kavri_session_fit_spectrum(const double* counts, const double* current_nm, int pixel_count,
                               const double* line_nm, const double* line_intensity, const char* const* line_labels,
                               int line_count, const char* table_name, const kavri_session_fit_options* options,
                               kavri_session_fit* fit, kavri_session_line_result* line_results,
                               kavri_session_peak* peaks, int* unmatched, int capacity) {
    return guarded("fitting the wavelength calibration", [&] {
        need(options != nullptr && fit != nullptr, Reason::invalid_value, "no options or no fit to fill");
        need(options->order >= 1 && options->order <= 5, Reason::out_of_range,
             "the order of the polynomial is 1 to 5, not " + std::to_string(options->order));
        const auto spectrum = values_of(counts, pixel_count, "counts");
        const auto current = values_of(current_nm, pixel_count, "current wavelengths");
        // Checks only, but needed before the loop below: it refuses a negative line count and a
        // null wavelength array.
        values_of(line_nm, line_count, "line wavelengths");
        // This array comes without a capacity: the caller must give room for one result per
        // reference line.
        need(line_results != nullptr || line_count == 0, Reason::invalid_value, "no array for the line results");
        // Checked before the fit is run, when the number of peaks is still unknown, hence room for
        // the upper bound: 2048 pixels ask for 2048 entries in both arrays, however few peaks turn
        // up.
        need(peaks != nullptr && unmatched != nullptr && capacity >= pixel_count, Reason::out_of_range,
             "the peak arrays need room for the pixel count (" + std::to_string(pixel_count) + ")");
        cal::LineTable table;
        table.name = table_name != nullptr ? table_name : "the table";
        for (int k = 0; k < line_count; ++k) {
            cal::ReferenceLine line;
            line.nm = line_nm[k];
            // Without an intensity array each line gets 0, the table's own mark for "none given".
            line.intensity = line_intensity != nullptr ? line_intensity[k] : 0.0;
            // Both the array and its single entries may be null, and a std::string must not be
            // made from a null pointer; such a line keeps an empty label.
            if (line_labels != nullptr && line_labels[k] != nullptr) line.label = line_labels[k];
            table.lines.push_back(std::move(line));
        }
        cal::FitOptions fit_options;
        // All five options are overwritten, so the defaults of FitOptions don't apply here: a zero
        // left in the caller's structure is passed on as zero.
        fit_options.order = options->order;
        fit_options.method = method_of(options->method);
        fit_options.saturation_counts = options->saturation_counts;
        fit_options.max_shift_nm = options->max_shift_nm;
        fit_options.max_stretch = options->max_stretch;
        // Everything that can be refused happens up to here, and the outputs are filled
        // afterwards. After a failed fit the caller's structure and arrays hold what they held
        // before.
        const cal::Fit made = cal::fit_calibration(spectrum, current, table, fit_options);

        // Peaks are no more than pixels (one top pixel each), so the arrays hold them.
        fit->order = made.order;
        fit->fifth_order_form = made.fifth_order_form ? 1 : 0;
        std::copy(made.coefficients.begin(), made.coefficients.end(), fit->coefficients);
        fit->used = made.used;
        fit->rms_nm = made.rms_nm;
        fit->worst_nm = made.worst_nm;
        fit->worst_line_nm = made.worst_line_nm;
        fit->median_fwhm_nm = made.median_fwhm_nm;
        // The two counts tell how many entries of peaks and unmatched were written; those beyond
        // them are left as they were.
        fit->peak_count = static_cast<int>(made.peaks.size());
        fit->unmatched_count = static_cast<int>(made.unmatched.size());
        for (std::size_t p = 0; p < made.peaks.size(); ++p) copy_peak(made.peaks[p], peaks[p]);
        // The unmatched peaks are copies of found ones: named by their index.
        std::size_t next = 0;
        // One pass over both lists, which relies on the unmatched peaks keeping the order of the
        // found ones. Exact comparison of doubles works because the centres are copies. With peaks
        // at 10.2, 55.0 and 80.7 and the last two unmatched, next stops at 1, then at 2, and
        // unmatched becomes 1, 2.
        for (std::size_t u = 0; u < made.unmatched.size(); ++u) {
            while (next < made.peaks.size() && made.peaks[next].pixel != made.unmatched[u].pixel) ++next;
            // Stepping past the match keeps two peaks with an equal centre from being given the
            // same index.
            unmatched[u] = static_cast<int>(next++);
        }
        // The results follow the order of Fit::lines and carry no reference wavelength. A caller
        // that passes its lines by rising wavelength can pair result k with its own line k.
        for (std::size_t k = 0; k < made.lines.size(); ++k) {
            const cal::LineResult& from = made.lines[k];
            kavri_session_line_result& to = line_results[k];
            to.fate = fate_number(from.fate);
            to.pixel = from.pixel;
            to.fitted_nm = from.fitted_nm;
            to.residual_nm = from.residual_nm;
            to.before_nm = from.before_nm;
        }
    });
}

int kavri_session_threshold_failures(const kavri_session_fit_lines* fit, const kavri_session_thresholds* thresholds,
                                     int pixel_count, char* text, size_t size, size_t* length) {
    return guarded("judging a fit against the thresholds", [&] {
        need(thresholds != nullptr, Reason::invalid_value, "no thresholds");
        cal::Thresholds t;
        t.max_rms_nm = thresholds->max_rms_nm;
        t.max_worst_nm = thresholds->max_worst_nm;
        // A 0 goes through as it is and asks for the order + 3: six lines for a cubic.
        t.min_lines = thresholds->min_lines;
        t.min_spread = thresholds->min_spread;
        // A fit that misses thresholds is still a successful call: the answer is 0 with one text
        // per line, or an empty text when all are met.
        answer_text(joined(cal::threshold_failures(fit_of(fit), t, pixel_count)), text, size, length);
    });
}

int kavri_session_judge_range(const kavri_session_fit_lines* fit, const double* before_nm, int pixel_count,
                              kavri_session_range_judgement* judged, double* shift_nm, double* old_shape_nm) {
    return guarded("judging a new wavelength table", [&] {
        need(judged != nullptr, Reason::invalid_value, "no judgement to fill");
        // Runs before *judged is cleared, so a refused fit or old table leaves the caller's
        // structure as it was.
        const cal::RangeJudgement made = cal::judge_range(fit_of(fit), values_of(before_nm, pixel_count, "old table"));
        *judged = kavri_session_range_judgement{};
        judged->span_first = made.span_first;
        judged->span_last = made.span_last;
        judged->largest_shift_nm = made.largest_shift_nm;
        judged->largest_shift_pixel = made.largest_shift_pixel;
        judged->bend_from_old_shape_nm = made.bend_from_old_shape_nm;
        judged->bend_from_old_shape_pixel = made.bend_from_old_shape_pixel;
        judged->has_lower_order = made.has_lower_order ? 1 : 0;
        judged->bend_from_lower_order_nm = made.bend_from_lower_order_nm;
        judged->bend_from_lower_order_pixel = made.bend_from_lower_order_pixel;
        judged->unusable = made.unusable ? 1 : 0;
        if (made.unusable) {
            // At most the field's size less one is copied, and no terminator is written here: it
            // comes from the zeroing of *judged above, which must therefore stay ahead of this
            // copy.
            const std::size_t cut = std::min(made.unusable->size(), sizeof judged->unusable_why - 1);
            std::memcpy(judged->unusable_why, made.unusable->data(), cut);
        }
        // Either array may be null when only the summary is wanted. Otherwise it must have room
        // for a value at every pixel, as no capacity is passed to check against.
        if (shift_nm != nullptr) std::copy(made.shift_nm.begin(), made.shift_nm.end(), shift_nm);
        if (old_shape_nm != nullptr) std::copy(made.old_shape_nm.begin(), made.old_shape_nm.end(), old_shape_nm);
    });
}

int kavri_session_range_failures(const kavri_session_range_judgement* judged, double max_bend_nm,
                                 double max_shift_nm, char* text, size_t size, size_t* length) {
    return guarded("judging a new wavelength table", [&] {
        need(judged != nullptr, Reason::invalid_value, "no judgement");
        // The summary is put back together from the caller's structure; the two per-pixel vectors
        // aren't part of it and stay empty.
        cal::RangeJudgement given;
        given.span_first = judged->span_first;
        given.span_last = judged->span_last;
        given.largest_shift_nm = judged->largest_shift_nm;
        given.largest_shift_pixel = judged->largest_shift_pixel;
        given.bend_from_old_shape_nm = judged->bend_from_old_shape_nm;
        given.bend_from_old_shape_pixel = judged->bend_from_old_shape_pixel;
        given.has_lower_order = judged->has_lower_order != 0;
        given.bend_from_lower_order_nm = judged->bend_from_lower_order_nm;
        given.bend_from_lower_order_pixel = judged->bend_from_lower_order_pixel;
        if (judged->unusable) {
            // The length is bounded by the field, so a text that fills it without a terminator is
            // not read past its end. An empty text still counts as unusable, because the optional
            // is set by the flag.
            given.unusable = std::string(judged->unusable_why, strnlen(judged->unusable_why, sizeof judged->unusable_why));
        }
        answer_text(joined(cal::range_failures(given, max_bend_nm, max_shift_nm)), text, size, length);
    });
}

}  // extern "C"
