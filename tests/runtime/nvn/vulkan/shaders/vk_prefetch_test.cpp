// Shader prefetch at submit on lavapipe: the walk over a submit's lists
// finds the programs and pipelines its draws need before the executor runs
// them, in mode 0 only.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nvn/host_program.h"
#include "nvn/host_texture.h"
#include "nvn/nvn_command_list.h"
#include "nvn/shader_jobs.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "nvn/vulkan/shaders/vk_pipelines.h"
#include "nvn/vulkan/shaders/vk_programs.h"
#include "nvn/vulkan/textures/vk_format_map.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/vk_calls.h"
#include "runtime/nvn/vulkan/shaders/program_fixture.h"
#include "support/gpu_device.h"
#include "support/guest_memory.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "support/xvfb.h"

namespace {

// Base of the guest range holding this file's fixture code, one program per 0x1000 bytes. For
// example, index 2 lands at 0x7100202000.
constexpr uint64_t kCode = 0x7100200000ull;

// Copies the program into guest memory at its slot and returns the guest address. The program must
// fit in 0x1000 bytes, or it runs into the next slot.
uint64_t place(int index, const std::string& bytes) {
    uint64_t at = kCode + 0x1000ull * (uint64_t)index;
    memcpy(guest(at), bytes.data(), bytes.size());
    return at;
}

// Records appended to a command buffer of the test's own, sealed into a list.
struct List {
    // Zeroed before nvn_cmd_begin, which starts the recording in it.
    HostCommandBuffer cb = {};
    List() { nvn_cmd_begin(&cb); }
    // Appends a record with room for size bytes of payload. The payload is copied right after the
    // record header (r + 1), and callers fill the record's x[] arguments through the returned
    // pointer.
    HostCommandRecord* add(uint32_t op, const void* payload = nullptr, uint64_t size = 0) {
        HostCommandRecord* r = nvn_cmd_append(&cb, op, size);
        if (size) memcpy(r + 1, payload, size);
        return r;
    }
    // Ends the recording; the returned handle is what submit and vk_execute take.
    uint64_t seal() { return nvn_cmd_seal(&cb); }
};

// The program and target are referred to by address from the records, so a Scene must outlive
// every list built from it.
struct Scene {
    HostProgram program = {};
    HostTexture target = {};
    // Program, one RGBA8 target, attribute 0 (RGBA32F, stream 0), stride 16,
    // then a draw of the mode (4: triangles).
    void state(List& l, uint64_t mode_cull = 0) {
        // The bind record carries the HostProgram's address in x[0].
        HostCommandRecord* r = l.add(NVN_OP_BIND_PROGRAM);
        r->x[0] = (uint64_t)(uintptr_t)&program;
        NvnRenderTargetBlock b = {};
        b.color[0] = &target;
        // The target block travels as payload. x[0] is 1 here, as on the attribute and stream
        // records below, matching the one target, one attribute and one stream the comment above
        // names.
        r = l.add(NVN_OP_RENDER_TARGETS, &b, sizeof b);
        r->x[0] = 1;
        uint32_t attrib = 46;
        r = l.add(NVN_OP_VERTEX_ATTRIB_STATES, &attrib, 4);
        r->x[0] = 1;
        // Stride 16 and 0 in the second word, the same {stride, divisor} shape the programs test
        // uses for its streams.
        uint32_t stream[2] = {16, 0};
        r = l.add(NVN_OP_VERTEX_STREAM_STATES, stream, 8);
        r->x[0] = 1;
        // Cull goes in the low bits, front face at bit 8 and fill mode at bit 16. For example,
        // mode_cull 3 gives 3 | 0x100 | 0x20000 = 0x20103.
        uint32_t polygon = (uint32_t)mode_cull | 1u << 8 | 2u << 16;  // cull, front face, fill
        l.add(NVN_OP_POLYGON_STATE, &polygon, 4);
    }
    // The draw's mode sits in x[0]. The prefetch decides from it and the cull bits whether a draw
    // can produce anything.
    void draw(List& l, uint64_t mode = 4) {
        HostCommandRecord* r = l.add(NVN_OP_DRAW_ARRAYS);
        r->x[0] = mode;
        r->x[2] = 3;
    }
};

class Prefetch : public testing::Test {
protected:
    // Each test works in its own folder with guest memory reserved before any program is placed.
    // QUINTREL_PREFETCH_VERIFY turns on the comparison that submit() asks for through
    // vk_prefetch_verify.
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_NE(getcwd(old, sizeof old), nullptr);
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        reserve_guest();
        setenv("QUINTREL_PREFETCH_VERIFY", "1", 1);
        ASSERT_NO_FATAL_FAILURE(gpu_device_up());
        // Clears the executor's shadow state so that a previous test's bindings do not reach this
        // one.
        vk_state_reset();
        using namespace program_fixture;
        // Slots 0 to 2 hold the good vertex program, the fragment program and the vertex program
        // the translator refuses. The two scenes differ only in their vertex stage.
        uint64_t vs = place(0, vertex(3)), fs = place(1, fragment(1)), bad = place(2, vertex_broken());
        for (Scene* s : {&good, &broken}) {
            // Each stage entry is {address, 0, 0x1000, 0}; the length 0x1000 matches the spacing
            // place() uses.
            s->program.stages[NVN_STAGE_VERTEX] = {s == &good ? vs : bad, 0, 0x1000, 0};
            s->program.stages[NVN_STAGE_FRAGMENT] = {fs, 0, 0x1000, 0};
            // Mask 3 marks the two stages set just above; format 37 is the RGBA8 the Scene comment
            // names.
            s->program.stage_mask = 3;
            s->target.format = 37;  // RGBA8
            s->target.samples = 1;
        }
    }
    // Forgets the program records first and then the shadow state, so the next test starts with
    // neither.
    void TearDown() override {
        vk_programs_reset();
        vk_state_reset();
        ASSERT_EQ(chdir(old), 0);
    }
    // What nvnQueueSubmitCommands does with the handles.
    std::string submit(const std::vector<uint64_t>& handles) {
        // Follows the order of a real submit: the prefetch walks every handle first, the executor
        // then runs each handle in turn, and the verify compares what the two saw. All of stderr
        // is captured, so tests can look for the verify's lines.
        return stderr_of([&] {
            vk_prefetch(handles.data(), (int32_t)handles.size());
            for (uint64_t h : handles) vk_execute(h);
            vk_prefetch_verify();
        });
    }
    // The draw's own lookup, after the executor: the program and pipeline of
    // the executed state.
    VkPipelineRecord* draw_lookup(bool* unforeseen) {
        // These options must be the ones the prefetch uses. Records are kept per option set, so
        // any other choice here would miss the prefetched program and show up as unforeseen.
        ShaderTranslateOptions v = {}, f = {};
        v.depth_half_range = v.flip_y = f.flip_y = 1;
        v.glsl = f.glsl = 1;
        VkProgram* p = vk_program_get(g_vk_state.program, &v, &f);
        // A program that is missing or not yet ready gives no pipeline, so callers drain the
        // pending jobs before looking.
        if (!p || vk_program_state(p) != VK_SHADER_READY) return nullptr;
        PassLayout pass = vk_pass_layout(&g_vk_state);
        // The key is built from the state the executor left behind, with topology 2; the test
        // below expects this to match the key the prefetch derived from the draw's mode 4.
        PipelineKey key = vk_pipeline_key(&g_vk_state, &pass, p, 2);
        return vk_pipeline_obtain(&key, unforeseen);
    }
    TempDir dir;
    char old[4096];
    Scene good, broken;
};

