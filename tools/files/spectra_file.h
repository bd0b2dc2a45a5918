// Spectra read back from a file the tools wrote: a dark or reference spectrum for a run.
#pragma once

#include "acquisition/corrections.h"

#include <string>

namespace kavri::acquisition {

// The mean of the spectra of `instrument` (by serial number) in a file the tools wrote
// (CSV in long form: columns serial_number, spectrum, pixel and counts), one value per
// pixel, with the settings its rows say they were taken with (integration_time_us,
// averages, boxcar, kind, wavelength_nm; a column a file of an older kavri lacks leaves
// that setting unknown), how many spectra, when, and the file's SHA-256. Throws
// std::runtime_error naming the file and what is wrong: it cannot be read, it is no such
// file, it holds no spectrum of that instrument, its spectra do not have the
// instrument's pixel count, or they were taken with settings that differ among them.
CorrectionSpectrum correction_from_file(const std::string& path, const InstrumentInfo& instrument);

}  // namespace kavri::acquisition
