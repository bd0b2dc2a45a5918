/*
 * Writes results to a file or, for the name "-", to standard output, and turns a failed write into
 * a Failure that names the target. require_extension checks a name without touching the disk, so
 * it can run ahead of slow work. OutputFile wraps a buffered C stream, so an error may first show
 * when it is flushed; callers end with close(), which reports it, while the destructor closes
 * silently. write_whole_file builds on OutputFile and renames the finished file into place.
 */
#include "output.h"

#include "common/errors.h"
#include "acquisition/platform.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

namespace kavri::cli {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

void require_extension(const std::string& option, const std::string& path, const std::string& format,
                       const std::vector<std::string>& extensions, bool stdout_allowed) {
    if (path == "-" && stdout_allowed) return;
    const std::string name = lower(path);
    std::string allowed;
    for (const std::string& ending : extensions) {
        // Only the path was lowered, so the endings have to be given in lower case. The strict
        // size test refuses a bare ".csv", which has no name before the ending.
        if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) return;
        allowed += (allowed.empty() ? "" : " or ") + ending;
    }
    throw Failure(Reason::usage, "cannot write " + path + ": " + option + " writes " + format + " (" + allowed + ")" +
                      (stdout_allowed ? ", or - for standard output" : ""));
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
    if (path == "-") {
        file_ = stdout;
        return;
    }
    file_ = std::fopen(path.c_str(), "wb");  // LF line ends on every system
    if (!file_) throw Failure(Reason::file_failed, file_error("cannot write", path, errno));
}

OutputFile::~OutputFile() {
    if (file_ && file_ != stdout) std::fclose(file_);
}

void OutputFile::fail(const std::string& doing) {
    // Saved first, because building the message could change errno.
    const int error = errno;
    throw Failure(Reason::file_failed, file_error(doing, path_ == "-" ? "standard output" : path_, error));
}

void OutputFile::write(const std::string& text) {
    if (!file_) return;
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) fail("cannot write");
}

void OutputFile::flush() {
    if (file_ && std::fflush(file_) != 0) fail("cannot write");
}

void OutputFile::close() {
    if (!file_) return;
    flush();
    if (file_ != stdout) {
        std::FILE* file = file_;
        // Cleared before the result is checked: if fail() throws, the destructor must not close
        // the stream a second time.
        file_ = nullptr;
        if (std::fclose(file) != 0) fail("cannot write");
    }
    file_ = nullptr;
}

void write_whole_file(const std::string& path, const std::string& content) {
    if (path == "-") {
        OutputFile out(path);
        out.write(content);
        out.close();
        return;
    }
    const std::string temporary = path + ".part";
    try {
        OutputFile out(temporary);
        out.write(content);
        out.close();
    } catch (const Failure&) {
        const int error = errno;
        std::remove(temporary.c_str());
        throw Failure(Reason::file_failed, file_error("cannot write", path, error));
    }
    if (platform::rename_over(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        std::remove(temporary.c_str());
        throw Failure(Reason::file_failed, file_error("cannot write", path, error));
    }
}

}  // namespace kavri::cli
