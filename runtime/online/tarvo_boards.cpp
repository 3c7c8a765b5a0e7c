// The leaderboards: the tool run, the boards file and the record the menu reads.
#include "online/tarvo_boards.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "config/data_root.h"
#include "diag/log.h"
#include "net/netcfg.h"
#include "online/tarvo_account.h"
#include "online/tarvo_config.h"
#include "online/tarvo_played.h"
#include "platform/plat.h"
#include "platform/plat_names.h"

// The index of a name is its slot in rank and value. tarvo_boards_read matches file lines against
// these names.
const char* const kTarvoBoardNames[kTarvoBoards] = {"weekly",   "alltime",  "clears",   "first",   "record",
                                                    "endless0", "endless1", "endless2", "endless3"};

namespace {

constexpr const char* kBoardsFile = "tarvo-boards.txt";
constexpr const char* kToolShipped = "tools/games/qarn/tarvo_leaderboards.py";
constexpr const char* kToolDev = "games/qarn/tarvo_leaderboards.py";
constexpr uint64_t kPollNs = 500000000ull;
constexpr size_t kLineMax = 95;
// The file is bounded to 64 KiB, and anything larger fails plat_read_file.
constexpr uint64_t kBoardsFileMax = 64 * 1024;  // a header and one line per board

void plain_sleep(uint64_t ns) {
    struct timespec ts = {(time_t)(ns / 1000000000ull), (long)(ns % 1000000000ull)};
    // When a signal interrupts the sleep, nanosleep leaves the remaining time in ts, and the loop
    // sleeps for the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}
constexpr TarvoBoardsClock kPlatformClock = {plat_now_ns, plain_sleep};

struct BoardsState {
    std::mutex lock;
    TarvoLeaderboards record;
    bool read_once;
    // The clock is atomic, so tarvo_boards_clock_set can swap it while a tool run reads it without
    // taking the lock.
    std::atomic<const TarvoBoardsClock*> clock{&kPlatformClock};
};
BoardsState g_boards;

// Reads one line of at most kLineMax characters; the rest of a longer line
// is skipped. False at the end of the file.
bool read_line(FILE* f, char* line, size_t size) {
    if (!fgets(line, (int)size, f)) return false;
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n') {
        line[n - 1] = 0;
    } else if (n == size - 1) {
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
    }
    return true;
}

// Decimal digits only, into [0, max]; false otherwise.
bool parse_decimal(const char* text, uint64_t max, uint64_t* out) {
    if (!*text) return false;
    uint64_t v = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        // The check after each digit keeps v within max, and the max values used here are at most
        // UINT32_MAX, so v * 10 cannot overflow. Example: "4294967296" with max UINT32_MAX fails
        // on its last digit.
        v = v * 10 + (uint64_t)(*p - '0');
        if (v > max) return false;
    }
    *out = v;
    return true;
}

bool parse_rank(const char* text, int32_t* rank) {
    uint64_t v;
    if (strcmp(text, "-") == 0)
        *rank = 0;
    else if (strcmp(text, "?") == 0)
        *rank = -1;
    else if (strcmp(text, "~") == 0)
        *rank = -2;
    else if (parse_decimal(text, INT32_MAX, &v) && v > 0)
        *rank = (int32_t)v;
    else
        return false;
    return true;
}

// Shows what was read; the boards stay busy until the thread's unmark.
void publish(const TarvoLeaderboards& read) {
    std::lock_guard<std::mutex> hold(g_boards.lock);
    memcpy(g_boards.record.rank, read.rank, sizeof read.rank);
    memcpy(g_boards.record.value, read.value, sizeof read.value);
    // Only rank, value and loaded are written, and the busy mark stays as the running thread set
    // it.
    g_boards.record.loaded = 1;
}

// An absolute path for a path relative to the data folder (the current folder).
bool absolute(const char* path, char* out, size_t size) {
    // A path that does not fit the output gives false.
    if (path[0] == '/') return (size_t)snprintf(out, size, "%s", path) < size;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return false;
    int n = snprintf(out, size, "%s/%s", cwd, path);
    return n > 0 && (size_t)n < size;
}

