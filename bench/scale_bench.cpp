// N instruments acquiring in parallel, one thread each: the library against raw libusb on
// the same simulated bus (umockdev, in this process), and where the time goes.
//
//   kavri_bench_scale [--spectra M] [--integration-us T] [--kavri PATH --kavri-sim PATH] [N...]
//
// For each N (default 1 16 48; at most kMostOpenInstruments, umockdev's limit), N zelto
// instruments set to T us (default 5000) each deliver M spectra (default 200) to a thread
// of their own: first through libzelto_get_raw_spectrum, then through libusb directly with
// the same command frame and read. Every transfer is timed (bulk_probe.cpp), so a loop's
// wall time splits into
//   - the instrument's own acquisition (M x T: what a real instrument takes too),
//   - the bus emulation: time inside transfers beyond that acquisition,
//   - the library: time inside its calls but outside their transfers;
// and the process's CPU time (the bus emulation's threads are in it) tells how many cores
// were busy. With --kavri and --kavri-sim the same acquisition runs through the tools,
// `kavri-sim --zelto N -- kavri acquire --all -n M -t T`, for what the tools add.
//
// Prints each figure twice: as a table for people, and as
//   figure: NAME = VALUE (target ...)
// lines for scripts/bench.sh to collect.
#include "bench/bulk_probe.h"
#include "kavri.h"
#include "sim/zelto/zelto_instrument.h"
#include "umockdev_bus.h"

#include <libusb.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using kavri::bench::Clock;
using Seconds = std::chrono::duration<double>;
constexpr int kRawValues = 4096;  // the raw readout: 8192 bytes
constexpr std::uint8_t kRawSpectrumCommand = 0x15;

struct Loop {
    bool ok = false;
    double wall_s = 0;
    double cpu_s = 0;          // the whole process: callers and the bus emulation
    double in_transfers_s = 0; // summed over threads
    double in_calls_s = 0;     // summed over threads (library loop only)
};

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs body(k) on n threads let go together; sums what each thread's probe counted.
template <typename Body>
Loop in_parallel(int n, Body body) {
    std::atomic<int> ready{0}, failed{0};
    std::atomic<bool> go{false};
    std::vector<double> transfers(static_cast<std::size_t>(n)), calls(static_cast<std::size_t>(n));
    std::vector<std::thread> threads;
    for (int k = 0; k < n; ++k) {
        threads.emplace_back([&, k] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
            const auto before = kavri::bench::probe_totals().in_transfers;
            double in_calls = 0;
            if (!body(k, in_calls)) ++failed;
            transfers[k] = Seconds(kavri::bench::probe_totals().in_transfers - before).count();
            calls[k] = in_calls;
        });
    }
    while (ready.load() < n) std::this_thread::yield();
    const double cpu_before = process_cpu_seconds();
    const auto start = Clock::now();
    go = true;
    for (std::thread& t : threads) t.join();
    Loop loop;
    loop.wall_s = Seconds(Clock::now() - start).count();
    loop.cpu_s = process_cpu_seconds() - cpu_before;
    for (int k = 0; k < n; ++k) {
        loop.in_transfers_s += transfers[k];
        loop.in_calls_s += calls[k];
    }
    loop.ok = failed.load() == 0;
    return loop;
}

Loop library_loop(int n, int spectra) {
    return in_parallel(n, [&](int k, double& in_calls) {
        std::vector<double> values(kRawValues);
        for (int s = 0; s < spectra; ++s) {
            int status = 0;
            const auto start = Clock::now();
            const int got = libzelto_get_raw_spectrum(k, &status, values.data(), kRawValues);
            in_calls += Seconds(Clock::now() - start).count();
            if (got != kRawValues || status != 0) return false;
        }
        return true;
    });
}

Loop raw_loop(const std::vector<libusb_device_handle*>& handles, int spectra, unsigned timeout_ms) {
    return in_parallel(static_cast<int>(handles.size()), [&](int k, double& in_calls) {
        std::vector<std::uint8_t> bytes(2 * kRawValues);
        for (int s = 0; s < spectra; ++s) {
            std::uint8_t frame[1] = {kRawSpectrumCommand};
            int written = 0, got = 0;
            const auto start = Clock::now();
            libusb_bulk_transfer(handles[k], 0x01, frame, 1, &written, 1000);
            libusb_bulk_transfer(handles[k], 0x82, bytes.data(), static_cast<int>(bytes.size()), &got,
                                 timeout_ms);
            in_calls += Seconds(Clock::now() - start).count();
            if (got != static_cast<int>(bytes.size())) return false;
        }
        return true;
    });
}

// The tools' run of the same acquisition, under kavri-sim (its own bus, in its process).
double tools_seconds(const std::string& kavri_sim, const std::string& kavri, int n, int spectra,
                     int integration_us) {
    const std::vector<std::string> args = {kavri_sim, "--zelto", std::to_string(n), "--", kavri,
                                           "acquire", "--all", "-n", std::to_string(spectra), "-t",
                                           std::to_string(integration_us)};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    int status = 0;
    const bool ran = posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ) == 0 &&
                     waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    posix_spawn_file_actions_destroy(&quiet);
    return ran ? Seconds(Clock::now() - start).count() : -1.0;
}

