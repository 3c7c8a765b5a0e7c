// The player's statistics against the fixture course server: the profile and
// the walk of the played list (pages of 10, a short page or 150 pages end
// it), a failed page, and a change of account while a request waits.
#include "online/tarvo_played.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "online/tarvo_api.h"
#include "runtime/online/course_server.h"
#include "support/test_files.h"

namespace {

// Standard error goes to a file from here on, so that a test can wait for a
// log line while threads write.
struct LogFile {
    TempDir dir;
    std::string path = dir / "log.txt";
    LogFile() {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        CHILD_CHECK(fd >= 0 && dup2(fd, 2) == 2);
        close(fd);
    }
    std::string text() const { return read_file(path); }
    bool wait_line(const std::string& line) const {
        return wait_for([&] { return text().find(line) != std::string::npos; });
    }
};

TarvoPlayedStats stats_now() {
    TarvoPlayedStats s;
    tarvo_played_copy(&s);
    return s;
}

// The cleared courses per style of the fixture's first n played items.
std::array<uint32_t, 5> expected_counts(int n) {
    const char* styles[6] = {"SMB1", "SMB3", "SMW", "NSMBU", "SM3DW", "SMB9"};
    std::array<uint32_t, 5> c = {};
    for (int j = 0; j < n; j++) {
        bool cleared = j % 2 == 0;
        int style = tarvo_style_index(styles[j % 6]);
        if (cleared && style >= 0) c[style]++;
    }
    return c;
}

struct WalkCase {
    int played, pages;
};

void check_walk(const WalkCase* cases, size_t count) {
    TestCerts certs;
    ASSERT_TRUE(certs.ok);
    for (size_t k = 0; k < count; k++) {
        const WalkCase& c = cases[k];
        with_course_server(certs, "\"played\": " + std::to_string(c.played), [&](CourseServer& server) {
            LogFile log;
            TarvoPlayedStats s;
            tarvo_played_stats(&s);
            CHILD_CHECK(s.wanted == 1 && s.busy == 1 && std::string(s.maker_code) == kPlayerCode);
            CHILD_CHECK(wait_for([] { return stats_now().have_played == 1; }, 60));
            s = stats_now();
            CHILD_CHECK(s.have_profile == 1 && s.plays == 12 && s.world_records == 1 && s.first_clears == 2);
            CHILD_CHECK(std::string(s.username) == "Fixture");
            std::array<uint32_t, 5> want = expected_counts(std::min(c.played, 1500));
            for (int i = 0; i < 5; i++) CHILD_CHECK(s.cleared_by_style[i] == want[i]);
            CHILD_CHECK(server.count("/api/makers/K7P-2QX-9ZZ/played?offset=") == (size_t)c.pages);
            std::vector<std::string> r = server.requests();
            CHILD_CHECK(r.size() == (size_t)c.pages + 1 && r[0] == "/api/makers/K7P-2QX-9ZZ");
            for (int p = 0; p < c.pages; p++)
                CHILD_CHECK(r[1 + p] == "/api/makers/K7P-2QX-9ZZ/played?offset=" + std::to_string(p * 10));
            // Neither the profile (60 s) nor the walk (600 s) is due again.
            tarvo_played_stats(&s);
            CHILD_CHECK(s.busy == 0 && server.requests().size() == r.size());
            return true;
        });
    }
}

TEST(TarvoPlayed, WalkEndsAtAShortPage) {
    const WalkCase cases[] = {{0, 1}, {9, 1}};
    check_walk(cases, 2);
}

TEST(TarvoPlayed, WalkGoesOnAfterFullPages) {
    const WalkCase cases[] = {{19, 2}, {20, 3}};
    check_walk(cases, 2);
}

TEST(TarvoPlayed, WalkStopsAfter150Pages) {
    const WalkCase cases[] = {{1600, 150}};
    check_walk(cases, 1);
}

// A page that fails keeps the counts unset; a profile that fails keeps the
// record empty and walks nothing.
TEST(TarvoPlayed, FailuresKeepTheLastValues) {
    TestCerts certs;
    ASSERT_TRUE(certs.ok);
    with_course_server(certs, "\"played\": 30, \"played_status\": 500", [&](CourseServer& server) {
        LogFile log;
        TarvoPlayedStats s;
        tarvo_played_stats(&s);
        CHILD_CHECK(log.wait_line("[tarvo] played list of K7P-2QX-9ZZ: HTTP error 500\n"));
        s = stats_now();
        CHILD_CHECK(s.have_profile == 1 && s.have_played == 0 && s.plays == 12);
        CHILD_CHECK(server.count("/api/makers/K7P-2QX-9ZZ/played") == 1);
        return true;
    });
    with_course_server(certs, "\"played\": 30, \"profile_status\": 500", [&](CourseServer& server) {
        LogFile log;
        TarvoPlayedStats s;
        tarvo_played_stats(&s);
        CHILD_CHECK(log.wait_line("[tarvo] profile of K7P-2QX-9ZZ: HTTP error 500\n"));
        CHILD_CHECK(wait_for([] { return stats_now().busy == 0; }));
        s = stats_now();
        CHILD_CHECK(s.have_profile == 0 && s.have_played == 0 && s.username[0] == 0);
        CHILD_CHECK(server.count("/api/makers/K7P-2QX-9ZZ/played") == 0);
        // Not due again for 30 s.
        tarvo_played_stats(&s);
        CHILD_CHECK(s.busy == 0 && server.requests().size() == 1);
        return true;
    });
}

// The account changes while the profile request of the old code waits: its
// late answer changes nothing, and the new code's refresh starts at the next
// call.
TEST(TarvoPlayed, LateAnswerAfterAnAccountChangeIsDropped) {
    TestCerts certs;
    ASSERT_TRUE(certs.ok);
    with_course_server(
        certs, "\"played\": 12, \"delay_prefix\": {\"/api/makers/K7P-2QX-9ZZ\": 1.5}", [&](CourseServer& server) {
            LogFile log;
            TarvoPlayedStats s;
            tarvo_played_stats(&s);
            CHILD_CHECK(wait_for([&] { return server.count("/api/makers/K7P-2QX-9ZZ") == 1; }));
            tarvo_account_reset();
            {
                std::lock_guard<std::mutex> hold(tarvo_account_lock());
                CHILD_CHECK(tarvo_maker_learn("B00-000-001"));
            }
            server.control(
                "\"played\": 12, \"stats\": {\"plays\": 99, \"clears\": 1, \"tries\": 2, \"deaths\": 3, "
                "\"world_records\": 4, \"first_clears\": 5}");
            tarvo_played_stats(&s);
            CHILD_CHECK(s.busy == 1 && s.have_profile == 0 && std::string(s.maker_code) == "B00-000-001");
            CHILD_CHECK(wait_for([] { return stats_now().busy == 0; }));
            s = stats_now();
            CHILD_CHECK(s.have_profile == 0 && s.have_played == 0 && s.username[0] == 0 && s.plays == 0);
            CHILD_CHECK(std::string(s.maker_code) == "B00-000-001");
            CHILD_CHECK(server.count("/api/makers/K7P-2QX-9ZZ/played") == 0);
            // The new code is due at once.
            tarvo_played_stats(&s);
            CHILD_CHECK(s.busy == 1);
            CHILD_CHECK(wait_for([] { return stats_now().have_played == 1; }));
            s = stats_now();
            CHILD_CHECK(s.plays == 99 && s.first_clears == 5);
            CHILD_CHECK(server.count("/api/makers/B00-000-001/played") == 2);
            return true;
        });
}

// Without a known code (or with the server off) the record is empty and
// nothing is asked.
TEST(TarvoPlayed, NothingWithoutTheCode) {
    TestCerts certs;
    ASSERT_TRUE(certs.ok);
    with_course_server(
        certs, "\"played\": 5",
        [&](CourseServer& server) {
            TarvoPlayedStats s;
            memset(&s, 0x33, sizeof s);
            tarvo_played_stats(&s);
            CHILD_CHECK(s.wanted == 0 && s.busy == 0 && s.have_profile == 0 && s.have_played == 0);
            CHILD_CHECK(s.maker_code[0] == 0 && s.username[0] == 0 && s.plays == 0 && s.cleared_by_style[0] == 0);
            usleep(100000);
            CHILD_CHECK(server.requests().empty());
            return true;
        },
        "");
}

}  // namespace
