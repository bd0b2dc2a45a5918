#include "acquisition/write_behind.h"

#include <stdexcept>

namespace kavri::acquisition {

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
    std::vector<SpectrumRecord> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [&] { return !queue_.empty() || finishing_; });
            if (queue_.empty()) return;  // finishing, and everything written
            batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
            queue_.clear();
            if (error_) batch.clear();  // nothing more goes to a broken file
        }
        room_.notify_all();
        if (batch.empty()) continue;
        try {
            // Spectrum by spectrum to the files that append, then the batch to those
            // rewritten whole.
            for (const auto& record : batch) {
                for (auto& writer : writers_) {
                    if (!writer->batches()) writer->write(record);
                }
                if (after_write_) after_write_(record);
            }
            for (auto& writer : writers_) {
                if (writer->batches()) writer->write_batch(batch);
            }
        } catch (const std::exception& failure) {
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
