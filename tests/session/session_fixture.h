// The session library's tests: simulated instruments plugged in, one session opened over
// them through the C interface, and its failures read back as reason words.
#pragma once

#include <kavri_session.h>

#include "sim_test.h"

#include <string>
#include <vector>

namespace kavri::test {

// The reason's number for its word, from the library's own table.
inline int reason(const std::string& word) {
    for (int r = 1; r <= kavri_session_reason_count(); ++r) {
        if (word == kavri_session_reason_word(r)) return r;
    }
    ADD_FAILURE() << "no reason " << word;
    return -1;
}

// The calling thread's last failure.
struct Failure {
    std::string word;
    std::string message;
    int status = 0;
};
inline Failure last_failure() {
    char text[1024];
    Failure f;
    const int r = kavri_session_last_error(text, sizeof text, &f.status);
    f.word = r > 0 ? kavri_session_reason_word(r) : "";
    f.message = text;
    return f;
}

class SessionTest : public SimTest {
protected:
    void TearDown() override {
        kavri_session_close(session_);
        session_ = nullptr;
        SimTest::TearDown();
    }
    kavri_session* open() {
        EXPECT_EQ(kavri_session_open(&session_), 0) << last_failure().message;
        return session_;
    }
    kavri_session_instrument info(int instrument) {
        kavri_session_instrument i{};
        EXPECT_EQ(kavri_session_instrument_info(session_, instrument, &i), 0) << last_failure().message;
        return i;
    }
    kavri_session* session_ = nullptr;
};

}  // namespace kavri::test
