// The course search's reads against the fixture course server in a private
// network: list workers (full reads, top-ups, failures, a newer read), the
// played read, the saved file, the pick and the thumbnails; the menu polls
// while the workers run.
#include "online/search_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>

#include "online/search_pick.h"
#include "online/search_thumbnails.h"
#include "runtime/online/course_server.h"
#include "runtime/online/search_file_image.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

const SearchFilter kAny = {0, 0, -1, -1, 0, 0, 0, 0, 0, 0};

// The refresh times' clock, moved forward by the tests.
std::atomic<uint64_t> g_skip_ns{0};
uint64_t test_clock() { return plat_now_ns() + g_skip_ns.load(); }
void skip_seconds(uint64_t s) { g_skip_ns += s * 1000000000ull; }
// A clock that moves only by skip_seconds, for checks a second apart: however
// slow the machine, a read takes no time on it.
const uint64_t g_still_ns = plat_now_ns();
uint64_t still_clock() { return g_still_ns + g_skip_ns.load(); }

// Where a failed check reports while the log goes to a file.
int g_real_stderr = 2;
std::string g_log_path;

// A check inside the child: a failure names the line, shows the log so far
// and ends the child with exit code 1.
#define REQUIRE(cond)                                                                                      \
    do {                                                                                                   \
        if (!(cond)) {                                                                                     \
            dprintf(g_real_stderr, "check failed at line %d: %s\n--- log ---\n%s\n", __LINE__, #cond,      \
                    g_log_path.empty() ? "" : read_file(g_log_path).c_str());                             \
            _exit(1);                                                                                      \
        }                                                                                                  \
    } while (0)

// Standard error (the log) into a file the test reads while the code runs.
struct LogFile {
    TempDir dir;
    std::string path = dir / "log.txt";
    int saved = dup(2);
    LogFile() {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
        g_real_stderr = saved;
        g_log_path = path;
    }
    ~LogFile() {
        dup2(saved, 2);
        close(saved);
        g_real_stderr = 2;
        g_log_path.clear();
    }
    std::string text() const { return read_file(path); }
    bool wait(const std::string& line, double seconds = 30) {
        return wait_for([&] { return text().find(line) != std::string::npos; }, seconds);
    }
};

size_t valid_courses(uint32_t from, uint32_t to) {
    size_t n = 0;
    SearchCourse c;
    for (uint32_t i = from; i < to; i++) n += fixture_course(i, &c);
    return n;
}

