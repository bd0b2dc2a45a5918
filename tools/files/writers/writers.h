// The file formats an acquisition run writes its spectra in, each a RecordWriter: every
// record is on its way to the disk (written and flushed to the system) when write()
// returns, and the file is well-formed after every write and after close() (see
// docs/file-formats.md for the layouts and samples).
//
//   csv       one row per pixel: instrument, model, serial_number, spectrum, pixel,
//             wavelength_nm, counts, then the spectrum's metadata (appended)
//   csv-wide  a wavelength column and one column per spectrum, under '#' metadata
//             lines; one instrument per file, rewritten whole and renamed into place
//             (with every record below 128 KiB, then each time its table has grown by
//             half) and at close(): in between, the file is a whole table of the
//             spectra up to its last rewrite (a run writes within 5 times the file)
//   jsonl     one JSON object per spectrum and line (appended)
//   jcamp     JCAMP-DX 5.01: one block per spectrum in a compound file (appended,
//             its block count and closing line kept current)
//   hdf5      HDF5 in the NeXus layout: one NXdata group per instrument (extended
//             and flushed); built only where libhdf5 was found
//
// A failed write (a full disk) leaves the file as the last good write left it and throws
// std::runtime_error naming the file and the cause.
#pragma once

#include "acquisition/spectrum_record.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::acquisition {

enum class Format { csv, csv_wide, jsonl, jcamp, hdf5 };

struct WriterOptions {
    // csv-wide: a file holds one instrument (its wavelength column). With this set, each
    // instrument gets its own file, its serial number put before the extension:
    // "run.csv" -> "run-ZT24A0117.csv". Without it a second instrument is refused.
    bool one_file_per_instrument = false;
    // Also wait for the data to reach the storage device after every record (fdatasync):
    // survives a power cut, costs a disk round trip per spectrum.
    bool sync = false;
    // Beside the corrected values, the counts they were made from (SpectrumRecord::raw, or
    // the values themselves where no correction was applied): csv "raw_counts", jsonl
    // "raw_values", hdf5 "raw_counts" (JCAMP-DX holds one quantity per block: not there).
    bool keep_raw = false;
};

// The file a csv-wide writer with one_file_per_instrument writes for an instrument whose
// instrument_key() is `key`: "run.csv" + "0-ZT24A0117" -> "run-0-ZT24A0117.csv".
std::string per_instrument_path(const std::string& path, const std::string& key);

// "csv", "csv-wide", "jsonl", "jcamp", "hdf5".
std::string_view format_name(Format format);
std::optional<Format> format_from_name(std::string_view name);
// Whether this build can write the format (HDF5 needs libhdf5 at build time).
bool format_available(Format format);

// Opens (creates or truncates) the output. PATH "-" is standard output: csv and jsonl
// stream there; jcamp writes each spectrum as a complete file of its own, one after
// another; csv-wide writes its table at close(); hdf5 cannot (it needs a file it can
// seek in) and is refused. Throws std::runtime_error("cannot write PATH: reason").
std::unique_ptr<RecordWriter> make_writer(Format format, const std::string& path,
                                          const WriterOptions& options = {});

}  // namespace kavri::acquisition
