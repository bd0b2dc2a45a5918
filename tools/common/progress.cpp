#include "common/progress.h"
#include "acquisition/platform.h"

#include <cstdio>

namespace kavri::cli {
namespace {

constexpr auto show_after = std::chrono::seconds(1);
constexpr auto redraw_every = std::chrono::milliseconds(200);

}  // namespace

Progress::Progress() : terminal_(platform::stderr_is_terminal()), started_(std::chrono::steady_clock::now()) {
    if (!terminal_) return;
    escapes_ = platform::stderr_takes_escape_sequences();
    ticker_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!ending_) {
            changed_.wait_for(lock, redraw_every);
            if (!ending_) draw_locked();
        }
    });
}

Progress::~Progress() {
    if (!terminal_) return;
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        if (shown_) clear_locked();
        std::fflush(stderr);
    }
    changed_.notify_all();
    ticker_.join();
}

void Progress::update(const std::string& text) {
    if (!terminal_) return;
    std::lock_guard lock(mutex_);
    text_ = text;
}

void Progress::message(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (shown_) clear_locked();
    std::fprintf(stderr, "%s\n", line.c_str());
    if (shown_) {
        std::fputs(text_.c_str(), stderr);
        shown_length_ = text_.size();
    }
    std::fflush(stderr);
}

void Progress::draw_locked() {
    if (text_.empty() || std::chrono::steady_clock::now() - started_ < show_after) return;
    clear_locked();
    std::fputs(text_.c_str(), stderr);
    std::fflush(stderr);
    shown_ = true;
    shown_length_ = text_.size();
}

// Back to the start of the line, cleared: by escape sequence, or over-written with spaces
// on a console that shows escape sequences as text.
void Progress::clear_locked() {
    if (escapes_) {
        std::fputs("\r\033[K", stderr);
    } else {
        std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown_length_), "");
    }
}

}  // namespace kavri::cli