// One submit of one draw raises every prefetch counter by exactly one and prints no verify line.
TEST_F(Prefetch, AfterASubmitTheDrawFindsItsPipelineReady) {
    List l;
    good.state(l);
    good.draw(l);
    uint64_t handle = l.seal();
    ShaderPrefetchStats before = g_shader_prefetch_stats;
    std::string log = submit({handle});
    EXPECT_EQ(log.find("prefetch verify"), std::string::npos) << log;  // silent
    EXPECT_EQ(g_shader_prefetch_stats.submits_scanned, before.submits_scanned + 1);
    EXPECT_EQ(g_shader_prefetch_stats.draws_scanned, before.draws_scanned + 1);
    EXPECT_EQ(g_shader_prefetch_stats.programs_ahead, before.programs_ahead + 1);
    EXPECT_EQ(g_shader_prefetch_stats.pipelines_ahead, before.pipelines_ahead + 1);
    // Once the queued jobs are done, the draw's own lookup finds a ready pipeline it did not have
    // to foresee.
    shader_pending_drain();
    bool unforeseen = true;
    VkPipelineRecord* r = draw_lookup(&unforeseen);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(unforeseen);
    EXPECT_EQ(g_shader_prefetch_stats.unforeseen, before.unforeseen);
    EXPECT_EQ(r->state.load(), VK_SHADER_READY);
    EXPECT_NE(r->pipeline, VK_NULL_HANDLE);
    // The same submit again creates nothing new.
    submit({handle});
    // Running the same submit a second time queues no program and no pipeline, since both records
    // already exist.
    EXPECT_EQ(g_shader_prefetch_stats.programs_ahead, before.programs_ahead + 1);
    EXPECT_EQ(g_shader_prefetch_stats.pipelines_ahead, before.pipelines_ahead + 1);
}

