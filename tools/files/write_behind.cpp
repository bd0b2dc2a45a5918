#include "files/write_behind.h"

#include <chrono>
#include <stdexcept>

namespace kavri::acquisition {
namespace {

// A file rewritten whole (the wide CSV) is given what came meanwhile no sooner than this
// many times its last rewrite's duration after that rewrite began. At the shortest
// integration times a table of megabytes rewritten for every spectrum kept this thread
// and the disk busy without pause, and slowed the instruments' threads beside it by
// several percent; now rewriting takes a quarter of the time at most, and the file is a
// few rewrites behind at most (nothing, once spectra come slower than it is rewritten).
constexpr int rewrite_pace = 4;

}  // namespace

WriteBehind::WriteBehind(std::vector<std::unique_ptr<RecordWriter>>& writers,
                         std::function<void(const SpectrumRecord&)> after_write, std::size_t max_queued)
    : writers_(writers), after_write_(std::move(after_write)), max_queued_(std::max<std::size_t>(max_queued, 1)),
      thread_([this] { work(); }) {}

WriteBehind::~WriteBehind() { finish(); }

void WriteBehind::push(const SpectrumRecord& record) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < max_queued_ || error_ || finishing_; });
    if (error_) throw std::runtime_error(*error_);
    if (finishing_) throw std::logic_error("a spectrum handed on after the files were finished");
    queue_.push_back(record);
    queued_.notify_one();
}

void WriteBehind::finish() {
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    queued_.notify_all();
    room_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void WriteBehind::on_failure(std::function<void()> stop) {
    std::lock_guard lock(mutex_);
    on_failure_ = std::move(stop);
}

std::optional<std::string> WriteBehind::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void WriteBehind::work() {
    bool any_rewritten_whole = false;
    for (const auto& writer : writers_) any_rewritten_whole = any_rewritten_whole || writer->batches();
    std::vector<SpectrumRecord> batch;
    std::vector<SpectrumRecord> not_rewritten;  // written to the appending files, not yet to the others
    std::chrono::steady_clock::time_point rewrite_due{};
    for (;;) {
        bool finishing = false;
        {
            std::unique_lock lock(mutex_);
            const auto ready = [&] { return !queue_.empty() || finishing_; };
            if (not_rewritten.empty()) queued_.wait(lock, ready);
            else queued_.wait_until(lock, rewrite_due, ready);
            finishing = finishing_;
            if (queue_.empty() && not_rewritten.empty()) return;  // finishing, and everything written
            batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
            queue_.clear();
            if (error_) {  // nothing more goes to a broken file
                batch.clear();
                not_rewritten.clear();
            }
        }
        room_.notify_all();
        try {
            // Spectrum by spectrum to the files that append, then to those rewritten whole
            // in one batch, once it is due.
            for (auto& record : batch) {
                for (auto& writer : writers_) {
                    if (!writer->batches()) writer->write(record);
                }
                if (after_write_) after_write_(record);
                if (any_rewritten_whole) not_rewritten.push_back(std::move(record));
            }
            const auto now = std::chrono::steady_clock::now();
            if (!not_rewritten.empty() && (finishing || now >= rewrite_due)) {
                for (auto& writer : writers_) {
                    if (writer->batches()) writer->write_batch(not_rewritten);
                }
                not_rewritten.clear();
                rewrite_due = now + rewrite_pace * (std::chrono::steady_clock::now() - now);
            }
        } catch (const std::exception& failure) {
            not_rewritten.clear();
            std::function<void()> stop;
            {
                std::lock_guard lock(mutex_);
                error_ = failure.what();
                stop = on_failure_;
            }
            room_.notify_all();
            if (stop) stop();
        }
    }
}

}  // namespace kavri::acquisition