bool read_cache_file(SearchCacheImage* image, const char* code = kPlayerCode) {
    int fd = open("tarvo-courses.bin", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = search_cache_read(fd, "localhost", code, image);
    close(fd);
    return ok;
}

// The list offsets asked for, with how often each.
std::map<int, int> list_offsets(const CourseServer& server) {
    std::map<int, int> out;
    for (const std::string& r : server.requests())
        if (r.rfind("/api/latest/courses?offset=", 0) == 0) out[atoi(r.c_str() + 27)]++;
    return out;
}

SearchStatus status_now() {
    SearchStatus st;
    search_status(&st);
    return st;
}

TEST(SearchReads, FullReadOfThreePagesPrunesSavesAndTakesThePlayedList) {
    TestCerts certs;
    ASSERT_TRUE(certs.ok);
    with_course_server(certs, "\"courses\": 250, \"played\": 30", [](CourseServer& server) {
        search_clock_set(test_clock);
        // A cache 4 days old: two courses the list lacks, one it has with old numbers.
        SearchCourse known;
        fixture_course(0, &known);
        known.clears = 999;
        std::vector<SearchCourse> old = {make_course("YYY-YYY-YYY"), known, make_course("YYY-YYY-YYX")};
        write_file("tarvo-courses.bin", cache_image(old, {}, "localhost", kPlayerCode, time(nullptr) - 4 * 86400));
        LogFile log;
        std::atomic<bool> stop{false};
        std::thread menu([&] {  // the menu's Search tab polls all along
            while (!stop) {
                status_now();
                search_count_matches(&kAny);
                usleep(500);
            }
        });
        size_t want = valid_courses(0, 250);
        REQUIRE(log.wait("[search] 3 courses and 0 played courses from tarvo-courses.bin\n"));
        REQUIRE(log.wait("[search] " + std::to_string(want) + " courses (read in full)\n"));
        REQUIRE(log.wait("[search] 30 played courses (read in full)\n"));
        stop = true;
        menu.join();
        // Three pages brought items; any other page asked for was past the end.
        std::map<int, int> offsets = list_offsets(server);
        REQUIRE(offsets[0] == 1 && offsets[100] == 1 && offsets[200] == 1);
        for (const auto& o : offsets) REQUIRE(o.first <= 200 || o.first >= 300);
        REQUIRE(server.count("/api/makers/K7P-2QX-9ZZ/played?offset=0&size=100") == 1);
        SearchStatus st = status_now();
        REQUIRE(st.online && !st.list_loading && st.played_ready && st.count == (int32_t)want && !st.message[0]);
        // Unplayed: played item j is course 4j+1.
        size_t played_listed = 0;
        SearchCourse c;
        for (uint32_t j = 0; j < 30; j++) played_listed += fixture_course(4 * j + 1, &c);
        SearchFilter unplayed = kAny;
        unplayed.flags = 1;
        REQUIRE(search_count_matches(&kAny) == want);
        REQUIRE(search_count_matches(&unplayed) == want - played_listed);
        // The file: pruned, every course as the list has it (numbers clamped), the played keys.
        SearchCacheImage image;
        REQUIRE(wait_for([&] {
            bool ok = read_cache_file(&image) && image.key_count == 30;
            if (!ok) search_cache_image_free(&image);
            return ok;
        }));
        REQUIRE(image.count == want);
        std::map<std::string, SearchCourse> got;
        for (size_t i = 0; i < image.count; i++) got[search_block_courses(image.courses)[i].id] = search_block_courses(image.courses)[i];
        for (uint32_t n = 0; n < 250; n++) {
            if (!fixture_course(n, &c)) continue;
            REQUIRE(got.count(c.id) == 1);
            REQUIRE(memcmp(&got[c.id], &c, sizeof c) == 0);
        }
        REQUIRE(image.last_read >= time(nullptr) - 60);
        search_cache_image_free(&image);
        // A young cache at the next start: a top-up of one page (a fresh process does the same).
        return true;
    });
}

TEST(SearchReads, TopUpStopsAtTheFirstPageWithoutNews) {
    TestCerts certs;
    ASSERT_TRUE(certs.ok);
    with_course_server(certs, "\"courses\": 250", [](CourseServer& server) {
        search_clock_set(test_clock);
        std::vector<SearchCourse> all;
        SearchCourse c;
        for (uint32_t n = 0; n < 250; n++)
            if (fixture_course(n, &c)) all.push_back(c);
        write_file("tarvo-courses.bin", cache_image(all, {}, "localhost", kPlayerCode, time(nullptr) - 3600));
        LogFile log;
        status_now();
        REQUIRE(log.wait("[search] " + std::to_string(all.size()) + " courses (topped up)\n"));
        REQUIRE(list_offsets(server) == (std::map<int, int>{{0, 1}}));
        // 150 newer courses: pages 0 and 1 bring news, page 2 none.
        server.control("\"courses\": 250, \"new\": 150");
        status_now();  // not due yet
        REQUIRE(list_offsets(server).size() == 1);
        skip_seconds(601);
        size_t want = all.size() + valid_courses(1000000, 1000150);
        status_now();
        REQUIRE(log.wait("[search] " + std::to_string(want) + " courses (topped up)\n"));
        REQUIRE(list_offsets(server) == (std::map<int, int>{{0, 2}, {100, 1}, {200, 1}}));
        REQUIRE(search_count_matches(&kAny) == want);
        return true;
    });
}

// A cache at the most a file holds takes no new course, and what it saves
// loads again.
TEST(SearchReads, TheCacheStopsAtTheMostAFileHolds) {
    TestCerts certs;
    ASSERT_TRUE(certs.ok);
    with_course_server(certs, "\"new\": 100", [](CourseServer& server) {
        search_clock_set(test_clock);
        std::vector<SearchCourse> all(kSearchCoursesMax);
        for (uint32_t n = 0; n < kSearchCoursesMax; n++) {
            SearchCourse c;
            if (!fixture_course(n, &c)) snprintf(c.id, sizeof c.id, "%s", "YYY-YYY-YYY");  // its repeats stay
            all[n] = c;
        }
        write_file("tarvo-courses.bin", cache_image(all, {}, "localhost", kPlayerCode, time(nullptr) - 3600));
        LogFile log;
        status_now();
        REQUIRE(log.wait("[search] 999999 courses (topped up)\n"));
        REQUIRE(list_offsets(server) == (std::map<int, int>{{0, 1}}));
        REQUIRE(wait_for([&] {  // the save after the read: a new last-read time
            SearchCacheHeader h = {};
            int fd = open("tarvo-courses.bin", O_RDONLY | O_CLOEXEC);
            bool read = fd >= 0 && pread(fd, &h, sizeof h, 0) == (ssize_t)sizeof h;
            if (fd >= 0) close(fd);
            return read && h.last_read > time(nullptr) - 600;
        }));
        SearchCacheImage image;
        REQUIRE(read_cache_file(&image) && image.count == kSearchCoursesMax);
        search_cache_image_free(&image);
        return true;
    });
}

// Six pages that fail (an error status, or an answer that is not JSON) end a
// full read: the status text, no prune, no save, the next read after 30 s.
TEST(SearchReads, SixFailedPagesKeepTheCacheAndRetryAfterThirtySeconds) {
    TestCerts certs;
    ASSERT_TRUE(certs.ok);
    for (const char* knobs : {"\"courses\": 250, \"list_status\": 500", "\"courses\": 250, \"list_body\": \"oops\""}) {
        with_course_server(certs, knobs, [](CourseServer& server) {
            search_clock_set(still_clock);
            std::vector<SearchCourse> old = {make_course("YYY-YYY-YYY"), make_course("YYY-YYY-YYX"),
                                             make_course("YYY-YYY-YYW")};
            std::string file = cache_image(old, {}, "localhost", kPlayerCode, 1000);
            write_file("tarvo-courses.bin", file);
            LogFile log;
            status_now();
            REQUIRE(log.wait("[search] 3 courses (read in full): TARVO did not answer the course list\n"));
            SearchStatus st = status_now();
            REQUIRE(!st.list_loading && st.count == 3);
            REQUIRE(strcmp(st.message, "TARVO did not answer the course list") == 0);
            REQUIRE(read_file("tarvo-courses.bin") == file);
            // Each failed page was tried 3 times and not again; 6 to 9 pages (4 workers).
            std::map<int, int> offsets = list_offsets(server);
            REQUIRE(offsets.size() >= 6 && offsets.size() <= 9);
            for (const auto& o : offsets) REQUIRE(o.second == 3 && o.first % 100 == 0);
            // Not due after 29 s (the text stays); after 31 s a new read (a
            // top-up, as the cache has courses) clears it when it starts.
            skip_seconds(29);
            REQUIRE(status_now().message[0]);
            skip_seconds(2);
            REQUIRE(!status_now().message[0]);
            return true;
        });
    }
}

// An account change while a read waits for its pages: the old workers' pages
// are dropped, and the new read alone fills the cache.
TEST(SearchReads, ANewerReadMakesOlderWorkersDropTheirPages) {
    TestCerts certs;
    ASSERT_TRUE(certs.ok);
    with_course_server(certs, "\"courses\": 250, \"new\": 60, \"delay_prefix\": {\"/api/latest\": 2}",
                       [](CourseServer& server) {
        search_clock_set(test_clock);
        LogFile log;
        status_now();
        REQUIRE(wait_for([&] { return server.count("/api/latest/courses") >= 4; }));
        server.control("\"courses\": 250");
        tarvo_account_reset();
        size_t want = valid_courses(0, 250);
        status_now();
        REQUIRE(log.wait("[search] " + std::to_string(want) + " courses (read in full)\n"));
        // The old pages' answers arrive (and are dropped) within their 2 s.
        uint64_t until = plat_now_ns() + 3000000000ull;
        while (plat_now_ns() < until) {
            REQUIRE(search_count_matches(&kAny) == want);
            usleep(50000);
        }
        std::string text = log.text();
        REQUIRE(count_of(text, "courses (read in full)") - count_of(text, "played courses (read in full)") == 1);
        SearchCacheImage image;
        REQUIRE(read_cache_file(&image) && image.count == want);
        search_cache_image_free(&image);
        return true;
    });
}

// Reads the list, then runs fn.
template <class Fn>
bool with_read_list(CourseServer& server, Fn fn) {
    LogFile log;
    status_now();
    REQUIRE(log.wait("[search] " + std::to_string(valid_courses(0, 250)) + " courses (read in full)\n"));
    return fn(log);
}

int wait_pick(SearchPickResult* r, char* text) {
    int state = PICK_RUNNING;
    wait_for([&] { return (state = search_pick_result(r, text)) != PICK_RUNNING; });
    return state;
}

TEST(SearchPick, UniformDrawsAndTheServersAnswers) {
    TestCerts certs;
    ASSERT_TRUE(certs.ok);
    with_course_server(certs, "\"courses\": 250, \"played_status\": 500", [](CourseServer& server) {
        return with_read_list(server, [&](LogFile& log) {
            // Uniform over the matches: chi-square over 300 draws a course.
            SearchFilter style0 = kAny;
            style0.style = 0;
            size_t m = search_count_matches(&style0);
            REQUIRE(m > 20);
            std::map<size_t, int> hits;
            uint64_t rng = 0x1234567887654321ull;
            for (size_t i = 0; i < m * 300; i++) {
                size_t pos;
                SearchCourse c;
                uint32_t gen;
                REQUIRE(search_draw(&style0, &rng, &pos, &c, &gen) && c.style == 0);
                hits[pos]++;
            }
            REQUIRE(hits.size() == m);
            double chi = 0;
            for (const auto& h : hits) chi += (h.second - 300.0) * (h.second - 300.0) / 300.0;
            double dof = (double)m - 1, z = 3.09;  // p = 0.001 by Wilson and Hilferty
            double limit = dof * std::pow(1 - 2 / (9 * dof) + z * std::sqrt(2 / (9 * dof)), 3);
            REQUIRE(chi < limit);

            // Details found: the answer's numbers and names, trailing blanks cut.
            SearchPickResult r;
            char text[96];
            search_pick(&kAny);
            REQUIRE(wait_pick(&r, text) == PICK_FOUND && !text[0]);
            int n = atoi(r.title + 7);
            SearchCourse c;
            REQUIRE(fixture_course((uint32_t)n, &c) && strcmp(c.id, r.id) == 0);
            REQUIRE(r.details_valid && r.created == 1614834367 && r.clears == (uint32_t)n % 5 &&
                        r.plays == (uint32_t)n + 3 && r.tries == (uint32_t)n + 9 && r.upload_time == c.upload_time);
            REQUIRE(std::string(r.title) == "Course " + std::to_string(n));
            REQUIRE(std::string(r.maker) == "Maker " + std::to_string(n));

            // A server error says nothing about the course: shown from the cache, kept.
            server.control("\"courses\": 250, \"played_status\": 500, \"details_status\": 500");
            search_pick(&kAny);
            REQUIRE(wait_pick(&r, text) == PICK_FOUND && !r.details_valid && r.created == 0);
            REQUIRE(search_count_matches(&kAny) == valid_courses(0, 250));

            // Twelve courses gone: each marked removed, then the text.
            server.control("\"courses\": 250, \"played_status\": 500, \"details_status\": 404");
            size_t asked = server.count("/api/courses/");
            search_pick(&kAny);
            REQUIRE(wait_pick(&r, text) == PICK_FAILED);
            REQUIRE(strcmp(text, "Every pick had been cleared or removed since the list was read: refresh "
                                     "the list") == 0);
            REQUIRE(server.count("/api/courses/") == asked + 12);
            REQUIRE(search_count_matches(&kAny) == valid_courses(0, 250) - 12);

            // Unplayed before the played list is there: refused before any request.
            REQUIRE(log.wait("[search] the played list could not be read\n"));
            SearchFilter unplayed = kAny;
            unplayed.flags = 1;
            asked = server.count("/api/courses/");
            search_pick(&unplayed);
            REQUIRE(wait_pick(&r, text) == PICK_FAILED);
            REQUIRE(strcmp(text, "Your played list is not loaded yet, so \"unplayed\" cannot be told") == 0);
            REQUIRE(server.count("/api/courses/") == asked);

            // Nothing matches.
            SearchFilter none = kAny;
            none.min_tries = 4000000000u;
            search_pick(&none);
            REQUIRE(wait_pick(&r, text) == PICK_NO_MATCH && !text[0]);
            return true;
        });
    });
}

// A 16 x 9 picture of distinct pixels.
std::vector<uint8_t> test_pixels(int w, int h) {
    std::vector<uint8_t> px((size_t)w * h * 4);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t* p = &px[((size_t)y * w + x) * 4];
            p[0] = (uint8_t)(x * 16), p[1] = (uint8_t)(y * 28), p[2] = (uint8_t)((x + y) * 7), p[3] = (uint8_t)(255 - x);
        }
    return px;
}

