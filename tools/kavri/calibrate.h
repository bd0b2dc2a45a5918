// kavri calibrate: the wavelength calibration fitted from a lamp spectrum, reported with
// its residuals, and written into the instrument's coefficient slots when asked and safe.
#pragma once

#include "common/selection.h"

#include <CLI/CLI.hpp>

#include <string>

namespace kavri::cli {

struct CalibrateOptions {
    Selection selection;
    std::string lamp;
    std::string lines_file;
    int order = 3;
    std::string peak = "gaussian";
    std::string integration;
    std::string averages;
    std::string boxcar;
    std::string count = "4";  // spectra averaged here
    std::string kind = "raw";
    bool dark = false;
    double max_shift_nm = 10.0;
    double max_stretch = 0.02;
    double max_rms_nm = 0.1;
    double max_residual_nm = 0.25;
    int min_lines = 0;
    double min_spread = 0.6;
    bool write = false;
    bool force = false;
    std::string backup;
    std::string restore;
    std::string plot_path;
    bool json = false;
};

// Adds the command and its options to the app; answers it.
CLI::App* add_calibrate_command(CLI::App& app, CalibrateOptions& options);
int run_calibrate(const CalibrateOptions& options);

}  // namespace kavri::cli
