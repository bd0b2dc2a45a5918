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
        if (shown_) std::fputs("\r\033[K", stderr);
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
    if (shown_) std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "%s\n", line.c_str());
    if (shown_) std::fprintf(stderr, "%s", text_.c_str());
    std::fflush(stderr);
}

void Progress::draw_locked() {
    if (text_.empty() || std::chrono::steady_clock::now() - started_ < show_after) return;
    std::fprintf(stderr, "\r\033[K%s", text_.c_str());
    std::fflush(stderr);
    shown_ = true;
}

}  // namespace kavri::cli
