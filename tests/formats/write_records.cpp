// Writes made-up spectrum records through one of the file writers, as an acquisition run
// would, for the format tests to read back with readers of their own.
//
//   write_records FORMAT PATH [--count N] [--per-instrument] [--pause-ms MS]
//                 [--until-signal] [--until-full] [--exit-after N]
//   write_records reference N PATH    the first N records as plain JSON, to compare with
//
// Records alternate between two instruments: a zelto one of 64 pixels taking raw counts,
// and an Ocean-compatible one of 48 pixels (a model name with a comma and quotes) taking
// absorbance, with a NaN at pixel 3 and its third spectrum cut short. Progress goes to
// stderr, one "written N" line per record on disk, so PATH may be "-".
//   --until-signal  write until SIGINT or SIGTERM, then close (as the run loop does)
//   --until-full    write until a write fails, report "full after N: MESSAGE", close
//   --exit-after N  end the process after N records without closing the writer
//   --same-serial   (also after reference N PATH) both instruments have one serial number
//   --uncalibrated  (also after reference N PATH) neither has a usable calibration: the
//                   zelto one a NaN wavelength, the other wavelengths that turn back
#include "writers.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace kavri::acquisition;

volatile std::sig_atomic_t g_stop = 0;
bool g_same_serial = false;
bool g_uncalibrated = false;
void on_signal(int) { g_stop = 1; }

std::shared_ptr<const InstrumentInfo> zelto() {
    auto in = std::make_shared<InstrumentInfo>();
    in->index = 0;
    in->family = "zelto";
    in->model = "ZT-UVN-64";
    in->serial_number = "ZT24A0117";
    in->pixel_count = 64;
    for (int i = 0; i < in->pixel_count; ++i) in->wavelengths_nm.push_back(199.9 + 14.1 * i - 0.0023 * i * i + 1.0 / 3);
    if (g_uncalibrated) {
        in->wavelengths_nm[5] = std::nan("");
        in->calibration_problem = "calibration unusable: pixel 5 has no finite wavelength";
        in->notes.push_back("slot 4 holds '1000', which is no valid pixel count; the library uses 2048 pixels");
    }
    return in;
}

std::shared_ptr<const InstrumentInfo> ocean() {
    auto in = std::make_shared<InstrumentInfo>();
    in->index = 1;
    in->family = "ocean";
    in->model = "QS2018, rev \"B\"";
    in->serial_number = g_same_serial ? "ZT24A0117" : "S10432";
    in->pixel_count = 48;
    for (int i = 0; i < in->pixel_count; ++i) in->wavelengths_nm.push_back(190.0 + 17.6 * i + 0.00037 * i * i * i);
    if (g_uncalibrated) {
        in->wavelengths_nm[10] = 1.0;
        in->calibration_problem = "calibration unusable: the wavelengths turn back at pixel 10";
    }
    return in;
}

// Record n of the run: even n from the zelto instrument, odd n from the other one.
SpectrumRecord make_record(std::uint64_t n) {
    static const auto instruments = std::array{zelto(), ocean()};
    SpectrumRecord r;
    r.instrument = instruments[n % 2];
    r.sequence = n / 2;
    const auto epoch = WallClock::time_point(std::chrono::microseconds(1798110075123456LL));  // 2026-12-24T11:01:15.123456Z
    r.started = epoch + std::chrono::microseconds(250000 * static_cast<long long>(n) + 7);
    r.integration_time_us = n % 2 == 0 ? 10000 : 100000;
    r.ended = r.started + std::chrono::microseconds(r.integration_time_us + 1234);
    r.averages = n % 2 == 0 ? 1 : 4;
    r.boxcar = n % 2 == 0 ? 0 : 2;
    const std::size_t pixels = static_cast<std::size_t>(r.instrument->pixel_count);
    if (n % 2 == 0) {
        r.kind = "raw";
        for (std::size_t i = 0; i < pixels; ++i) r.values.push_back(static_cast<double>((r.sequence * 37 + i * i * 13) % 65536));
        r.values[5] = 65535;
    } else {
        r.kind = "absorbance";
        for (std::size_t i = 0; i < pixels; ++i) r.values.push_back(0.1 * (i + 1) / (r.sequence + 1) + 1e-12 * i - 0.05);
        r.values[3] = std::nan("");
        if (r.sequence == 2) {
            r.values.resize(40);
            r.complete = false;
            r.status = -7;
        }
    }
    return r;
}

