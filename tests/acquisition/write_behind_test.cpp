// The files written behind the acquisition: every spectrum handed on reaches every file in
// order, once; a file's failure is kept, said once and stops whoever hands on more.
#include "files/write_behind.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace kavri::test {
namespace {

using namespace kavri::acquisition;

// Records what it was given; fails at the record numbered `fail_at`.
class FakeWriter : public RecordWriter {
public:
    explicit FakeWriter(bool batches, std::uint64_t fail_at = UINT64_MAX) : batches_(batches), fail_at_(fail_at) {}
    void write(const SpectrumRecord& record) override {
        if (record.sequence == fail_at_) throw std::runtime_error("cannot write fake: No space left on device");
        written.push_back(record.sequence);
    }
    bool batches() const override { return batches_; }
    void write_batch(const std::vector<SpectrumRecord>& records) override {
        ++batches_written;
        for (const auto& record : records) write(record);
    }
    void close() override {}

    std::vector<std::uint64_t> written;
    int batches_written = 0;

private:
    bool batches_;
    std::uint64_t fail_at_;
};

SpectrumRecord numbered(std::uint64_t sequence) {
    SpectrumRecord record;
    record.sequence = sequence;
    record.values.assign(16, static_cast<double>(sequence));
    return record;
}

TEST(WriteBehind, EverySpectrumReachesEveryFileInOrderOnce) {
    std::vector<std::unique_ptr<RecordWriter>> writers;
    writers.push_back(std::make_unique<FakeWriter>(false));
    writers.push_back(std::make_unique<FakeWriter>(true));  // rewritten whole: batches
    std::vector<std::uint64_t> after;
    WriteBehind files(writers, [&](const SpectrumRecord& r) { after.push_back(r.sequence); }, 4);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t n = 0; n < 200; ++n) {
        files.push(numbered(n));
        expected.push_back(n);
    }
    files.finish();
    files.finish();  // harmless twice
    EXPECT_FALSE(files.error());
    EXPECT_EQ(static_cast<FakeWriter&>(*writers[0]).written, expected);
    EXPECT_EQ(static_cast<FakeWriter&>(*writers[1]).written, expected);
    EXPECT_EQ(after, expected);
    EXPECT_LE(static_cast<FakeWriter&>(*writers[1]).batches_written, 200);
}

// A file rewritten whole whose rewrite takes 5 ms, sent a spectrum every half millisecond
// until it was rewritten three times: each rewrite begins at least four rewrites' time
// after the one before (it was rewritten back to back, the writer thread never idle), and
// every spectrum is in it at the end. The last rewrite, at finish(), writes what is left
// at once.
TEST(WriteBehind, RewritesOfAWholeFileLeaveThreeQuartersOfTheTimeFree) {
    using Clock = std::chrono::steady_clock;
    struct SlowRewrite : FakeWriter {
        SlowRewrite() : FakeWriter(true) {}
        void write_batch(const std::vector<SpectrumRecord>& records) override {
            const auto begun = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            FakeWriter::write_batch(records);
            rewrites.push_back({begun, Clock::now()});
            ++count;
        }
        std::vector<std::pair<Clock::time_point, Clock::time_point>> rewrites;
        std::atomic<int> count{0};
    };
    std::vector<std::unique_ptr<RecordWriter>> writers;
    writers.push_back(std::make_unique<FakeWriter>(false));
    writers.push_back(std::make_unique<SlowRewrite>());
    const auto& slow = static_cast<SlowRewrite&>(*writers[1]);
    WriteBehind files(writers, nullptr);
    std::vector<std::uint64_t> expected;
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    std::uint64_t n = 0;
    for (; slow.count < 3 && Clock::now() < give_up; ++n) {
        files.push(numbered(n));
        expected.push_back(n);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    files.push(numbered(n));  // one left for finish()
    expected.push_back(n);
    files.finish();
    EXPECT_EQ(slow.written, expected);
    EXPECT_EQ(static_cast<FakeWriter&>(*writers[0]).written, expected);
    ASSERT_GE(slow.rewrites.size(), 4u);  // three while sending, one at finish()
    for (std::size_t i = 1; i + 1 < slow.rewrites.size(); ++i) {
        const auto [begun, ended] = slow.rewrites[i - 1];
        EXPECT_GE(slow.rewrites[i].first - begun, 4 * (ended - begun)) << "rewrite " << i;
    }
}

TEST(WriteBehind, AFailedWriteIsKeptSaidOnceAndStopsTheSender) {
    std::vector<std::unique_ptr<RecordWriter>> writers;
    writers.push_back(std::make_unique<FakeWriter>(false, 5));
    std::atomic<int> stops{0};
    WriteBehind files(writers, nullptr, 2);
    files.on_failure([&] { ++stops; });
    bool refused = false;
    for (std::uint64_t n = 0; n < 1000 && !refused; ++n) {
        try {
            files.push(numbered(n));
        } catch (const std::runtime_error& error) {
            refused = true;
            EXPECT_STREQ(error.what(), "cannot write fake: No space left on device");
        }
    }
    files.finish();
    EXPECT_TRUE(refused);  // the queue is bounded: the failure reaches the sender
    EXPECT_EQ(files.error(), "cannot write fake: No space left on device");
    EXPECT_EQ(stops.load(), 1);
    // What came before the failure was written; nothing after it.
    EXPECT_EQ(static_cast<FakeWriter&>(*writers[0]).written, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace kavri::test
