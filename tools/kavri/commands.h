// The kavri commands. Each returns the process exit code and throws Failure for what
// the user must be told.
#pragma once

#include <optional>
#include <string>

namespace kavri::cli {

struct ListOptions {
    bool json = false;
};

struct InfoOptions {
    int index = 0;
    bool json = false;
};

struct AcquireOptions {
    std::optional<int> index;  // one instrument (0 when neither this nor `all` is given)
    bool all = false;
    std::optional<int> integration_us;
    std::optional<int> average;
    std::optional<int> boxcar;
    int count = 1;             // spectra per instrument
    std::string kind = "raw";  // raw, reduced or processed
    std::string csv_path;
    std::string plot_path;
    int lines = 5;             // strongest lines listed per instrument
    bool json = false;
};

struct EepromOptions {
    int index = 0;
    int slot = 0;
    std::string text;
    bool yes = false;
    int slots = 32;  // dump: slots 0 to slots - 1
};

struct SetOptions {
    int index = 0;
    double celsius = 0.0;
    std::string state;  // on/off, open/closed
    std::optional<int> power;
    int channel = 0;    // the zelto laser commands' first value
    int gpio_number = 0;
    int gpio_value = 0;
};

int run_list(const ListOptions& options);
int run_info(const InfoOptions& options);
int run_acquire(const AcquireOptions& options);
int run_eeprom_read(const EepromOptions& options);
int run_eeprom_dump(const EepromOptions& options);
int run_eeprom_write(const EepromOptions& options);
int run_set_cooler(const SetOptions& options);
int run_set_laser(const SetOptions& options);
int run_set_shutter(const SetOptions& options);
int run_set_gpio(const SetOptions& options);

}  // namespace kavri::cli
