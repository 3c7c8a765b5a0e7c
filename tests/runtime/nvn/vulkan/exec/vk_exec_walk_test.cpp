// The list walk: nesting through recorder-made call records (the depth-8
// limit), links, one record budget across nesting, and hand-made lists with
// call counts past their payload, handles that are not lists and records
// whose size ends the list.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "nvn/vulkan/exec/vk_exec_walk.h"
#include "runtime/nvn/nvn_commands_fixture.h"

namespace {

std::vector<uint32_t> g_seen;  // kinds the table was handed, in order
void seen(const HostCommandRecord* r) { g_seen.push_back(r->opcode); }

struct SeenTable {
    VkRecordFn fn[VK_WALK_TABLE];
    SeenTable() {
        for (VkRecordFn& f : fn) f = seen;
    }
};
const SeenTable kSeen;

std::vector<uint32_t> walk(uint64_t handle, uint64_t budget = VK_WALK_BUDGET,
                           const uint8_t* (*find)(uint64_t, uint64_t*) = nvn_list_find, uint64_t* counts = nullptr) {
    g_seen.clear();
    VkWalk w = {find, kSeen.fn, budget, counts};
    vk_walk(&w, handle, 0);
    return g_seen;
}

// A list that calls the given handles.
uint64_t call_list(NvnHarness& h, GuestCb& cb, std::vector<uint64_t> handles) {
    uint64_t array = h.alloc(8 * handles.size() + 8);
    memcpy(h.at<uint8_t>(array), handles.data(), 8 * handles.size());
    cb.begin();
    cb.call("nvnCommandBufferCallCommands", {handles.size(), array});
    return cb.end();
}

TEST(VkExecWalk, NestedListsRunInOrderUpToDepthEight) {
    NvnHarness h;
    std::vector<GuestCb*> cbs;
    for (int i = 0; i < 10; i++) cbs.push_back(new GuestCb(h));
    cbs[0]->begin();
    cbs[0]->call("nvnCommandBufferDrawArrays", {4, 0, 3});
    std::vector<uint64_t> lists = {cbs[0]->end()};
    for (int i = 1; i < 10; i++) lists.push_back(call_list(h, *cbs[i], {lists[i - 1]}));
    // Walked from list k, the draw sits k levels deep.
    for (int k = 0; k < 10; k++) {
        std::vector<uint32_t> kinds = walk(lists[k]);
        size_t draws = std::count(kinds.begin(), kinds.end(), (uint32_t)NVN_OP_DRAW_ARRAYS);
        EXPECT_EQ(draws, k <= 8 ? 1u : 0u) << "depth " << k;
    }
    // Two calls of one list, between records of the caller; kinds counted.
    GuestCb outer(h);
    uint64_t array = h.alloc(16);
    uint64_t twice[2] = {lists[0], lists[0]};
    memcpy(h.at<uint8_t>(array), twice, 16);
    outer.begin();
    outer.call("nvnCommandBufferSetLineWidth", {}, {1.0f});
    outer.call("nvnCommandBufferCallCommands", {2, array});
    outer.call("nvnCommandBufferClearBuffer", {0x7241000000, 4, 0});
    uint64_t counts[NVN_OP_LAST + 1] = {};
    EXPECT_EQ(walk(outer.end(), VK_WALK_BUDGET, nvn_list_find, counts),
              (std::vector<uint32_t>{NVN_OP_BARRIER, NVN_OP_LINE_WIDTH, NVN_OP_BARRIER, NVN_OP_DRAW_ARRAYS,
                                     NVN_OP_BARRIER, NVN_OP_DRAW_ARRAYS, NVN_OP_CLEAR_BUFFER}));
    EXPECT_EQ(counts[NVN_OP_BARRIER], 3u);
    EXPECT_EQ(counts[NVN_OP_CALL], 1u);
    EXPECT_EQ(counts[NVN_OP_END], 3u);
    for (GuestCb* cb : cbs) delete cb;
}

// ---- hand-made lists ----

std::map<uint64_t, std::vector<uint64_t>> g_lists;  // handle -> list words
const uint8_t* find_made(uint64_t handle, uint64_t* size) {
    auto it = g_lists.find(handle);
    *size = it == g_lists.end() ? 0 : it->second.size() * 8;
    return it == g_lists.end() ? nullptr : (const uint8_t*)it->second.data();
}

constexpr int64_t kFit = -1;  // a record's size: 80 + its payload
struct Rec {
    uint32_t op;
    int64_t size = kFit;
    std::vector<uint64_t> x = {};
    std::vector<uint64_t> payload = {};
};
void make(uint64_t handle, std::vector<Rec> recs) {
    std::vector<uint64_t>& words = g_lists[handle];
    words.clear();
    for (const Rec& r : recs) {
        size_t at = words.size();
        words.resize(at + 10 + r.payload.size());
        HostCommandRecord* h = (HostCommandRecord*)&words[at];
        h->opcode = r.op;
        h->size = r.size != kFit ? (uint32_t)r.size : (uint32_t)(80 + 8 * r.payload.size());
        for (size_t i = 0; i < r.x.size(); i++) h->x[i] = r.x[i];
        std::copy(r.payload.begin(), r.payload.end(), words.begin() + (long)at + 10);
    }
}

// The list of handle 1 copied so that its last byte lies right before a
// page that cannot be read: a read past the list stops the test.
struct Guarded {
    uint8_t* pages;  // one readable page, then one that is not
    long page;
    const uint8_t* list;
    uint64_t size;
};
Guarded g_guarded;
const uint8_t* find_guarded(uint64_t handle, uint64_t* size) {
    if (handle != 1) return find_made(handle, size);
    *size = g_guarded.size;
    return g_guarded.list;
}
void guard_list_1() {
    Guarded& g = g_guarded;
    if (!g.pages) {
        g.page = sysconf(_SC_PAGESIZE);
        void* p = mmap(nullptr, 2 * g.page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        g.pages = (uint8_t*)p;
        ASSERT_EQ(mprotect(g.pages + g.page, g.page, PROT_NONE), 0);
    }
    const std::vector<uint64_t>& words = g_lists[1];
    g.size = words.size() * 8;
    ASSERT_LE(g.size, (uint64_t)g.page);
    uint8_t* list = g.pages + g.page - g.size;
    if (g.size) memcpy(list, words.data(), g.size);
    g.list = list;
}

TEST(VkExecWalk, HandMadeListsStayInsideTheirBytes) {
    const uint32_t S = NVN_OP_SCISSORS;
    struct Case {
        const char* what;
        std::vector<Rec> list;
        std::vector<uint32_t> want;
    } cases[] = {
        {"a call count past the payload runs what the payload holds",
         {{NVN_OP_CALL, kFit, {1000}, {2, 2}}, {NVN_OP_END, kFit, {}, {}}}, {S, S}},
        {"handles that are not lists are skipped", {{NVN_OP_CALL, kFit, {3}, {0, 0x1234, 2}}, {NVN_OP_END}}, {S}},
        {"a size below 80 ends the list", {{S}, {S, 72}, {S}}, {S}},
        {"a size of 0 ends the list", {{S}, {S, 0}, {S}}, {S}},
        {"a size of 8 ends the list", {{S}, {S, 8}, {S}}, {S}},
        {"an unaligned size ends the list", {{S}, {S, 84}, {S}}, {S}},
        // Records after the bad one, so that its end still leaves room for a header.
        {"an unaligned size ends the list before records that fit", {{S}, {S, 84}, {S}, {S}, {S}}, {S}},
        {"a size below 80 ends the list before records that fit", {{S}, {S, 72}, {S}, {S}, {S}}, {S}},
        {"a table kind as the list's last record runs", {{S}, {S}, {NVN_OP_VIEWPORTS, kFit, {}, {1}}}, {S, S, NVN_OP_VIEWPORTS}},
        {"a kind above 61 as the list's last record runs", {{S}, {77}}, {S, 77}},
        {"a size past the list's end ends it", {{S}, {S, 800}}, {S}},
        {"a size 8 bytes past the list's end ends it", {{S}, {S, 88}}, {S}},
        {"the largest aligned size ends the list", {{S}, {S, 0xFFFFFFF8}}, {S}},
        {"a record ending on the list's last byte runs", {{S}, {S, 96, {}, {7, 7}}}, {S, S}},
        // The 72 bytes left start like a record of 80.
        {"fewer bytes than a header after a record end the list", {{S, 80, {}, {S | 80ull << 32, 0, 0, 0, 0, 0, 0, 0, 0}}}, {S}},
        {"no end record: the bytes end it", {{S}, {S}}, {S, S}},
        {"a link continues in the other list", {{S}, {NVN_OP_CONTINUE, kFit, {2}}, {NVN_OP_VIEWPORTS}}, {S, S}},
        {"a link to no list ends the walk", {{S}, {NVN_OP_CONTINUE, kFit, {0x4321}}, {S}}, {S}},
        {"kinds above 61 go to the last entry", {{77}, {NVN_OP_END}}, {77}},
    };
    make(2, {{S}, {NVN_OP_END}});
    for (const Case& c : cases) {
        make(1, c.list);
        EXPECT_EQ(walk(1, VK_WALK_BUDGET, find_made), c.want) << c.what;
        guard_list_1();
        EXPECT_EQ(walk(1, VK_WALK_BUDGET, find_guarded), c.want) << c.what << ", before an unreadable page";
    }
    // Kinds up to 61 are counted; those above are handed on and never counted.
    uint64_t counts[NVN_OP_LAST + 2] = {};  // the last entry guards the end of the counted kinds
    make(1, {{77}, {S}, {NVN_OP_BIND_PROGRAM}, {NVN_OP_LAST}, {NVN_OP_LAST + 1}, {NVN_OP_END}});
    EXPECT_EQ(walk(1, VK_WALK_BUDGET, find_made, counts),
              (std::vector<uint32_t>{77, S, NVN_OP_BIND_PROGRAM, NVN_OP_LAST, NVN_OP_LAST + 1}));
    EXPECT_EQ(counts[S], 1u);
    EXPECT_EQ(counts[NVN_OP_BIND_PROGRAM], 1u);
    EXPECT_EQ(counts[NVN_OP_LAST], 1u);
    EXPECT_EQ(counts[NVN_OP_END], 1u);
    EXPECT_EQ(counts[NVN_OP_LAST + 1], 0u);
    // A list that does not start on 8 bytes runs nothing, walked or linked to.
    g_lists[6].assign(40, S | 80ull << 32);
    const auto off_by_4 = [](uint64_t handle, uint64_t* size) {
        const uint8_t* p = find_made(handle == 7 ? 6 : handle, size);
        if (handle != 7) return p;
        *size -= 8;
        return p + 4;
    };
    EXPECT_EQ(walk(7, VK_WALK_BUDGET, off_by_4), std::vector<uint32_t>{});
    make(1, {{S}, {NVN_OP_CONTINUE, kFit, {7}}, {S}});
    EXPECT_EQ(walk(1, VK_WALK_BUDGET, off_by_4), std::vector<uint32_t>{S});
    // Lists shorter than a header: nothing runs, whether walked or linked to.
    const struct {
        const char* what;
        uint64_t words;
    } short_lists[] = {{"an empty list", 0}, {"8 bytes", 1}, {"72 bytes", 9}};
    for (const auto& c : short_lists) {
        g_lists[5].assign(c.words, S | 80ull << 32);
        EXPECT_EQ(walk(5, VK_WALK_BUDGET, find_made), std::vector<uint32_t>{}) << c.what;
        make(1, {{S}, {NVN_OP_CONTINUE, kFit, {5}}, {S}});
        EXPECT_EQ(walk(1, VK_WALK_BUDGET, find_made), std::vector<uint32_t>{S}) << c.what;
    }
}

// One budget for the whole walk: nested records and links count against it.
TEST(VkExecWalk, OneBudgetAcrossNesting) {
    make(2, {{NVN_OP_SCISSORS}, {NVN_OP_SCISSORS}, {NVN_OP_SCISSORS}, {NVN_OP_END}});  // 4 records
    make(1, {{NVN_OP_CALL, kFit, {3}, {2, 2, 2}}, {NVN_OP_VIEWPORTS}, {NVN_OP_END}});
    struct Case {
        uint64_t budget;
        size_t handed;
    } cases[] = {{1, 0}, {2, 1}, {3, 2}, {5, 3}, {6, 4}, {10, 7}, {13, 9}, {14, 10}, {1000, 10}};
    for (const Case& c : cases) EXPECT_EQ(walk(1, c.budget, find_made).size(), c.handed) << c.budget;
    // Records larger than a header: the budget counts records, not bytes.
    make(5, {{NVN_OP_SCISSORS, kFit, {}, {1, 2, 3}}, {NVN_OP_SCISSORS}, {NVN_OP_SCISSORS, kFit, {}, {4}},
             {NVN_OP_SCISSORS}, {NVN_OP_SCISSORS}, {NVN_OP_END}});
    for (uint64_t budget = 1; budget <= 7; budget++)
        EXPECT_EQ(walk(5, budget, find_made).size(), std::min<uint64_t>(budget, 5)) << budget;
    // A list that links to itself stops at the budget.
    make(3, {{NVN_OP_SCISSORS}, {NVN_OP_CONTINUE, kFit, {3}}});
    EXPECT_EQ(walk(3, 1001, find_made).size(), 501u);
    // Calls of itself nest 8 deep at most, however many handles each holds.
    make(4, {{NVN_OP_SCISSORS}, {NVN_OP_CALL, kFit, {2}, {4, 4}}});
    EXPECT_EQ(walk(4, VK_WALK_BUDGET, find_made).size(), 511u);  // 2^9 - 1 lists
}

}  // namespace