// Runs the tool until it ends or the limit passes; true when it ended with 0.
bool run_tool(const char* const* argv) {
    PlatProcess* p = plat_spawn(argv, nullptr, false);
    if (!p) return false;
    const TarvoBoardsClock* c = g_boards.clock.load();
    uint64_t start = c->now_ns();
    for (;;) {
        int code = plat_child_exit(p, false);
        // A negative answer means the child is still running, so the loop keeps polling.
        if (code >= 0) return code == 0;
        // The unsigned difference of two monotonic readings is the elapsed time.
        if (c->now_ns() - start >= kTarvoBoardsLimitNs) {
            plat_kill_child(p);
            rt_log("[tarvo] leaderboards: the tool ran past %llu s and was stopped\n",
                   (unsigned long long)(kTarvoBoardsLimitNs / 1000000000ull));
            return false;
        }
        c->sleep_ns(kPollNs);
        TarvoLeaderboards read = {};
        // The time is checked again after the read, so nothing read past the limit is published.
        if (tarvo_boards_read(&read) >= 0 && c->now_ns() - start < kTarvoBoardsLimitNs) publish(read);
    }
}

// Fills argv (kept in args) for the tool; false when Python, the tool or a path is missing.
struct ToolArgs {
    char tool[4096], config[4096], out[4096];
    char first[16], records[16];
    // There are 7 fixed arguments, up to 6 profile arguments and the terminating null, so 14 slots
    // are needed. The strings live in the struct as long as argv is used.
    const char* argv[14];
};
bool tool_args(ToolArgs* a) {
    if (access(PLAT_PYTHON, X_OK) != 0) return false;
    char found[4096];
    if (!resource_find(kToolShipped, kToolDev, found, sizeof found) || !realpath(found, a->tool)) return false;
    // The configuration must already exist to resolve, while the output path is only made absolute
    // because the tool may not have written it yet.
    if (!realpath(tarvo_config_path(), a->config) || !absolute(kBoardsFile, a->out, sizeof a->out)) return false;
    int n = 0;
    for (const char* s :
         {PLAT_PYTHON, "-I", (const char*)a->tool, "--config", (const char*)a->config, "--out", (const char*)a->out})
        a->argv[n++] = s;
    TarvoPlayedStats stats;
    tarvo_played_copy(&stats);
    if (stats.have_profile) {
        snprintf(a->first, sizeof a->first, "%u", stats.first_clears);
        snprintf(a->records, sizeof a->records, "%u", stats.world_records);
        a->argv[n++] = "--first-clears";
        a->argv[n++] = a->first;
        a->argv[n++] = "--world-records";
        a->argv[n++] = a->records;
    }
    a->argv[n] = nullptr;
    return true;
}

void* boards_thread_main(void*) {
    tarvo_boards_thread();
    return nullptr;
}

}  // namespace

