// Feedback snapshot books: re-use while current, copies after a writer, the
// per-draw limit of four, one snapshot per texture per draw.
#include <gtest/gtest.h>

#include <functional>

#include "nvn/vulkan/draw/vk_feedback.h"
#include "nvn/vulkan/exec/vk_exec.h"

namespace {

const HostTexture* tex(int i) { return (const HostTexture*)(uintptr_t)(0x1000 * (i + 1)); }

// A draw sampling the given targets; answers the copies it made.
int draw(std::initializer_list<int> sampled, bool depth_written = false) {
    vk_feedback_begin();
    int copies = 0;
    for (int i : sampled) {
        FeedbackStep s = vk_feedback_step(tex(i), depth_written, false);
        if (s.action != FEEDBACK_COPY) continue;
        // The caller's image work: an image and a view for the entry.
        if (!s.entry->img.image) {
            s.entry->img.image = (VkImage)(uintptr_t)(0x100 + i);
            s.entry->view = (VkImageView)(uintptr_t)(0x200 + i);
        }
        vk_feedback_copied(tex(i), s.entry);
        copies++;
    }
    return copies;
}

TEST(Feedback, ADepthTargetSampledTwiceIsCopiedOnce) {
    vk_feedback_clear();
    EXPECT_EQ(draw({0}), 1);
    EXPECT_EQ(draw({0}), 0);
    EXPECT_EQ(vk_feedback_view(tex(0)), (VkImageView)(uintptr_t)0x200);
    EXPECT_EQ(vk_feedback_copies(), 1u);
}

TEST(Feedback, AClearBetweenCopiesAgain) {
    vk_feedback_clear();
    EXPECT_EQ(draw({1}), 1);
    g_vk_exec.op_label = "clear-color";
    feedback_mark_stale(nullptr);
    EXPECT_STREQ(vk_feedback_stale_label(0), "clear-color");
    EXPECT_EQ(draw({1}), 1);
    EXPECT_EQ(vk_feedback_stale_label(0), nullptr);
    // A write to another texture leaves this snapshot current.
    g_vk_exec.op_label = "draw-colorwrite";
    feedback_mark_stale(tex(5));
    EXPECT_EQ(draw({1}), 0);
}

TEST(Feedback, ADepthWritingDrawReusesAStaleSnapshot) {
    vk_feedback_clear();
    EXPECT_EQ(draw({2}), 1);
    g_vk_exec.op_label = "draw-depthwrite";
    feedback_mark_stale(tex(2));
    EXPECT_EQ(draw({2}, true), 0);
    EXPECT_EQ(draw({2}, false), 1);
}

TEST(Feedback, FiveTexturesGiveFourSnapshots) {
    vk_feedback_clear();
    EXPECT_EQ(draw({0, 1, 2, 3, 4}), 4);
    EXPECT_EQ(vk_feedback_count(), 4);
    EXPECT_EQ(vk_feedback_view(tex(4)), VK_NULL_HANDLE);  // the fifth is sampled live
    // The same texture through two slots: one snapshot.
    EXPECT_EQ(draw({7, 7}), 1);
    EXPECT_EQ(vk_feedback_count(), 1);
}

TEST(Feedback, EntriesAndWatchedSlotsRotate) {
    vk_feedback_clear();
    for (int i = 0; i < 20; i++) EXPECT_EQ(draw({i}), 1);
    // Texture 19 keeps a current snapshot; texture 0 lost its entry and slot.
    EXPECT_EQ(draw({19}), 0);
    EXPECT_EQ(draw({0}), 1);
    vk_feedback_begin();
    EXPECT_EQ(vk_feedback_step(tex(3), false, true).action, FEEDBACK_COPY);  // no re-use switch
}

// Whether any snapshot is current follows every way a watched slot turns
// current or not: a copy (again while current, or into a rotated slot that
// was current), a writer's mark (of one texture or of all) and a release.
TEST(Feedback, AnyCurrentFollowsTheWatchedSlots) {
    // A copy of texture i, made even while its snapshot is current.
    auto copy = [](int i) {
        vk_feedback_begin();
        FeedbackStep s = vk_feedback_step(tex(i), false, true);
        ASSERT_EQ(s.action, FEEDBACK_COPY);
        vk_feedback_copied(tex(i), s.entry);
    };
    auto stale = [](int i) { feedback_mark_stale(i < 0 ? nullptr : tex(i)); };
    struct Case {
        const char* name;
        std::function<void()> steps;
        bool current;
    };
    const Case cases[] = {
        {"nothing copied", [] {}, false},
        {"one copy", [&] { copy(1); }, true},
        {"another texture written", [&] { copy(1); stale(2); }, true},
        {"the texture written", [&] { copy(1); stale(1); }, false},
        {"copied twice, written once", [&] { copy(1); copy(1); stale(1); }, false},
        {"every texture written", [&] { copy(1); copy(2); stale(-1); }, false},
        {"one of two written", [&] { copy(1); copy(2); stale(2); }, true},
        {"released", [&] { copy(1); vk_feedback_forget(tex(1)); }, false},
        {"released after written", [&] { copy(1); stale(1); vk_feedback_forget(tex(1)); copy(2); }, true},
        {"a current slot taken over, all written",
         [&] {
             for (int i = 0; i <= FEEDBACK_WATCHED; i++) copy(i);
             stale(-1);
         },
         false},
        {"a current slot taken over, each written",
         [&] {
             for (int i = 0; i <= FEEDBACK_WATCHED; i++) copy(i);
             for (int i = 1; i <= FEEDBACK_WATCHED; i++) stale(i);
         },
         false},
        {"a current slot taken over, one left",
         [&] {
             for (int i = 0; i <= FEEDBACK_WATCHED; i++) copy(i);
             for (int i = 2; i <= FEEDBACK_WATCHED; i++) stale(i);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vk_feedback_clear();
        c.steps();
        EXPECT_EQ(vk_feedback_any_current(), c.current);
    }
}

}  // namespace