// The submit's own list starts with handle 0, and the call's list starts with 0x10 before the real
// nested list. The nested draw is still scanned and its pipeline queued exactly once, so neither
// value stops the handles after it.
TEST_F(Prefetch, AHandleOf0x10InACallEndsOnlyThatWalk) {
    List inner;
    good.state(inner);
    good.draw(inner);
    uint64_t nested = inner.seal();
    List outer;
    uint64_t handles[2] = {0x10, nested};
    HostCommandRecord* r = outer.add(NVN_OP_CALL, handles, sizeof handles);
    // x[0] holds the number of handles carried as the call's payload, here two.
    r->x[0] = 2;
    uint64_t top = outer.seal();
    ShaderPrefetchStats before = g_shader_prefetch_stats;
    std::string log = submit({0, top});
    EXPECT_EQ(log.find("prefetch verify"), std::string::npos) << log;
    EXPECT_EQ(g_shader_prefetch_stats.draws_scanned, before.draws_scanned + 1);
    EXPECT_EQ(g_shader_prefetch_stats.pipelines_ahead, before.pipelines_ahead + 1);
    shader_pending_drain();
}

// One list holds two draws. The first is a triangle draw with both faces culled, which the walk
// does not count. The second uses the program whose vertex stage fails, which is counted but
// queues no pipeline. So draws_scanned rises by one and pipelines_ahead does not rise at all.
TEST_F(Prefetch, CulledTrianglesAndFailedProgramsQueueNothing) {
    List l;
    good.state(l, 3);  // both faces culled
    good.draw(l, 4);   // triangles: not considered
    broken.state(l);
    broken.draw(l, 4);
    ShaderPrefetchStats before = g_shader_prefetch_stats;
    submit({l.seal()});
    shader_pending_drain();
    EXPECT_EQ(g_shader_prefetch_stats.draws_scanned, before.draws_scanned + 1);  // the broken program's draw
    EXPECT_EQ(g_shader_prefetch_stats.pipelines_ahead, before.pipelines_ahead);
}

