// The bytes a wide CSV writes over a run against its final size: the spectra of a 60 s
// run at 5 ms (12,000 of 2048 pixels), handed to the writer one at a time as the
// write-behind thread hands them at that pace (its worst case: no two in one batch).
// Every rewrite replaces the file under a new inode; each new inode's size is what that
// rewrite wrote. Also the peak memory the writer took, against the final size.
//
//   figure: wide_csv_write_ratio = X (target <= 5)
//   figure: wide_csv_memory_ratio = X (target <= 3)
#include "writers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

// The process's peak resident memory so far (VmHWM), in bytes.
double peak_memory_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) * 1024.0;
    }
    return 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kavri::acquisition;
    const int spectra = argc > 1 ? std::atoi(argv[1]) : 60'000 / 5;
    const int pixels = 2048;
    char folder[] = "/tmp/kavri-wide-bench-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    const std::string path = std::string(folder) + "/run.csv";

    auto info = std::make_shared<InstrumentInfo>();
    info->family = "zelto";
    info->model = "ZT-UVN-2048";
    info->serial_number = "ZT24A0117";
    info->pixel_count = pixels;
    for (int i = 0; i < pixels; ++i) info->wavelengths_nm.push_back(199.8643 + 0.4642151 * i - 1.187e-05 * i * i);

    const double memory_before = peak_memory_bytes();
    auto writer = make_writer(Format::csv_wide, path);
    SpectrumRecord record;
    record.instrument = info;
    record.integration_time_us = 5000;
    record.kind = "raw";
    record.values.resize(pixels);
    const auto start = WallClock::now();
    double written = 0.0;
    ino_t last_inode = 0;
    auto count_rewrite = [&] {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && st.st_ino != last_inode) {
            last_inode = st.st_ino;
            written += static_cast<double>(st.st_size);
        }
    };
    for (int n = 0; n < spectra; ++n) {
        record.sequence = static_cast<std::uint64_t>(n);
        record.started = start + std::chrono::milliseconds(5 * n);
        record.ended = record.started + std::chrono::milliseconds(5);
        for (int i = 0; i < pixels; ++i) record.values[static_cast<std::size_t>(i)] = 1000 + (i * 37 + n * 11) % 50000;
        writer->write_batch({record});
        count_rewrite();
    }
    writer->close();
    count_rewrite();
    struct stat st {};
    stat(path.c_str(), &st);
    const double final_size = static_cast<double>(st.st_size);
    const double memory = peak_memory_bytes() - memory_before;
    std::printf("%d spectra of %d pixels: final file %.1f MB, %.1f MB written, peak memory +%.1f MB\n", spectra, pixels,
                final_size / 1e6, written / 1e6, memory / 1e6);
    std::printf("figure: wide_csv_write_ratio = %.2f (target <= 5)\n", written / final_size);
    std::printf("figure: wide_csv_memory_ratio = %.2f (target <= 3)\n", memory / final_size);
    unlink(path.c_str());
    rmdir(folder);
    return written / final_size <= 5.0 ? 0 : 1;
}