const uint8_t* wait_thumbnail(const char* id, int* w, int* h) {
    const uint8_t* px = nullptr;
    wait_for([&] { return (px = search_thumbnail(id, w, h)) != nullptr || *w == -1; });
    return px;
}

TEST(SearchThumbnails, PicturesLimitsAndTheRing) {
    TestCerts certs;
    ASSERT_TRUE(certs.ok);
    with_course_server(certs, "", [](CourseServer& server) {
        std::string png = server.dir / "t.png", jpg = server.dir / "t.jpg", big = server.dir / "big.png",
                    heavy = server.dir / "heavy.png";
        std::vector<uint8_t> px = test_pixels(16, 9);
        REQUIRE(stbi_write_png(png.c_str(), 16, 9, 4, px.data(), 16 * 4));
        std::vector<uint8_t> flat(32 * 32 * 3);
        for (size_t i = 0; i < flat.size(); i += 3) flat[i] = 40, flat[i + 1] = 80, flat[i + 2] = 120;
        REQUIRE(stbi_write_jpg(jpg.c_str(), 32, 32, 3, flat.data(), 100));
        std::vector<uint8_t> wide(2049 * 2 * 4, 9);
        REQUIRE(stbi_write_png(big.c_str(), 2049, 2, 4, wide.data(), 2049 * 4));
        write_file(heavy, read_file(png) + std::string(kThumbnailBodyMax, 'x'));
        auto serve = [&](const std::string& file) { server.control("\"thumb_file\": \"" + file + "\""); };
        int w, h;

        serve(png);
        REQUIRE(search_thumbnail("000-000-001", &w, &h) == nullptr && w == 0);  // loading
        const uint8_t* got = wait_thumbnail("000-000-001", &w, &h);
        REQUIRE(got && w == 16 && h == 9 && memcmp(got, px.data(), px.size()) == 0);

        serve(jpg);
        got = wait_thumbnail("000-000-002", &w, &h);
        REQUIRE(got && w == 32 && h == 32);
        for (int i = 0; i < 32 * 32; i++)
            REQUIRE(abs(got[i * 4] - 40) <= 3 && abs(got[i * 4 + 1] - 80) <= 3 && abs(got[i * 4 + 2] - 120) <= 3 &&
                        got[i * 4 + 3] == 255);

        // Refused: too wide, too heavy, not a picture, no picture; a failed one stays failed.
        const char* refused[][2] = {{"000-000-003", big.c_str()}, {"000-000-004", heavy.c_str()},
                                    {"000-000-005", jpg.c_str()}, {"000-000-006", "/nonexistent"}};
        write_file(server.dir / "junk.jpg", "\xFF\xD8\xFF junk");
        refused[2][1] = nullptr;
        std::string junk = server.dir / "junk.jpg";
        for (auto& r : refused) {
            serve(r[1] ? r[1] : junk.c_str());
            REQUIRE(wait_thumbnail(r[0], &w, &h) == nullptr && w == -1);
            REQUIRE(search_thumbnail(r[0], &w, &h) == nullptr && w == -1);
            REQUIRE(server.count(std::string("/api/one_screen_thumbnail/") + r[0]) == 1);
        }
        // A malformed id is never asked for.
        REQUIRE(wait_thumbnail("../../x", &w, &h) == nullptr && w == -1);
        REQUIRE(server.count("/api/one_screen_thumbnail/..") == 0);

        // Slots 0-7 are full; the ninth course reuses the oldest (course 1).
        serve(png);
        REQUIRE(wait_thumbnail("000-000-008", &w, &h));
        REQUIRE(wait_thumbnail("000-000-009", &w, &h));
        REQUIRE(search_thumbnail("000-000-002", &w, &h) && w == 32);  // still held
        REQUIRE(server.count("/api/one_screen_thumbnail/000-000-001") == 1);
        got = wait_thumbnail("000-000-001", &w, &h);
        REQUIRE(got && w == 16 && memcmp(got, px.data(), px.size()) == 0);
        REQUIRE(server.count("/api/one_screen_thumbnail/000-000-001") == 2);
        return true;
    });
}

}  // namespace