nlohmann::json reference_of(const SpectrumRecord& r) {
    return {{"index", r.instrument->index},       {"family", r.instrument->family},
            {"model", r.instrument->model},       {"serial_number", r.instrument->serial_number},
            {"pixel_count", r.instrument->pixel_count},
            {"sequence", r.sequence},             {"started", iso8601_utc(r.started)},
            {"ended", iso8601_utc(r.ended)},      {"integration_time_us", r.integration_time_us},
            {"averages", r.averages},             {"boxcar", r.boxcar},
            {"kind", r.kind},                     {"status", r.status},
            {"complete", r.complete},             {"wavelengths_nm", r.instrument->wavelengths_nm},
            {"values", r.values}};
}

int usage() {
    std::cerr << "usage: write_records FORMAT PATH [--count N] [--per-instrument] [--pause-ms MS]\n"
                 "                     [--until-signal] [--until-full] [--exit-after N]\n"
                 "       write_records reference N PATH\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string first = argv[1];
    for (int i = 1; i < argc; ++i) {
        g_same_serial = g_same_serial || std::strcmp(argv[i], "--same-serial") == 0;
        g_uncalibrated = g_uncalibrated || std::strcmp(argv[i], "--uncalibrated") == 0;
    }
    if (first == "reference") {
        if (argc < 4) return usage();
        nlohmann::json all = nlohmann::json::array();
        for (long n = 0; n < std::atol(argv[2]); ++n) all.push_back(reference_of(make_record(static_cast<std::uint64_t>(n))));
        std::ofstream(argv[3]) << all.dump() << "\n";
        return 0;
    }
    const auto format = format_from_name(first);
    if (!format) return usage();
    const std::string path = argv[2];
    long count = 6, pause_ms = 0, exit_after = -1;
    bool until_signal = false, until_full = false;
    WriterOptions options;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--count" && has_value) count = std::atol(argv[++i]);
        else if (arg == "--pause-ms" && has_value) pause_ms = std::atol(argv[++i]);
        else if (arg == "--exit-after" && has_value) exit_after = std::atol(argv[++i]);
        else if (arg == "--per-instrument") options.one_file_per_instrument = true;
        else if (arg == "--until-signal") until_signal = true;
        else if (arg == "--until-full") until_full = true;
        else if (arg == "--same-serial" || arg == "--uncalibrated") continue;
        else return usage();
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<RecordWriter> writer;
    try {
        writer = make_writer(*format, path, options);
    } catch (const std::exception& e) {
        std::cerr << "write_records: " << e.what() << "\n";
        return 1;
    }
    std::uint64_t n = 0;
    for (; until_signal || until_full || static_cast<long>(n) < count; ++n) {
        if (g_stop) break;
        if (static_cast<long>(n) == exit_after) _exit(3);  // no close(), no destructors
        try {
            writer->write(make_record(n));
        } catch (const std::exception& e) {
            if (!until_full) {
                std::cerr << "write_records: " << e.what() << "\n";
                return 1;
            }
            std::cerr << "full after " << n << ": " << e.what() << "\n";
            break;
        }
        std::cerr << "written " << n + 1 << std::endl;
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    try {
        writer->close();
    } catch (const std::exception& e) {
        std::cerr << "write_records: closing: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "closed after " << n << std::endl;
    return 0;
}
