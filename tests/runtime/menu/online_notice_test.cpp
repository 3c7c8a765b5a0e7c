/*
 * Checks that the unreachable-server notice reaches stderr at most once per 20 seconds of an
 * injected clock, and only once when eight threads report at the same instant. It also checks that
 * the notice text points to the Online tab. Each test swaps in test_now and puts plat_now_ns back
 * at its end.
 */
#include "menu/online_notice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "menu/notice.h"
#include "platform/plat.h"
#include "support/test_output.h"

namespace {

std::atomic<uint64_t> g_now{0};
uint64_t test_now() { return g_now.load(); }

constexpr uint64_t kSecond = 1000000000ull;

TEST(OnlineNotice, AtMostOncePer20Seconds) {
    online_notice_set_clock(test_now);
    struct Call {
        uint64_t at_ms;
        bool posts;
    } calls[] = {
        {0, true},         // the clock may start at zero
        {1, false},        {5000, false}, {19999, false},
        {20000, true},     // 20 s after the first
        {20500, false},    {39999, false},
        {45000, true},     {45000, false},
        {1000000, true},
    };
    for (const Call& c : calls) {
        // The clock returns nanoseconds, so 20000 ms becomes 2e10.
        g_now = c.at_ms * 1000000ull;
        std::string log = stderr_of([] { online_notice_unreachable(); });
        EXPECT_EQ(count_of(log, "[online] notice: "), c.posts ? 1 : 0) << c.at_ms << " ms\n" << log;
    }
    // No course server configured: the notice says how to go online.
    char text[512];
    ASSERT_TRUE(notice_current(text, sizeof text));
    EXPECT_NE(std::string(text).find("Online tab"), std::string::npos) << text;
    // Restored so that later tests read the platform clock again.
    online_notice_set_clock(plat_now_ns);
}

TEST(OnlineNotice, ManyThreadsAtOnceGiveOneNotice) {
    online_notice_set_clock(test_now);
    // Far from any earlier test time, so the first report is due to post.
    g_now = 5000 * kSecond;
    std::string log = stderr_of([] {
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; i++) threads.emplace_back([] { online_notice_unreachable(); });
        for (std::thread& t : threads) t.join();
    });
    EXPECT_EQ(count_of(log, "[online] notice: "), 1) << log;
    online_notice_set_clock(plat_now_ns);
}

}  // namespace