// The prefetch and the executor first agree. Applying a bind record with zero arguments and no
// payload then clears the executor's program. The verify names that one difference and stays
// silent about the attributes, which did not change.
TEST_F(Prefetch, VerifyNamesWhatTheExecutorSawDifferently) {
    List l;
    good.state(l);
    good.draw(l);
    uint64_t handle = l.seal();
    std::string log = stderr_of([&] {
        vk_prefetch(&handle, 1);
        vk_execute(handle);
        HostCommandRecord r = {};
        r.opcode = NVN_OP_BIND_PROGRAM;
        r.size = sizeof r;
        vk_state_apply(&g_vk_state, &r);  // the executor's state without a program
        vk_prefetch_verify();
    });
    EXPECT_NE(log.find("[shader] prefetch verify: program differs\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("nattrib differs"), std::string::npos) << log;
    shader_pending_drain();
}

// The pass layout takes a colour format from the view when one is present (38 here, not the
// texture's 37), otherwise from the texture, and from a backend when one is attached, samples
// included. A depth target fills the depth and stencil fields with its Vulkan format, or leaves
// them 0, depending on what the format holds.
TEST_F(Prefetch, PassLayoutsFollowBackendsViewsAndDepthKinds) {
    HostTexture colour = {}, other = {}, d24s8 = {}, d32 = {}, s8 = {}, not_depth = {};
    colour.format = 37;  // RGBA8
    other.format = 37;
    d24s8.format = 53;
    d32.format = 52;
    s8.format = 49;
    not_depth.format = 37;
    BackendTexture multi = {};
    multi.format = VK_FORMAT_B8G8R8A8_UNORM;
    multi.samples = 4;
    ShadowRenderState s;
    vk_state_defaults(&s);
    s.targets.color_count = 2;
    s.targets.color[0] = &colour;
    s.targets.color[1] = &other;
    s.targets.color_has_view[0] = 1;
    s.targets.color_view[0].present = NVN_VIEW_FORMAT;
    s.targets.color_view[0].format = 37 + 1;  // the view's format wins over the texture's own
    // Without a backend, the second target gives plain RGBA8 and the pass has one sample.
    PassLayout l = vk_pass_layout(&s);
    EXPECT_EQ(l.count, 2u);
    EXPECT_EQ(l.colour[0], (uint32_t)vk_nvn_vk_format(38));
    EXPECT_EQ(l.colour[1], (uint32_t)VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(l.samples, 1u);
    // The backend's B8G8R8A8 and 4 samples replace the texture's own values. It is detached again
    // before the depth cases.
    other.backend = &multi;  // a backend's format and samples
    l = vk_pass_layout(&s);
    EXPECT_EQ(l.colour[1], (uint32_t)VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(l.samples, 4u);
    other.backend = nullptr;
    struct Case {
        HostTexture* depth;
        bool has_depth, has_stencil;
    } cases[] = {{&d24s8, true, true}, {&d32, true, false}, {&s8, false, true}, {&not_depth, false, false}};
    // With no colour targets left, only the depth and stencil fields may vary, and count must stay
    // 0.
    s.targets.color_count = 0;
    for (const Case& c : cases) {
        s.targets.depth = c.depth;
        l = vk_pass_layout(&s);
        uint32_t f = (uint32_t)vk_nvn_vk_format(c.depth->format);
        EXPECT_EQ(l.depth, c.has_depth ? f : 0u) << c.depth->format;
        EXPECT_EQ(l.stencil, c.has_stencil ? f : 0u) << c.depth->format;
        EXPECT_EQ(l.count, 0u);
    }
}

// Modes 1 and 2 never walk.
void child_mode() {
    // The child runs in the folder the parent made, with guest memory reserved and a windowless
    // device. The compile mode comes from the environment the parent gave it.
    CHILD_CHECK(chdir(getenv("PREFETCH_DIR")) == 0);
    CHILD_CHECK(plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END));
    vk_init_windowless();
    Scene s;
    s.program.stages[NVN_STAGE_VERTEX] = {place(0, program_fixture::vertex(3)), 0, 0x1000, 0};
    s.program.stages[NVN_STAGE_FRAGMENT] = {place(1, program_fixture::fragment(1)), 0, 0x1000, 0};
    s.program.stage_mask = 3;
    s.target.format = 37;
    List l;
    s.state(l);
    s.draw(l);
    uint64_t h = l.seal();
    // In modes 1 and 2 the prefetch returns before walking the list.
    vk_prefetch(&h, 1);
    // The child is a fresh process, so any walk would have left these counters above zero and any
    // program lookup would have made a record.
    CHILD_CHECK(g_shader_prefetch_stats.submits_scanned == 0 && g_shader_prefetch_stats.draws_scanned == 0);
    CHILD_CHECK(vk_program_counts().programs == 0);
    // _exit ends the child without running exit handlers.
    _exit(0);
}

// This runs during static initialisation of every process started from this test binary. In a
// child started with mode "mode", child_mode runs and ends the process with _exit, so the tests
// never run there. Without a mode it returns false and the tests run as usual.
[[maybe_unused]] const bool g_child_started = [] {
    const char* mode = test_child_mode();
    if (!mode) return false;
    if (!strcmp(mode, "mode")) child_mode();
    return true;
}();

TEST(PrefetchModes, OneAndTwoNeverWalk) {
    // Each setting gets its own child and folder. The GPU environment entries are copied so that
    // the child reaches the same device; an abnormal or nonzero exit fails the test and shows the
    // child's stderr.
    for (const char* env : {"QUINTREL_NO_SHADER_PREFETCH=1", "QUINTREL_ASYNC_SHADERS=1"}) {
        TempDir dir;
        std::vector<std::string> e = {env, "PREFETCH_DIR=" + dir.path};
        for (const char* const* g = gpu_test_env_entries(); *g; g++) e.push_back(*g);
        TestChildResult r = run_test_child("mode", e);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << env << "\n" << r.err;
    }
}

}  // namespace
