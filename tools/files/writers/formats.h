// The writers of each format, behind make_writer().
#pragma once

#include "writers.h"

namespace kavri::acquisition {

// Declares one factory per output format, each returning a RecordWriter that the caller owns.
std::unique_ptr<RecordWriter> make_csv_writer(const std::string& path, const WriterOptions& options);
std::unique_ptr<RecordWriter> make_csv_wide_writer(const std::string& path, const WriterOptions& options);
std::unique_ptr<RecordWriter> make_jsonl_writer(const std::string& path, const WriterOptions& options);
std::unique_ptr<RecordWriter> make_jcamp_writer(const std::string& path, const WriterOptions& options);
// Creates the file at once, truncating an existing one; throws std::runtime_error if path is "-"
// or an existing non-regular file.
std::unique_ptr<RecordWriter> make_hdf5_writer(const std::string& path, const WriterOptions& options);

}  // namespace kavri::acquisition
