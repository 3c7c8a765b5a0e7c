// What code under test writes to standard error.
#pragma once

#include <gtest/gtest.h>

#include <string>

// Everything written to standard error (the descriptor, so the log's lines
// too) while fn runs.
template <typename Fn>
std::string stderr_of(Fn fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}
