// A progress line on stderr, rewritten in place: only on a terminal (never in a pipe or
// a log), and only once the work has taken longer than a second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kavri::cli {

class Progress {
public:
    Progress();
    ~Progress();  // clears the line
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // The text to show; redrawn at most a few times a second.
    void update(const std::string& text);
    // Prints a whole line on stderr above the progress line.
    void message(const std::string& line);

private:
    void draw_locked();
    void clear_locked();

    const bool terminal_;
    const std::chrono::steady_clock::time_point started_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    bool shown_ = false;
    bool escapes_ = true;          // the terminal clears a line by "\033[K"
    std::size_t shown_length_ = 0;  // the characters of the line last drawn
    bool ending_ = false;
    std::thread ticker_;  // shows the line after the first second even when nothing changes
};

}  // namespace kavri::cli
