// What differs between the tools' POSIX and Windows (mingw-w64) builds, in one place, so
// that the files of the tools need no #ifdef of their own.
#pragma once

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

#include <sys/stat.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <windows.h>
#else
#include <climits>
#include <cstdlib>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#ifdef _WIN32
// The POSIX file calls the writers use, on the Windows C runtime. O_CLOEXEC means nothing
// there (handles are not inherited unless asked for); what a writer's file needs instead
// is binary mode, so that the bytes and offsets it counts are those on the disk (no
// "\r\n" for "\n"): both are the flag of a file this process writes on its own.
#ifndef O_CLOEXEC
#define O_CLOEXEC O_BINARY
#endif
inline ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    if (_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
    return _write(fd, data, static_cast<unsigned>(size));
}
inline int fsync(int fd) { return _commit(fd); }
inline int fdatasync(int fd) { return _commit(fd); }
inline int fchmod(int, int) { return 0; }  // no permission bits to set: the folder's rules apply
#endif

namespace kavri::platform {

#ifdef _WIN32
inline constexpr bool windows = true;
#else
inline constexpr bool windows = false;
#endif

// Calls handler on SIGINT and SIGTERM. On Windows: on Ctrl-C and Ctrl-Break (SIGINT and
// SIGBREAK; a console program gets no SIGTERM). The Windows C runtime puts the default
// action back before it calls the handler, so there a second Ctrl-C ends the process at
// once, as the handler asks for elsewhere.
inline void catch_stop_signals(void (*handler)(int)) {
#ifdef _WIN32
    std::signal(SIGINT, handler);
    std::signal(SIGBREAK, handler);
#else
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

// Whether standard error is a terminal (a console window on Windows).
inline bool stderr_is_terminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) == 1;
#endif
}

// Whether stderr's terminal takes escape sequences ("\033[K": clear to the end of the
// line). On Windows the console does once virtual terminal processing is on (Windows 10
// and later), which this switches on; a classic console, without it, answers false.
inline bool stderr_takes_escape_sequences() {
#ifdef _WIN32
    HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    return SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    return true;
#endif
}

// Windows: the console shows what the programs print as UTF-8, the code page their
// manifest makes the active one (file names, instrument texts). Elsewhere nothing to do.
inline void console_output_utf8() {
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);
#endif
}

// Windows: standard output passes bytes as they are (no "\r" put before each "\n"), so
// that what goes to a pipe or file through it is what the files get.
inline void binary_standard_output() {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

// What this build of the tools leaves out, for the end of --help ("" where nothing is).
inline const char* left_out_of_build() {
#ifdef KAVRI_TOOLS_LEFT_OUT
    return KAVRI_TOOLS_LEFT_OUT;
#else
    return "";
#endif
}

// Renames `from` over `to`, replacing a file that is there (std::rename does not on
// Windows). Answers 0, or -1 with errno set: EBUSY where another program holds `to` open
// without sharing it (as spreadsheet programs hold the files they show).
inline int rename_over(const char* from, const char* to) {
#ifdef _WIN32
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) return 0;
    const DWORD error = GetLastError();
    errno = EACCES;
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
        errno = EBUSY;
    } else if (error == ERROR_ACCESS_DENIED) {
        // Also what a file open elsewhere answers: told from a refusal by whether the
        // file can be opened for deletion at all while sharing everything.
        HANDLE probe = CreateFileA(to, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        if (probe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) errno = EBUSY;
        if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
    }
    return -1;
#else
    return std::rename(from, to);
#endif
}

// The time `t` in UTC (gmtime_r, which the Windows C runtime spells gmtime_s).
inline std::tm utc_time(std::time_t t) {
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &t);
#else
    gmtime_r(&t, &utc);
#endif
    return utc;
}

// Whether a file is the null device, where any number of outputs may go. Windows' stat
// cannot tell NUL from a console, so there no file is taken for it.
inline bool is_null_device(const struct stat& s) {
#ifdef _WIN32
    (void)s;
    return false;
#else
    return S_ISCHR(s.st_mode) && s.st_rdev == makedev(1, 3);
#endif
}

// A text that two names of one existing file share: its device and inode. Windows' stat
// has no inode (it is always 0), so there the file's full path, case folded, stands in.
inline std::string existing_file_identity(const std::string& path, const struct stat& s) {
#ifdef _WIN32
    char full[_MAX_PATH];
    std::string text = _fullpath(full, path.c_str(), sizeof full) ? full : path;
    for (char& c : text) c = static_cast<char>(c == '/' ? '\\' : std::tolower(static_cast<unsigned char>(c)));
    (void)s;
    return "path " + text;
#else
    (void)path;
    return "inode " + std::to_string(s.st_dev) + ":" + std::to_string(s.st_ino);
#endif
}

// What standard output is, as existing_file_identity says it; "" for the null device and
// where it cannot be told (Windows).
inline std::string standard_output_identity() {
#ifdef _WIN32
    return "";
#else
    struct stat s {};
    if (fstat(STDOUT_FILENO, &s) != 0 || is_null_device(s)) return "";
    return existing_file_identity("", s);
#endif
}

// The real path of a folder (through links), or "" where it has none (it does not exist).
inline std::string real_folder_path(const std::string& folder) {
#ifdef _WIN32
    char full[_MAX_PATH];
    return _fullpath(full, folder.c_str(), sizeof full) ? std::string(full) : std::string();
#else
    char real[PATH_MAX];
    return realpath(folder.c_str(), real) ? std::string(real) : std::string();
#endif
}

}  // namespace kavri::platform
