// What code under test writes to standard error, and looking into it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Everything written to standard error (the descriptor, so the log's lines
// too) while fn runs.
template <typename Fn>
std::string stderr_of(Fn fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// How often part stands in text.
inline int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// The steps stand in text in this order, each after the one before (not
// overlapping it); a failed test naming the first one missing otherwise.
inline void expect_in_order(const std::string& text, const std::vector<std::string>& steps, const char* what) {
    size_t at = 0;
    for (const std::string& step : steps) {
        size_t found = text.find(step, at);
        ASSERT_NE(found, std::string::npos) << what << ": " << step << "\n" << text;
        at = found + step.size();
    }
}
