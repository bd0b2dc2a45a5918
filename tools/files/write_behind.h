// Hands spectra from the acquisition threads to the file writers on a thread of its own,
// so that formatting and writing one spectrum overlaps taking the next: at the shortest
// integration times the files then cost the acquisition nothing, where writing on the
// instrument's thread cost it up to a third of its rate.
//
// Every spectrum still goes to every file as soon as the writer thread gets to it, and
// each write has it on disk (flushed) before the next; what is queued meanwhile is
// bounded (`max_queued`: a run whose files are slower than its instruments is held back
// to their pace rather than growing without end). A writer that rewrites its file whole
// (the wide CSV) gets the spectra as batches (RecordWriter::write_batch), each one
// rewrite, and the next batch no sooner than four times the last rewrite's duration after
// it began: rewriting then takes a quarter of the time at most.
//
//   WriteBehind files(writers, [&](const SpectrumRecord& r) { tally(r); });
//   run.on_spectrum = [&](const SpectrumRecord& r) { files.push(r); };  // throws once a file failed
//   ... run.wait();
//   files.finish();           // everything queued written, the thread ended
//   if (files.error()) ...    // the first failure, said once (every write after it is skipped)
#pragma once

#include "acquisition/spectrum_record.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavri::acquisition {

class WriteBehind {
public:
    // `after_write` runs on the writer thread after each spectrum was written to every file.
    WriteBehind(std::vector<std::unique_ptr<RecordWriter>>& writers,
                std::function<void(const SpectrumRecord&)> after_write, std::size_t max_queued = 64);
    ~WriteBehind();  // finish()
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Queues a copy; waits while the queue is full. Throws std::runtime_error (the file's
    // failure) once a write failed, which stops an acquisition run.
    void push(const SpectrumRecord& record);
    // Writes what is queued and ends the thread. Idempotent.
    void finish();
    std::optional<std::string> error() const;
    // Called on the writer thread when a write failed (an acquisition run's stop()).
    void on_failure(std::function<void()> stop);

private:
    void work();

    std::vector<std::unique_ptr<RecordWriter>>& writers_;
    std::function<void(const SpectrumRecord&)> after_write_;
    std::function<void()> on_failure_;
    const std::size_t max_queued_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable room_;
    std::deque<SpectrumRecord> queue_;
    bool finishing_ = false;
    std::optional<std::string> error_;
    std::thread thread_;
};

}  // namespace kavri::acquisition
