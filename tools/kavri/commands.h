// The kavri commands. Each returns the process exit code and throws Failure for what
// the user must be told. Options arrive as the user typed them and are read here, so
// that every refusal can say what was refused and why.
#pragma once

#include "common/selection.h"

#include <optional>
#include <string>
#include <vector>

namespace kavri::cli {

struct ListOptions {
    bool json = false;
};

struct InfoOptions {
    Selection selection;
    bool json = false;
};

struct GetOptions {
    Selection selection;
    std::vector<std::string> names;  // none: every value the instrument reports
    std::string selector = "0";      // gpio-input
    std::string line = "0";          // gpio (Ocean-compatible)
    bool json = false;
};

// Values left out are nothing; a value given empty ("-t ''") is refused, not taken as
// left out: a script passing an unset variable must not acquire with other settings.
struct AcquireOptions {
    Selection selection;
    std::optional<std::string> integration;  // microseconds, or with a unit
    std::optional<std::string> averages;
    std::optional<std::string> boxcar;
    std::optional<std::string> trigger_mode;
    std::optional<std::string> count;
    bool continuous = false;
    std::optional<std::string> duration;
    std::optional<std::string> interval;
    std::string kind = "raw";
    bool dark = false;
    std::optional<std::string> dark_file;
    std::optional<std::string> reference_file;
    std::string output = "counts";
    bool electric_dark = false;
    bool keep_raw = false;  // the counts beside corrected values in the files
    bool recover = false;
    bool no_recover = false;
    bool accept_incomplete = false;
    std::optional<std::string> csv_path;
    std::optional<std::string> csv_wide_path;
    std::optional<std::string> jsonl_path;
    std::optional<std::string> jcamp_path;
    std::optional<std::string> hdf5_path;
    std::optional<std::string> plot_path;
    bool normalise = false;
    int lines = 5;  // strongest lines listed per instrument
    bool json = false;
};

struct EepromOptions {
    Selection selection;
    std::string slot;
    std::string text;
    bool yes = false;
    std::string slots = "32";  // dump: slots 0 to slots - 1
    std::string output = "-";  // dump: the file
};

struct SetOptions {
    Selection selection;
    std::string value;   // cooler: degrees; trigger mode
    std::string state;   // on/off, open/closed
    std::string power;
    std::string channel;  // zelto: 0 when not given
    std::string gpio_line;
    std::string gpio_value;
};

int run_list(const ListOptions& options);
int run_info(const InfoOptions& options);
int run_get(const GetOptions& options);
int run_acquire(const AcquireOptions& options);
int run_eeprom_read(const EepromOptions& options);
int run_eeprom_dump(const EepromOptions& options);
int run_eeprom_write(const EepromOptions& options);
int run_set_cooler(const SetOptions& options);
int run_set_laser(const SetOptions& options);
int run_set_shutter(const SetOptions& options);
int run_set_gpio(const SetOptions& options);
int run_set_trigger_mode(const SetOptions& options);

// The names `kavri get` knows, for its help.
std::string readable_value_names();

}  // namespace kavri::cli