int64_t tarvo_boards_read(TarvoLeaderboards* out) {
    // Read whole first (a regular file of bounded size, never a FIFO), then
    // taken line by line from memory.
    char* text = nullptr;
    size_t size = 0;
    if (!plat_read_file(AT_FDCWD, kBoardsFile, 0, kBoardsFileMax, &text, &size)) return -1;
    // An empty file gets no stream and counts as no file (-1).
    FILE* f = size ? fmemopen(text, size, "r") : nullptr;
    if (!f) {
        free(text);
        return -1;
    }
    char line[kLineMax + 1];
    unsigned long long hash = 0;
    long long written = 0;
    char extra;
    // %c catches anything after the two fields. A third token makes sscanf return 3, and the
    // header is refused.
    bool head = read_line(f, line, sizeof line) && sscanf(line, "%llx %lld %c", &hash, &written, &extra) == 2;
    TarvoConfig now;
    tarvo_config_copy(&now);
    if (!head || hash != tarvo_account_hash(now.domain, now.token)) {
        fclose(f);
        free(text);
        return -1;
    }
    // Boards missing from the file read as 0 (no entry).
    memset(out->rank, 0, sizeof out->rank);
    memset(out->value, 0, sizeof out->value);
    while (read_line(f, line, sizeof line)) {
        char name[16], rank[16], value[16];
        int fields = sscanf(line, "%15s %15s %15s", name, rank, value);
        if (fields < 2) continue;
        int board = -1;
        for (int i = 0; i < kTarvoBoards; i++)
            if (strcmp(name, kTarvoBoardNames[i]) == 0) board = i;
        int32_t r;
        uint64_t v = 0;
        // A refused line leaves its board as it was: 0, or what an earlier line gave.
        if (board < 0 || !parse_rank(rank, &r) || (fields == 3 && !parse_decimal(value, UINT32_MAX, &v))) continue;
        out->rank[board] = r;
        out->value[board] = (uint32_t)v;
    }
    fclose(f);
    free(text);
    long long age = (long long)time(nullptr) - written;
    // A time in the future gives age 0, not a negative value.
    return age > 0 ? age : 0;
}

void tarvo_boards_get(TarvoLeaderboards* out) {
    bool first;
    {
        std::lock_guard<std::mutex> hold(g_boards.lock);
        first = !g_boards.read_once;
        // The flag is set under the lock, so only one caller does the first read. Callers in the
        // meantime get the record as it stands.
        g_boards.read_once = true;
    }
    if (first) {
        // The configuration was read by the boot's switch-on; without a domain there is no file to trust.
        TarvoConfig now;
        tarvo_config_copy(&now);
        TarvoLeaderboards read = {};
        if (now.domain[0] && tarvo_boards_read(&read) >= 0) {
            std::lock_guard<std::mutex> hold(g_boards.lock);
            memcpy(g_boards.record.rank, read.rank, sizeof read.rank);
            memcpy(g_boards.record.value, read.value, sizeof read.value);
            g_boards.record.loaded = 1;
        }
    }
    std::lock_guard<std::mutex> hold(g_boards.lock);
    *out = g_boards.record;
}

bool tarvo_boards_mark() {
    std::lock_guard<std::mutex> hold(g_boards.lock);
    // The busy mark is what keeps a second tool run from starting.
    if (g_boards.record.busy) return false;
    g_boards.record.busy = 1;
    return true;
}

void tarvo_boards_unmark() {
    std::lock_guard<std::mutex> hold(g_boards.lock);
    g_boards.record.busy = 0;
}

bool tarvo_boards_tool_found() {
    char found[4096];
    return access(PLAT_PYTHON, X_OK) == 0 && resource_find(kToolShipped, kToolDev, found, sizeof found);
}

void tarvo_boards_refresh() {
    TarvoConfig now;
    tarvo_config_copy(&now);
    // The mark is taken last, so a refresh refused by the earlier checks leaves no mark to clear.
    if (!now.domain[0] || !net_online_available() || !tarvo_boards_mark()) return;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    // When the thread does not start, no thread will unmark, so the mark is cleared here.
    if (pthread_create(&t, &attr, boards_thread_main, nullptr) != 0) tarvo_boards_unmark();
    pthread_attr_destroy(&attr);
}

void tarvo_boards_thread() {
    ToolArgs args;
    bool read = false;
    // The final read happens only after the tool exited with 0. A failed start, timeout or error
    // logs "no answer", keeping whatever was published while the tool ran.
    if (tool_args(&args) && run_tool(args.argv)) {
        TarvoLeaderboards last = {};
        read = tarvo_boards_read(&last) >= 0;
        if (read) publish(last);
    }
    // The line comes before the boards go idle (the unmark below): whoever
    // waits for idle finds it logged.
    rt_log("[tarvo] leaderboards: %s\n", read ? "read" : "no answer");
    tarvo_boards_unmark();
}

// A null argument restores the platform clock.
void tarvo_boards_clock_set(const TarvoBoardsClock* clock) { g_boards.clock.store(clock ? clock : &kPlatformClock); }
