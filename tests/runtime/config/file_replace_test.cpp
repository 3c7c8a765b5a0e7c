// Files replaced whole through their temporary by several writers at once.
#include "config/file_replace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/plat.h"
#include "support/test_child.h"
#include "support/test_files.h"

namespace {

// One save's bytes: a head line naming the writer, the save and the length
// of the body, the body (the writer's letter), and an end line. Some pages
// long: a half-written or cut file shows.
std::string save_bytes(int writer, int save) {
    size_t body = 6000 + (size_t)(save * 997 % 5000);
    return "writer " + std::to_string(writer) + " save " + std::to_string(save) + " body " + std::to_string(body) +
           "\n" + std::string(body, (char)('a' + writer)) + "\nend\n";
}

// Whether text is one whole save of any writer.
bool whole(const std::string& text) {
    int writer = -1, save = -1;
    if (sscanf(text.c_str(), "writer %d save %d", &writer, &save) != 2 || writer < 0 || writer > 25) return false;
    return text == save_bytes(writer, save);
}

// The pause a loaded machine puts between a writer's open of the temporary
// and its look at it, one open in three: until the file it opened has no
// name left (its holder renamed it over the file, and a later save replaced
// that), at most 50 ms. A writer that holds its turn during the pause finds
// its temporary as it opened it, after the 50 ms.
int g_opens = 0;
void pause_until_renamed_away(int fd) {
    if (g_opens++ % 3 != 0) return;
    struct timespec ms = {0, 1000000};
    struct stat st;
    for (int i = 0; i < 50 && fstat(fd, &st) == 0 && st.st_nlink > 0; i++) nanosleep(&ms, nullptr);
}

bool made(void* ctx, char** bytes, size_t* length) {
    const std::string& text = *(const std::string*)ctx;
    *bytes = (char*)malloc(text.size());
    if (!*bytes) return false;
    memcpy(*bytes, text.data(), text.size());
    *length = text.size();
    return true;
}

}  // namespace

// Four processes replace one file at once, two through file_replace and two
// through file_replace_made, each paused between its open of the temporary
// and its look at it: every save succeeds, nothing in the way is reported
// (no writer takes another's temporary for something in its way), and every
// read, by the writers and by this process meanwhile, finds one whole save.
TEST(FileReplace, FourWritersPausedBetweenOpenAndLookLoseNoSave) {
    TempDir dir;
    const std::string file = dir / "shared.txt";
    write_file(file, save_bytes(25, 0));
    constexpr int kWriters = 4, kSaves = 16;
    pid_t kids[kWriters];
    for (int w = 0; w < kWriters; w++) {
        kids[w] = fork();
        ASSERT_GE(kids[w], 0);
        if (kids[w] == 0) {
            alarm(120);  // a writer that never ends ends the test
            if (!freopen((dir / ("writer" + std::to_string(w) + ".log")).c_str(), "w", stderr)) _exit(3);
            plat_own_open_pause(pause_until_renamed_away);
            int failed = 0, torn = 0;
            for (int s = 1; s <= kSaves; s++) {
                std::string text = save_bytes(w, s);
                bool ok = w % 2 == 0 ? file_replace(file.c_str(), text.data(), text.size(), 0644)
                                     : file_replace_made(file.c_str(), 0644, 10000, made, &text);
                if (!ok) {
                    fprintf(stderr, "save %d failed: %s\n", s, strerror(errno));
                    failed++;
                }
                if (!whole(read_file(file))) torn++;
            }
            fprintf(stderr, "writer %d: %d saves failed, %d reads torn or missing\n", w, failed, torn);
            _exit(failed == 0 && torn == 0 ? 0 : 1);
        }
    }
    int reads = 0, bad = 0, running = kWriters;
    struct timespec ms = {0, 1000000};
    while (running > 0) {
        std::string text;
        if (!read_file(file, &text) || !whole(text)) bad++;
        reads++;
        for (int w = 0; w < kWriters; w++) {
            int status = -1;
            if (kids[w] < 0 || waitpid(kids[w], &status, WNOHANG) != kids[w]) continue;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "status " << status << ": " << read_file(dir / ("writer" + std::to_string(w) + ".log"));
            kids[w] = -1;
            running--;
        }
        nanosleep(&ms, nullptr);
    }
    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
    for (int w = 0; w < kWriters; w++) {
        std::string log = read_file(dir / ("writer" + std::to_string(w) + ".log"));
        EXPECT_EQ(log.find("[files]"), std::string::npos) << log;
    }
    std::string last = read_file(file);
    EXPECT_TRUE(whole(last)) << last.substr(0, 40);
    EXPECT_NE(last.find(" save " + std::to_string(kSaves) + " "), std::string::npos) << last.substr(0, 40);
    EXPECT_FALSE(exists(file + ".tmp"));
}

// A writer's turn is the folder's lock, held from before it looks at what
// stands at the temporary's name until the rename: while another holds it, a
// save neither opens the temporary nor lands, and fails when it may not wait;
// once let go, the save lands.
int g_open_calls = 0;
void count_open(int) { g_open_calls++; }

TEST(FileReplace, ASaveWaitsForTheFoldersLockBeforeItOpensItsTemporary) {
    TempDir dir;
    const std::string file = dir / "shared.txt";
    write_file(file, "before");
    int folder = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(flock(folder, LOCK_EX), 0);  // another open file: as another writer's turn
    ForkedChild held = run_forked([&] {
        alarm(60);
        plat_own_open_pause(count_open);
        std::string text = "mine";
        CHILD_CHECK(!file_replace_made(file.c_str(), 0644, 20, made, &text));
        CHILD_CHECK(errno == EWOULDBLOCK);
        CHILD_CHECK(g_open_calls == 0);
        return 0;
    });
    EXPECT_EQ(held.code, 0) << held.out;
    EXPECT_EQ(read_file(file), "before");
    EXPECT_FALSE(exists(file + ".tmp"));
    close(folder);
    ForkedChild later = run_forked([&] { return file_replace(file.c_str(), "mine", 4, 0644) ? 0 : 1; });
    EXPECT_EQ(later.code, 0) << later.out;
    EXPECT_EQ(read_file(file), "mine");
}
