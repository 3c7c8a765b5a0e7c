/*
 * Checks the single global notice slot. notice_post stores a text that stays current for the given
 * number of seconds and logs a line to stderr; notice_current copies the text into the reader's
 * buffer. A newer post replaces the older one. Stored texts are cut to NOTICE_TEXT_MAX bytes and
 * readers get their buffer's size, without ever splitting a UTF-8 character. The tests share the
 * slot, so each one posts before it reads.
 */
#include "menu/notice.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>

TEST(Notice, PostShowsTheTextAndLogsIt) {
    testing::internal::CaptureStderr();
    notice_post("Disk full", 12);
    std::string log = testing::internal::GetCapturedStderr();
    char out[64];
    memset(out, '#', sizeof out);
    ASSERT_TRUE(notice_current(out, sizeof out));
    EXPECT_STREQ(out, "Disk full");
    // "[notice] queued for 12 s at <seconds> s: Disk full"
    double at = -1;
    char text[64] = {};
    // %63[^\n] takes the text up to the end of the line and fits text[64] with its terminator.
    ASSERT_EQ(sscanf(log.c_str(), "[notice] queued for 12 s at %lf s: %63[^\n]", &at, text), 2) << log;
    EXPECT_GE(at, 0.0);
    EXPECT_LE(at, notice_now_seconds() + 0.05);  // the line rounds to a tenth of a second
    EXPECT_STREQ(text, "Disk full");
}

TEST(Notice, ANewNoticeReplacesTheOneShowing) {
    notice_post("first", 30);
    notice_post("second", 30);
    char out[32];
    ASSERT_TRUE(notice_current(out, sizeof out));
    EXPECT_STREQ(out, "second");
}

TEST(Notice, AnExpiredNoticeIsNotShown) {
    // A negative duration means the notice has already expired. notice_current then returns false
    // and leaves the buffer untouched.
    notice_post("gone", -1);  // expired before it was posted
    char out[8] = "keep";
    EXPECT_FALSE(notice_current(out, sizeof out));
    EXPECT_STREQ(out, "keep");
}

TEST(Notice, LongTextsAreCutToTheSlotAndReadersBuffers) {
    std::string longer(2000, 'n');
    longer[0] = 'A';
    notice_post(longer.c_str(), 30);
    char big[1024];
    ASSERT_TRUE(notice_current(big, sizeof big));
    EXPECT_EQ(strlen(big), NOTICE_TEXT_MAX);
    EXPECT_EQ(big[0], 'A');

    char small[6];
    memset(small, '#', sizeof small);
    ASSERT_TRUE(notice_current(small, sizeof small));
    // A six-byte buffer gets five characters and the terminator.
    EXPECT_STREQ(small, "Annnn");

    char none[2] = {'#', '#'};
    // It still returns true because a notice is current, even though nothing is written.
    EXPECT_TRUE(notice_current(none, 0));  // a zero-size buffer gets nothing
    EXPECT_EQ(none[0], '#');
}

TEST(Notice, ACutNeverSplitsACharacter) {
    // 510 letters, then a three-byte character across the cut: it goes whole.
    std::string text = std::string(510, 'a') + "\xE2\x82\xAC" + "tail";
    // 510 + 3 = 513 bytes do not fit the 511 stored, so the euro sign is dropped whole rather than
    // cut partway.
    notice_post(text.c_str(), 30);
    char out[1024];
    ASSERT_TRUE(notice_current(out, sizeof out));
    EXPECT_EQ(std::string(out), std::string(510, 'a'));
    // 508 letters and the character fill the 511 bytes exactly.
    text = std::string(508, 'a') + "\xE2\x82\xAC" + "tail";
    notice_post(text.c_str(), 30);
    ASSERT_TRUE(notice_current(out, sizeof out));
    EXPECT_EQ(std::string(out), std::string(508, 'a') + "\xE2\x82\xAC");
}

namespace {
void* poster(void* arg) {
    const char* text = (const char*)arg;
    for (int i = 0; i < 200; i++) notice_post(text, 30);
    return nullptr;
}
}  // namespace

// Two threads post 400 and 300 letters 200 times each. Both texts fit the slot, so a reader must
// see one of them whole, never a mix. Capturing stderr keeps the 400 log lines out of the test
// output.
TEST(Notice, ConcurrentPostsLeaveOneWholeText) {
    static std::string a(400, 'a'), b(300, 'b');
    testing::internal::CaptureStderr();
    pthread_t ta, tb;
    pthread_create(&ta, nullptr, poster, (void*)a.c_str());
    pthread_create(&tb, nullptr, poster, (void*)b.c_str());
    pthread_join(ta, nullptr);
    pthread_join(tb, nullptr);
    testing::internal::GetCapturedStderr();
    char out[600];
    ASSERT_TRUE(notice_current(out, sizeof out));
    EXPECT_TRUE(out == a || out == b) << strlen(out);
}
