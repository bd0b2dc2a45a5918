// Files the user names for output: "-" is standard output, and a name whose extension
// the option cannot write is refused before anything is acquired.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kavri::cli {

// Throws Failure(usage) unless `path` is "-" (when `stdout_allowed`) or ends in one
// of `extensions` (".csv", ...; any case): "cannot write spectra.png: --csv writes CSV
// (.csv), or - for standard output".
void require_extension(const std::string& option, const std::string& path, const std::string& format,
                       const std::vector<std::string>& extensions, bool stdout_allowed = true);

// A text file written and flushed piece by piece; every failure throws Failure naming
// the file and the cause ("cannot write spectra.csv: No space left on device").
class OutputFile {
public:
    explicit OutputFile(const std::string& path);  // "-": standard output
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& path() const { return path_; }
    bool is_stdout() const { return file_ == stdout; }
    void write(const std::string& text);
    void flush();
    void close();  // flushes; a file (not stdout) is closed

private:
    [[noreturn]] void fail(const std::string& doing);
    std::string path_;
    std::FILE* file_ = nullptr;
};

// Writes a whole file at once (the plot): to a temporary name beside it, then renamed,
// so that a failure never leaves half a file.
void write_whole_file(const std::string& path, const std::string& content);

}  // namespace kavri::cli
