// kavri calibrate: the wavelength calibration fitted from a lamp spectrum, reported with
// its residuals, and written into the instrument's coefficient slots when asked and safe.
#pragma once

#include "common/selection.h"

#include <string>
#include <vector>

namespace kavri::cli {

struct CalibrateOptions {
    Selection selection;
    std::string lamp;
    std::string lines_file;
    // Numbers as typed: read strictly (and refused with exit 2) before anything is opened.
    std::string order = "3";
    std::string peak = "gaussian";
    std::string integration;
    std::string averages;
    std::string boxcar;
    std::string count = "4";  // spectra averaged here
    std::string kind = "raw";
    bool dark = false;
    std::string max_shift_nm = "10";
    std::string max_stretch = "0.02";
    std::string max_rms_nm = "0.1";
    std::string max_residual_nm = "0.25";
    std::string min_lines = "0";
    std::string min_spread = "0.6";
    bool write = false;
    bool force = false;
    std::string backup;
    std::string restore;
    std::string plot_path;
    bool json = false;
    std::vector<std::string> given_empty;  // options given an empty text ("--backup ''")
};

// Adds the command and its options to the app; answers it.
CLI::App* add_calibrate_command(CLI::App& app, CalibrateOptions& options);
int run_calibrate(const CalibrateOptions& options);

}  // namespace kavri::cli
