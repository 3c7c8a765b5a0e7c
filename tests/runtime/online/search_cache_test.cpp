// The course search's keys, index, filter and cache-file reader.
#include "online/search_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <unistd.h>

#include "online/search_pick.h"
#include "runtime/online/search_file_image.h"
#include "support/test_files.h"

namespace {

// The table pins course_id_key: a valid id maps to a marker bit at position 45 above nine 5-bit
// symbol values, first symbol highest, so "000-000-001" is (1<<45)|1 and "B00-000-000" puts B,
// symbol 10, at bits 40 to 44; a vowel, lower case, an empty string or other than nine symbols
// gives 0, while dashes anywhere are skipped.
TEST(SearchKeys, CourseIdKeyTable) {
    struct {
        const char* id;
        CourseIdKey key;
    } cases[] = {
        {"000-000-000", 1ull << 45},
        {"000000000", 1ull << 45},
        {"000-000-001", (1ull << 45) | 1},
        {"YYY-YYY-YYY", (1ull << 45) | 0x1FFFFFFFFFFFull},  // not all ones: Y is symbol 29
        {"B00-000-000", (1ull << 45) | (10ull << 40)},
        {"A00-000-000", 0},  // a vowel
        {"00-000-000", 0},   // 8 symbols
        {"0000-000-000", 0},  // 10 symbols
        {"abc-def-ghj", 0},   // lower case
        {"", 0},
        {"---000000000---", 1ull << 45},
    };
    for (const auto& c : cases) {
        CourseIdKey want = c.key;
        // YYY's expected key is built here instead of taken from the table: starting from the
        // marker 1, nine rounds of shifting by 5 and adding 29 leave each 5-bit group as 11101.
        if (strcmp(c.id, "YYY-YYY-YYY") == 0) {
            want = 1;
            for (int i = 0; i < 9; i++) want = (want << 5) + 29;
        }
        EXPECT_EQ(course_id_key(c.id), want) << c.id;
    }
    // Dashes carry no value, so the written and bare forms of one id share a key.
    EXPECT_EQ(course_id_key("K7P-2QX-9ZZ"), course_id_key("K7P2QX9ZZ"));
    // Position matters: the same symbol in the eighth or ninth place must give different keys.
    EXPECT_NE(course_id_key("000-000-010"), course_id_key("000-000-001"));
    // Every id of the 30 symbols gives its own key.
    std::set<CourseIdKey> keys;
    const char* abc = "0123456789BCDFGHJKLMNPQRSTVWXY";
    // Thirty by thirty ids varying the first and fifth symbols must give 900 distinct non-zero
    // keys, so no two symbols share a value and none is refused.
    for (int a = 0; a < 30; a++)
        for (int b = 0; b < 30; b++) {
            char id[12];
            snprintf(id, sizeof id, "%c00-0%c0-000", abc[a], abc[b]);
            keys.insert(course_id_key(id));
        }
    EXPECT_EQ(keys.size(), 900u);
    EXPECT_EQ(keys.count(0), 0u);
}

TEST(SearchKeys, IndexCapacityAndLookups) {
    struct {
        size_t count, capacity;
    } caps[] = {{0, 8192}, {2047, 8192}, {2048, 16384}, {999999, 2097152}};
    // The capacity never falls below 8192; 2047 courses still get 8192 entries, but 2048 need
    // 16384, and 999999 courses get 2097152.
    for (const auto& c : caps) EXPECT_EQ(course_index_capacity(c.count), c.capacity) << c.count;
    std::vector<SearchCourse> courses;
    const char* abc = "0123456789BCDFGHJKLMNPQRSTVWXY";
    for (int i = 0; i < 20000; i++) {
        char id[12];
        // The first three symbols run through 30 * 30 * 30 = 27000 combinations, so all 20000 ids
        // differ; the last symbol alternates between B and C.
        snprintf(id, sizeof id, "%c%c%c-000-00%c", abc[i % 30], abc[i / 30 % 30], abc[i / 900 % 30], i % 2 ? 'B' : 'C');
        courses.push_back(make_course(id));
    }
    courses.push_back(make_course("BAD"));            // no key: not indexed
    courses.push_back(make_course(courses[5].id));    // a repeat: the first one is found
    CourseIndex index = {};
    // Records are passed with their stride, and the count includes the keyless entry at 20000 and
    // the repeat at 20001.
    ASSERT_TRUE(course_index_build(&index, courses.data(), sizeof(SearchCourse), courses.size()));
    // Each of the 20000 valid courses is found at its own position in the array.
    for (size_t i = 0; i < 20000; i++) ASSERT_EQ(course_index_find(&index, course_id_key(courses[i].id)), (int64_t)i);
    EXPECT_EQ(course_index_find(&index, course_id_key("YYY-YYY-YYY")), -1);
    // Key 0, which every invalid id gets, is never found.
    EXPECT_EQ(course_index_find(&index, 0), -1);
    // Room for one more only while two free entries a course remain.
    EXPECT_TRUE(course_index_room(&index, courses.size()));
    EXPECT_FALSE(course_index_room(&index, index.capacity / 2 - 1));
    // Insert takes a key and a position directly; 77 is only a position that find must then
    // return.
    course_index_insert(&index, course_id_key("YYY-YYY-YYY"), 77);
    EXPECT_EQ(course_index_find(&index, course_id_key("YYY-YYY-YYY")), 77);
    course_index_free(&index);

    // Normalizing sorts, removes repeats and drops 0: {9, 3, 0, 9, 1, 3, 3} becomes {1, 3, 9} with
    // count 3, and contain is then asked about that prefix.
    CourseIdKey keys[] = {9, 3, 0, 9, 1, 3, 3};
    size_t n = course_keys_normalize(keys, 7);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(keys[0], 1u);
    EXPECT_EQ(keys[1], 3u);
    EXPECT_EQ(keys[2], 9u);
    EXPECT_TRUE(course_keys_contain(keys, n, 3));
    EXPECT_FALSE(course_keys_contain(keys, n, 4));
}

TEST(SearchMatch, FilterTable) {
    // The base course has style 2, theme 5, tags 4 and 11, a clear condition, 50 tries, upload
    // time 3000 and no clears; each case changes one or two fields of the filter or the course
    // from there.
    SearchCourse c = make_course("ABC-123-XYZ", 2, 5, 0);
    c.tag1 = 4;
    c.tag2 = 11;
    c.has_condition = 1;
    c.tries = 50;
    c.upload_time = 3000;
    // Every case starts from this filter, which the base course matches.
    const SearchFilter any = {0, 0, -1, -1, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* what;
        void (*change)(SearchFilter*, SearchCourse*);
        bool match;
    } cases[] = {
        {"any", [](SearchFilter*, SearchCourse*) {}, true},
        {"removed", [](SearchFilter*, SearchCourse* c) { c->removed = 1; }, false},
        {"uncleared, no clears", [](SearchFilter* f, SearchCourse*) { f->uncleared_only = 1; }, true},
        {"uncleared, cleared", [](SearchFilter* f, SearchCourse* c) { f->uncleared_only = 1, c->clears = 1; }, false},
        {"style same", [](SearchFilter* f, SearchCourse*) { f->style = 2; }, true},
        {"style other", [](SearchFilter* f, SearchCourse*) { f->style = 0; }, false},
        {"theme same", [](SearchFilter* f, SearchCourse*) { f->theme = 5; }, true},
        {"theme other", [](SearchFilter* f, SearchCourse*) { f->theme = 0; }, false},
        {"unknown theme vs 0", [](SearchFilter* f, SearchCourse* c) { f->theme = 0, c->theme = 255; }, false},
        {"tag 1", [](SearchFilter* f, SearchCourse*) { f->tag = 4; }, true},
        {"tag 2", [](SearchFilter* f, SearchCourse*) { f->tag = 11; }, true},
        {"tag neither", [](SearchFilter* f, SearchCourse*) { f->tag = 5; }, false},
        {"tag 0 is any", [](SearchFilter* f, SearchCourse*) { f->tag = 0; }, true},
        {"with condition", [](SearchFilter* f, SearchCourse*) { f->clear_condition = 2; }, true},
        {"without condition", [](SearchFilter* f, SearchCourse*) { f->clear_condition = 1; }, false},
        {"with, has none", [](SearchFilter* f, SearchCourse* c) { f->clear_condition = 2, c->has_condition = 0; },
         false},
        {"min tries equal", [](SearchFilter* f, SearchCourse*) { f->min_tries = 50; }, true},
        {"min tries above", [](SearchFilter* f, SearchCourse*) { f->min_tries = 51; }, false},
        {"max tries equal", [](SearchFilter* f, SearchCourse*) { f->max_tries = 50; }, true},
        {"max tries below", [](SearchFilter* f, SearchCourse*) { f->max_tries = 49; }, false},
        {"min time above", [](SearchFilter* f, SearchCourse*) { f->min_time = 3001; }, false},
        {"max time below", [](SearchFilter* f, SearchCourse*) { f->max_time = 2999; }, false},
        {"time window", [](SearchFilter* f, SearchCourse*) { f->min_time = 3000, f->max_time = 3000; }, true},
        {"unplayed without played keys", [](SearchFilter* f, SearchCourse*) { f->flags = 1; }, true},
    };
    for (const Case& k : cases) {
        // Filter and course are copied each round so one case's change cannot carry into the next.
        SearchFilter f = any;
        SearchCourse course = c;
        k.change(&f, &course);
        // The table shows that tries and time bounds are inclusive, a theme of 255 never matches a
        // chosen theme, tag 0 matches any, and the unplayed flag passes everything when no played
        // keys are held.
        EXPECT_EQ(search_match(&course, &f), k.match) << k.what;
    }
}

// Hostile files: each is read for domain "srv.example" and code K7P-2QX-9ZZ.
TEST(SearchCacheFile, HostileFilesTable) {
    TempDir dir;
    // Three courses with no played keys among them; the file's played keys name YYY-YYY-YYY and
    // 000-000-001.
    std::vector<SearchCourse> courses = {make_course("ABC-123-XYZ", 1, 2), make_course("000-000-001", 9, 77),
                                         make_course("QQQ-RRR-SSS")};
    // Course 1 carries out-of-range bytes (style 9, theme 77, has_condition 7, removed 3,
    // generation 9) that the reader must turn into plain values, as the "good" checks below
    // expect.
    courses[1].has_condition = 7;
    courses[1].removed = 3;
    courses[1].generation = 9;
    std::vector<CourseIdKey> keys = {course_id_key("YYY-YYY-YYY"), course_id_key("000-000-001")};
    // Unsorted with a repeat and a 0: read back, three keys remain, 1, 3 and 9.
    std::vector<CourseIdKey> unsorted = {9, 3, 9, 0, 1};
    const char* code = "K7P-2QX-9ZZ";
    std::string good = cache_image(courses, keys, "srv.example", code, 1234);
    std::string unterminated_id = good;
    // Twelve 'B' bytes at offset 104 leave a string with no terminating zero; the file is still
    // taken, and the loop below checks every id ends in 0.
    memset(&unterminated_id[104], 'B', 12);
    std::string unterminated_domain = good;
    // Sixty-four 'x' bytes at offset 24 leave the domain unterminated, and the file is refused.
    memset(&unterminated_domain[24], 'x', 64);
    std::string unterminated_code = good;
    // Twelve bytes with no zero at offset 88 leave the maker code unterminated: courses are kept,
    // played keys are not.
    memcpy(&unterminated_code[88], "K7P-2QX-9ZZX", 12);
    std::string bad_magic = good;
    // One changed magic byte is enough to refuse the file.
    bad_magic[3] = '2';
    // Zero courses, a course count past the bytes present, a wrong domain or a played count of
    // 10,000,000 refuse the file, while a played count just past the stored keys, or another or
    // empty maker code, only drops the played keys.
    struct Case {
        const char* what;
        std::string bytes;
        bool taken;
        size_t keys;  // played keys taken
    } cases[] = {
        {"good", good, true, 2},
        {"count 0", cache_image({}, keys, "srv.example", code, 1), false, 0},
        {"count 1,000,000", cache_image(courses, keys, "srv.example", code, 1, 1000000), false, 0},
        {"count past the end", cache_image(courses, {}, "srv.example", code, 1, 4), false, 0},
        {"count near u32 max", cache_image(courses, {}, "srv.example", code, 1, 0xFFFFFFF0u), false, 0},
        {"played count 10,000,000", cache_image(courses, keys, "srv.example", code, 1, 3, 10000000), false, 0},
        {"played keys past the end", cache_image(courses, keys, "srv.example", code, 1, 3, 3), true, 0},
        {"other domain", cache_image(courses, keys, "other.example", code, 1), false, 0},
        {"domain prefix", cache_image(courses, keys, "srv.exampl", code, 1), false, 0},
        {"other maker code", cache_image(courses, keys, "srv.example", "AAA-BBB-CCC", 1), true, 0},
        {"no maker code", cache_image(courses, keys, "srv.example", "", 1), true, 0},
        {"unsorted repeated keys", cache_image(courses, unsorted, "srv.example", code, 1), true, 3},
        {"unterminated id", unterminated_id, true, 2},
        {"unterminated domain", unterminated_domain, false, 0},
        {"unterminated maker code", unterminated_code, true, 0},
        {"bad magic", bad_magic, false, 0},
        {"header cut", good.substr(0, 103), false, 0},
        {"empty", "", false, 0},
    };
    for (const Case& c : cases) {
        std::string path = dir / "tarvo-courses.bin";
        write_file(path, c.bytes);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        SearchCacheImage image;
        bool taken = search_cache_read(fd, "srv.example", code, &image);
        close(fd);
        EXPECT_EQ(taken, c.taken) << c.what;
        // A refused read must leave image.courses null.
        if (!taken) {
            EXPECT_EQ(image.courses, nullptr) << c.what;
            continue;
        }
        EXPECT_EQ(image.count, 3u) << c.what;
        EXPECT_EQ(image.key_count, c.keys) << c.what;
        // A keys block exists only when at least one key was taken.
        EXPECT_EQ(image.keys != nullptr, c.keys > 0) << c.what;
        const SearchCourse* got = search_block_courses(image.courses);
        for (size_t i = 0; i < image.count; i++) EXPECT_EQ(got[i].id[11], 0) << c.what;
        const CourseIdKey* k = image.keys ? search_block_keys(image.keys) : nullptr;
        // Taken keys come back strictly increasing, which for the unsorted case means sorted with
        // the repeat removed.
        for (size_t i = 1; i < image.key_count; i++) EXPECT_LT(k[i - 1], k[i]) << c.what;
        if (c.what == std::string("good")) {
            // last_read is the value cache_image wrote into the header.
            EXPECT_EQ(image.last_read, 1234);
            EXPECT_STREQ(got[0].id, "ABC-123-XYZ");
            EXPECT_EQ(got[0].style, 1);
            EXPECT_EQ(got[0].theme, 2);
            // Out-of-range bytes made plain.
            EXPECT_EQ(got[1].style, 255);
            EXPECT_EQ(got[1].theme, 255);
            EXPECT_EQ(got[1].has_condition, 1);
            EXPECT_EQ(got[1].removed, 1);
            EXPECT_EQ(got[1].generation, 0);
        }
        // Freed every round a file was taken, with or without keys.
        search_cache_image_free(&image);
    }
}

TEST(SearchPick, CreatedTimeTable) {
    struct {
        const char* text;
        int64_t seconds;
    } cases[] = {
        {"2021-03-04T05:06:07", 1614834367},
        {"1970-01-01T00:00:00", 0},
        {"2000-02-29T23:59:60", 951868800},
        {"2021-13-04T05:06:07", 0},
        {"2021-00-04T05:06:07", 0},
        {"2021-03-32T05:06:07", 0},
        {"2021-03-04T24:06:07", 0},
        {"2021-03-04T05:60:07", 0},
        {"2021-03-04T05:06", 0},
        {"-2147483648-03-04T05:06:07", 0},
        {"99999-03-04T05:06:07", 0},
        {"1969-12-31T23:59:59", 0},
        {"", 0},
    };
    // Times parse as UTC and second 60 rolls over, so "2000-02-29T23:59:60" gives 951868800,
    // midnight on 1 March; an out-of-range field, missing seconds, a year out of range, a time
    // before 1970 or empty text gives 0.
    for (const auto& c : cases) EXPECT_EQ(search_created_time(c.text), c.seconds) << c.text;
}

}  // namespace
