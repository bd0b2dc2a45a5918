// Spectra read back from a file the tools wrote: a dark or reference spectrum for a run.
#pragma once

#include <string>
#include <vector>

namespace kavri::acquisition {

// The mean of the spectra of the instrument with `serial_number` in a file the tools
// wrote (CSV in long form: columns serial_number, spectrum, pixel and counts), one value
// per pixel. Throws std::runtime_error naming the file and what is wrong: it cannot be
// read, it is no such file, it holds no spectrum of that instrument, or its spectra do
// not have `pixel_count` values.
std::vector<double> mean_spectrum_from_file(const std::string& path, const std::string& serial_number,
                                            int pixel_count);

}  // namespace kavri::acquisition