void figure(const std::string& name, double value, const std::string& target = "report only") {
    std::printf("figure: %s = %.4g (target %s)\n", name.c_str(), value, target.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    int spectra = 200;
    int integration_us = 5000;
    std::string kavri, kavri_sim;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 < argc && a == "--spectra") spectra = std::atoi(argv[++i]);
        else if (i + 1 < argc && a == "--integration-us") integration_us = std::atoi(argv[++i]);
        else if (i + 1 < argc && a == "--kavri") kavri = argv[++i];
        else if (i + 1 < argc && a == "--kavri-sim") kavri_sim = argv[++i];
        else counts.push_back(std::atoi(argv[i]));
    }
    if (counts.empty()) counts = {1, 16, 48};
    for (int n : counts) {
        if (n < 1 || n > kavri::sim::kMostOpenInstruments) {
            std::fprintf(stderr, "kavri_bench_scale: N from 1 to %d (umockdev's limit), not %d\n",
                         kavri::sim::kMostOpenInstruments, n);
            return 2;
        }
    }
    if (spectra < 1 || integration_us < 1) return 2;

    kavri::sim::UmockdevBus bus;
    const double acquisition_s = spectra * integration_us / 1e6;  // each instrument's own
    std::printf("%d spectra of %d us from each of N zelto instruments, a thread each; "
                "the instruments' own acquisition takes %.3f s\n",
                spectra, integration_us, acquisition_s);
    std::printf("%4s %10s %10s %7s %11s %12s %9s %9s %9s\n", "N", "library s", "libusb s", "ratio",
                "lib own ms", "bus emul ms", "cores lib", "cores raw", "tools s");
    std::printf("     (lib own, bus emul: per spectrum; bus emul: in transfers beyond the acquisition)\n");
    for (int n : counts) {
        std::vector<std::shared_ptr<kavri::sim::ZeltoInstrument>> models;
        for (int k = 0; k < n; ++k) {
            models.push_back(std::make_shared<kavri::sim::ZeltoInstrument>("ZTSC" + std::to_string(1000 + k)));
            models.back()->keep_in_log(kavri::sim::Instrument::Kept::nothing);
            bus.attach(models.back());
        }
        bool ok = libzelto_open_all_spectrometers(0, -1) == n;
        for (int k = 0; ok && k < n; ++k) {
            int status = 0;
            ok = libzelto_set_integration_time_microsec(k, &status, integration_us) == 1 && status == 0;
        }
        const Loop lib = ok ? library_loop(n, spectra) : Loop{};
        libzelto_close_all_spectrometers(0);

        // The same devices through libusb alone, opened in the order the library lists them.
        libusb_context* context = nullptr;
        std::vector<libusb_device_handle*> handles;
        if (libusb_init(&context) == 0) {
            libusb_device** list = nullptr;
            const ssize_t listed = libusb_get_device_list(context, &list);
            for (ssize_t i = 0; i < listed; ++i) {
                libusb_device_descriptor d{};
                libusb_get_device_descriptor(list[i], &d);
                if (d.idVendor != kavri::sim::ZeltoInstrument::kVendorId) continue;
                libusb_device_handle* h = nullptr;
                if (libusb_open(list[i], &h) == 0 && libusb_claim_interface(h, 0) == 0) handles.push_back(h);
            }
            if (list) libusb_free_device_list(list, 1);
        }
        const unsigned bound_ms = 2 * integration_us / 1000 + 1000;  // the library's
        const Loop raw = static_cast<int>(handles.size()) == n ? raw_loop(handles, spectra, bound_ms) : Loop{};
        for (libusb_device_handle* h : handles) {
            libusb_release_interface(h, 0);
            libusb_close(h);
        }
        if (context) libusb_exit(context);
        for (auto& m : models) bus.detach(*m);

        const double tools = !kavri.empty() && !kavri_sim.empty()
                                 ? tools_seconds(kavri_sim, kavri, n, spectra, integration_us)
                                 : -1.0;
        if (!lib.ok || !raw.ok) {
            std::printf("%4d  a spectrum did not arrive (library %s, libusb %s)\n", n,
                        lib.ok ? "ok" : "failed", raw.ok ? "ok" : "failed");
            figure("scale N=" + std::to_string(n) + " library / raw libusb, wall", -1);
            continue;
        }
        const double ratio = lib.wall_s / raw.wall_s;
        const double calls = static_cast<double>(n) * spectra;
        // Per spectrum, in ms: the library's own time, and the emulation's time in transfers
        // beyond the instrument's acquisition.
        const double library_own_ms = (lib.in_calls_s - lib.in_transfers_s) / calls * 1e3;
        const double emulation_ms = (raw.in_transfers_s / calls - integration_us / 1e6) * 1e3;
        std::printf("%4d %10.3f %10.3f %7.3f %11.4f %12.3f %9.2f %9.2f %9s\n", n, lib.wall_s,
                    raw.wall_s, ratio, library_own_ms, emulation_ms, lib.cpu_s / lib.wall_s,
                    raw.cpu_s / raw.wall_s,
                    tools < 0 ? "-" : std::to_string(tools).substr(0, 6).c_str());
        const std::string at = "scale N=" + std::to_string(n);
        figure(at + " library / raw libusb, wall", ratio);
        figure(at + " library's own time per spectrum (ms)", library_own_ms);
        figure(at + " bus emulation per spectrum beyond the acquisition (ms)", emulation_ms);
        figure(at + " raw libusb wall / the instruments' acquisition", raw.wall_s / acquisition_s);
        figure(at + " cores busy, library loop", lib.cpu_s / lib.wall_s);
        if (tools > 0) figure(at + " tools (kavri acquire under kavri-sim) / library, wall", tools / lib.wall_s);
    }
    return 0;
}
