// Programs, pipelines and the worker pools on lavapipe under the validation
// layer, with fixture programs in guest memory. Also run under
// ThreadSanitizer (the pools, the waiting keys' handover, the reset).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nvn/host_program.h"
#include "nvn/host_texture.h"
#include "nvn/shader_jobs.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "nvn/vulkan/shaders/vk_pipelines.h"
#include "nvn/vulkan/shaders/vk_programs.h"
#include "nvn/vulkan/shaders/vk_spirv.h"
#include "runtime/nvn/vulkan/exec/state_records.h"
#include "runtime/nvn/vulkan/shaders/program_fixture.h"
#include "support/guest_memory.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "support/xvfb.h"

namespace {

// Each program occupies 0x1000 bytes from here; place(4, ...) writes to 0x7100004000.
constexpr uint64_t kCode = 0x7100000000ull;  // fixture code, 0x1000 apart

// The caller's bytes must fit in 0x1000, or they overwrite the next slot.
uint64_t place(int index, const std::string& bytes) {
    uint64_t at = kCode + 0x1000ull * (uint64_t)index;
    memcpy(guest(at), bytes.data(), bytes.size());
    return at;
}

// A two-stage program whose stages are both 0x1000 long, with a mask built from the stage
// constants.
HostProgram graphics(uint64_t vs, uint64_t fs) {
    HostProgram p = {};
    p.stages[NVN_STAGE_VERTEX] = {vs, 0, 0x1000, 0};
    p.stages[NVN_STAGE_FRAGMENT] = {fs, 0, 0x1000, 0};
    p.stage_mask = 1u << NVN_STAGE_VERTEX | 1u << NVN_STAGE_FRAGMENT;
    return p;
}

// Only glsl is set, and tests change single fields from there. Records are kept per option set, so
// changing a field gives a separate record.
ShaderTranslateOptions options() {
    ShaderTranslateOptions o = {};
    o.glsl = 1;
    return o;
}

// A key for a one-target draw of the program: attribute i (of the vertex
// shader's inputs) reads NVN format `format` from stream 0 at offset 16 i.
PipelineKey key_for(VkProgram* p, uint32_t format = 46, uint32_t stride = 32) {
    // Starts from a zeroed key. Keys are compared byte by byte elsewhere (memcmp in the draw
    // test), so fields left unset must be zero. Each input of the vertex stage takes offset 16 × a
    // on stream 0. For example, vertex_two_inputs has input_mask 3, so attribute 0 sits at 0 and
    // attribute 1 at 16, both inside the default stride of 32.
    PipelineKey k = {};
    k.program = p;
    k.pass.colour[0] = VK_FORMAT_R8G8B8A8_UNORM;
    k.pass.count = 1;
    k.pass.samples = 1;
    // tr[0] is the translated vertex stage, so the program must be ready before this is called.
    k.attrib_mask = p->tr[0]->input_mask;
    for (uint32_t a = 0; a < 32; a++)
        if (k.attrib_mask >> a & 1) k.attrib[a] = {(uint32_t)vk_vertex_format(format), 16 * a, 0};
    k.stream_mask = 1;
    k.stride[0] = stride;
    k.topology = 2;
    k.not_lines = 1;
    k.write_mask[0] = 0xf;
    // All eight targets get the same blend factors in slots 1 to 4, whether blending is on or not,
    // so blend_enable alone decides whether they matter.
    for (int i = 0; i < 8; i++) k.blend[i][1] = k.blend[i][3] = 2, k.blend[i][2] = k.blend[i][4] = 1;
    return k;
}

// Counts what the validation layer reports (the driver's own SPIR-V
// warnings about the translator's invariant position are not its concern).
std::atomic<uint32_t> g_validation_messages{0};

// Counts only warnings and errors of the validation type and prints each one. Returning VK_FALSE
// lets the Vulkan call go on as it would without the messenger.
VkBool32 VKAPI_PTR count_validation(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                    VkDebugUtilsMessageTypeFlagsEXT types,
                                    const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT &&
        (types & VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT)) {
        g_validation_messages.fetch_add(1);
        fprintf(stderr, "validation: %s\n", data && data->pMessage ? data->pMessage : "");
    }
    return VK_FALSE;
}

// The device (once per process) with a messenger of the test's own.
void device_with_validation_count() {
    vk_init_windowless();
    // The static lambda runs once per process, so the messenger is added once even though every
    // test's SetUp calls this. If the extension's entry point is missing, `added` stays false and
    // every test that calls this fails here.
    static bool added = [] {
        auto create = (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(g_vk.instance,
                                                                                "vkCreateDebugUtilsMessengerEXT");
        if (!create) return false;
        VkDebugUtilsMessengerCreateInfoEXT ci = {VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
        ci.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        ci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
        ci.pfnUserCallback = count_validation;
        VkDebugUtilsMessengerEXT m;
        return create(g_vk.instance, &ci, nullptr, &m) == VK_SUCCESS;
    }();
    EXPECT_TRUE(added);
}

// Holds pool A's one thread until released, so that what is queued behind
// it stays pending.
struct PoolABlocker {
    std::atomic<bool> go{false};
    std::atomic<bool> running{false};
    ShaderJob job = {};
    // Starts the pools and puts the holding job on pool 1. It then spins until the job is really
    // running, so pool A's one thread is occupied before the constructor returns.
    PoolABlocker() {
        vk_worker_pools_init();
        shader_jobs_submit(vk_pool(1), &job, run, this);
        while (!running.load()) std::this_thread::yield();
    }
    // Releases before waiting. Waiting first would never end, because the job spins until go is
    // set. The wait keeps the job from touching this object after it is gone.
    ~PoolABlocker() { release(); shader_jobs_wait(vk_pool(1), &job); }
    void release() { go = true; }
    // Sets running so the constructor can return, then spins until release() sets go.
    static void run(void* arg) {
        PoolABlocker* b = (PoolABlocker*)arg;
        b->running = true;
        while (!b->go.load()) std::this_thread::yield();
    }
};

class Programs : public testing::Test {
protected:
    // Each test works in a fresh folder with guest memory reserved and the GPU environment
    // applied. The five fixture programs always sit in slots 0 to 4, so their addresses are the
    // same in every test.
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_NE(getcwd(old, sizeof old), nullptr);
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        reserve_guest();
        gpu_test_env_apply("");
        device_with_validation_count();
        ASSERT_NE(g_vk.dev, nullptr);
        using namespace program_fixture;
        vs1 = place(0, vertex(1));
        vs2 = place(1, vertex(2));
        fs1 = place(2, fragment(1));
        broken = place(3, vertex_broken());
        vs_two = place(4, vertex_two_inputs());
    }
    // The forced hash is cleared before the reset. The validation counter is process-wide and
    // never cleared, so once a message is counted, every later TearDown also fails.
    void TearDown() override {
        vk_shader_tables_force_hash(0);
        vk_programs_reset();
        EXPECT_EQ(g_validation_messages.load(), 0u);
        ASSERT_EQ(chdir(old), 0);
    }
    TempDir dir;
    char old[4096];
    uint64_t vs1 = 0, vs2 = 0, fs1 = 0, broken = 0, vs_two = 0;
};

TEST_F(Programs, SameCodeAndOptionsShareARecordWithLayoutsFromReflection) {
    ShaderTranslateOptions v = options(), f = options();
    HostProgram a = graphics(vs1, fs1), b = graphics(vs1, fs1);
    // control differs but the code and options are the same, and the lookup hands back the same
    // record.
    b.stages[NVN_STAGE_VERTEX].control = 0x1234;  // another NVN program, same code
    uint64_t made = vk_program_counts().programs;
    VkProgram* pa = vk_program_get(&a, &v, &f);
    ASSERT_NE(pa, nullptr);
    EXPECT_EQ(vk_program_get(&b, &v, &f), pa);
    ShaderTranslateOptions flipped = v;
    flipped.flip_y = 1;
    // Only flip_y differs, and that is enough for a separate record; the count rises by two in
    // all.
    VkProgram* pc = vk_program_get(&a, &flipped, &f);
    EXPECT_NE(pc, pa);
    EXPECT_EQ(vk_program_counts().programs, made + 2);
    shader_pending_drain();
    ASSERT_EQ(vk_program_state(pa), VK_SHADER_READY);
    EXPECT_NE(pa->module[0], VK_NULL_HANDLE);
    EXPECT_NE(pa->module[1], VK_NULL_HANDLE);
    EXPECT_NE(pa->layout, VK_NULL_HANDLE);
    EXPECT_NE(pa->set_layout[0], VK_NULL_HANDLE);
    EXPECT_NE(pa->set_layout[1], VK_NULL_HANDLE);
    // The vertex shader reads constant bank 1: one uniform buffer in set 0,
    // at the binding its text declares, dynamic (within the device's limit).
    const char* decl = strstr(pa->tr[0]->text, "layout(std140, set = 0, binding = ");
    ASSERT_NE(decl, nullptr) << pa->tr[0]->text;
    uint32_t binding = (uint32_t)atoi(decl + strlen("layout(std140, set = 0, binding = "));
    bool found = false;
    for (uint32_t i = 0; i < pa->binding_count; i++)
        found |= pa->bindings[i].set == 0 && pa->bindings[i].binding == binding &&
                 pa->bindings[i].type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    EXPECT_TRUE(found);
    // A program without a fragment stage has no record.
    HostProgram lone = a;
    lone.stage_mask = 1u << NVN_STAGE_VERTEX;
    // Without the fragment bit there is no graphics record at all.
    EXPECT_EQ(vk_program_get(&lone, &v, &f), nullptr);
}

TEST_F(Programs, TwoKeysForcedToOneHashGetTwoRecords) {
    // With every key hashing to 0x42, both programs share one hash, so only a full comparison of
    // their keys tells them apart.
    vk_shader_tables_force_hash(0x42);
    ShaderTranslateOptions v = options(), f = options();
    HostProgram a = graphics(vs1, fs1), b = graphics(vs2, fs1);
    VkProgram* pa = vk_program_get(&a, &v, &f);
    VkProgram* pb = vk_program_get(&b, &v, &f);
    ASSERT_NE(pa, nullptr);
    ASSERT_NE(pb, nullptr);
    EXPECT_NE(pa, pb);
    EXPECT_EQ(vk_program_get(&a, &v, &f), pa);
    EXPECT_EQ(vk_program_get(&b, &v, &f), pb);
    shader_pending_drain();
    ASSERT_EQ(vk_program_state(pa), VK_SHADER_READY);
    // Pipelines: two keys of one hash, two records; each found again.
    PipelineKey ka = key_for(pa), kb = key_for(pa, 46, 48);
    bool unforeseen = false;
    VkPipelineRecord* ra = vk_pipeline_obtain(&ka, &unforeseen);
    // The first obtain of a key no prefetch announced reports it as unforeseen. A second obtain of
    // the same key clears the flag.
    EXPECT_TRUE(unforeseen);
    VkPipelineRecord* rb = vk_pipeline_obtain(&kb, &unforeseen);
    ASSERT_NE(ra, nullptr);
    ASSERT_NE(rb, nullptr);
    EXPECT_NE(ra, rb);
    EXPECT_EQ(vk_pipeline_obtain(&ka, &unforeseen), ra);
    EXPECT_FALSE(unforeseen);
    EXPECT_EQ(vk_pipeline_obtain(&kb, &unforeseen), rb);
    shader_pending_drain();
    EXPECT_EQ(ra->state.load(), VK_SHADER_READY);
    EXPECT_EQ(rb->state.load(), VK_SHADER_READY);
}

// The lookup answers the keys it found last without the table, other keys
// from the table, and nothing once the table is reset.
TEST_F(Programs, ThePipelineLookupForgetsItsLastKeyWithTheTable) {
    ShaderTranslateOptions v = options(), f = options();
    HostProgram a = graphics(vs1, fs1);
    VkProgram* pa = vk_program_get(&a, &v, &f);
    ASSERT_NE(pa, nullptr);
    shader_pending_drain();
    ASSERT_EQ(vk_program_state(pa), VK_SHADER_READY);
    PipelineKey ka = key_for(pa), kb = key_for(pa, 46, 48);
    // A lookup never makes a record, so before the first obtain it finds nothing.
    EXPECT_EQ(vk_pipeline_lookup(&ka), nullptr);
    bool unforeseen = false;
    VkPipelineRecord* ra = vk_pipeline_obtain(&ka, &unforeseen);
    VkPipelineRecord* rb = vk_pipeline_obtain(&kb, &unforeseen);
    ASSERT_NE(ra, nullptr);
    ASSERT_NE(rb, nullptr);
    // The sequence ka, ka, kb, ka repeats the last key, switches to another one and comes back.
    // This covers both the answer kept from the last lookup and the table.
    const VkPipelineRecord* expect[] = {ra, ra, rb, ra};
    const PipelineKey* keys[] = {&ka, &ka, &kb, &ka};
    for (int i = 0; i < 4; i++) EXPECT_EQ(vk_pipeline_lookup(keys[i]), expect[i]) << "lookup " << i;
    shader_pending_drain();
    // The queued pipeline jobs finish before the table is reset. After the reset, not even the
    // last key is answered.
    vk_pipelines_reset_table();
    EXPECT_EQ(vk_pipeline_lookup(&ka), nullptr);
}

// A draw's pipeline is answered from the last draw's while nothing its key
// is made of changed. Each case changes one input between two draws: the
// second draw gets the key built afresh and its own record, and going back
// gets the first record again. Changes outside the key keep the record, and
// a reset of the table makes the next draw look its key up again.
TEST_F(Programs, TheDrawsPipelineIsKeptUntilAnInputOfItsKeyChanges) {
    ShaderTranslateOptions v = options(), f = options();
    HostProgram two = graphics(vs_two, fs1), one = graphics(vs1, fs1);
    VkProgram* pa = vk_program_get(&two, &v, &f);
    VkProgram* pb = vk_program_get(&one, &v, &f);
    ASSERT_NE(pa, nullptr);
    ASSERT_NE(pb, nullptr);
    shader_pending_drain();
    ASSERT_EQ(vk_program_state(pa), VK_SHADER_READY);
    ASSERT_EQ(vk_program_state(pb), VK_SHADER_READY);
    // Two textures whose only difference is format 37 against 39. The integer format is never
    // blended, so it changes the key.
    HostTexture unorm = {}, integer = {};
    unorm.format = 37;  // RGBA8 unorm
    unorm.samples = 1;
    integer = unorm;
    integer.format = 39;  // RGBA8 uint: never blended
    struct Draw {
        ShadowRenderState s;
        PassLayout pass;
        VkProgram* program;
        uint32_t topology;
    };
    // The state as the game sets it: through its records.
    auto base = [&] {
        Draw d;
        vk_state_defaults(&d.s);
        apply_targets(&d.s, {&unorm}, nullptr);
        apply_object(&d.s, NVN_OP_COLOR_STATE, NvnColorState{1, 0, 0, 0});
        apply_attributes(&d.s, {46, 46 | 16u << 13});
        apply_streams(&d.s, {{32, 0}});
        d.pass = vk_pass_layout(&d.s);
        d.program = pa;
        d.topology = 2;
        return d;
    };
    const PipelineKey* key = nullptr;
    bool missed = false;
    // The call also sets `key` to the key it used and `missed` to whether it had to look in the
    // table.
    auto draw = [&](const Draw& d) { return vk_pipeline_for_draw(&d.s, &d.pass, d.program, d.topology, &key, &missed); };
    auto built = [](const Draw& d) { return vk_pipeline_key(&d.s, &d.pass, d.program, d.topology); };
    // memcmp compares every byte, so two keys are the same only if every byte of them matches.
    auto same = [](const PipelineKey& a, const PipelineKey& b) { return memcmp(&a, &b, sizeof a) == 0; };
    struct Case {
        const char* name;
        void (*change)(Draw&, VkProgram*, HostTexture*);
    };
    // Each case changes one input of the key. `other` is the one-input program and the texture is
    // the integer one.
    const Case changes[] = {
        {"program", [](Draw& d, VkProgram* other, HostTexture*) { d.program = other; }},
        {"topology", [](Draw& d, VkProgram*, HostTexture*) { d.topology = 1; }},
        {"pass layout", [](Draw& d, VkProgram*, HostTexture*) { d.pass.colour[0] = VK_FORMAT_B8G8R8A8_UNORM; }},
        {"colour target", [](Draw& d, VkProgram*, HostTexture* t) { apply_targets(&d.s, {t}, nullptr); }},
        {"colour target unbound", [](Draw& d, VkProgram*, HostTexture*) { apply_targets(&d.s, {nullptr}, nullptr); }},
        {"blend state",
         [](Draw& d, VkProgram*, HostTexture*) {
             NvnBlendState b = d.s.blend[0];
             b.src_color = 5;
             apply_object(&d.s, NVN_OP_BLEND_STATE, b);
         }},
        {"channel mask",
         [](Draw& d, VkProgram*, HostTexture*) { apply_object(&d.s, NVN_OP_CHANNEL_MASK_STATE, NvnChannelMaskState{0x7}); }},
        {"blend enable",
         [](Draw& d, VkProgram*, HostTexture*) { apply_object(&d.s, NVN_OP_COLOR_STATE, NvnColorState{0, 0, 0, 0}); }},
        {"alpha to coverage",
         [](Draw& d, VkProgram*, HostTexture*) {
             NvnMultisampleState m = d.s.multisample;
             m.alpha_to_coverage = 1;
             apply_object(&d.s, NVN_OP_MULTISAMPLE_STATE, m);
         }},
        {"polygon mode",
         [](Draw& d, VkProgram*, HostTexture*) {
             NvnPolygonState p = d.s.polygon;
             p.polygon_mode = 1;
             apply_object(&d.s, NVN_OP_POLYGON_STATE, p);
         }},
        {"attribute format", [](Draw& d, VkProgram*, HostTexture*) { apply_attributes(&d.s, {46, 37 | 16u << 13}); }},
        {"attribute offset", [](Draw& d, VkProgram*, HostTexture*) { apply_attributes(&d.s, {46, 46 | 12u << 13}); }},
        {"attribute stream", [](Draw& d, VkProgram*, HostTexture*) { apply_attributes(&d.s, {46, 46 | 1u << 8}); }},
        {"attributes leave a stream",
         [](Draw& d, VkProgram*, HostTexture*) { apply_attributes(&d.s, {46 | 1u << 8, 46 | 1u << 8 | 16u << 13}); }},
        {"attribute count", [](Draw& d, VkProgram*, HostTexture*) { apply_attributes(&d.s, {46}); }},
        {"stream stride", [](Draw& d, VkProgram*, HostTexture*) { apply_streams(&d.s, {{48, 0}}); }},
        {"stream divisor", [](Draw& d, VkProgram*, HostTexture*) { apply_streams(&d.s, {{32, 1}}); }},
        {"stream count", [](Draw& d, VkProgram*, HostTexture*) { apply_streams(&d.s, {}); }},
    };
    // The first draw must use exactly the key built afresh from the same state.
    const Draw a = base();
    const PipelineKey want_a = built(a);
    VkPipelineRecord* ra = draw(a);
    ASSERT_NE(ra, nullptr);
    EXPECT_TRUE(same(*key, want_a));
    for (const Case& c : changes) {
        // Each case starts from a copy of the base draw and changes one input. The guard fails a
        // case that leaves the key as it was.
        Draw b = a;
        c.change(b, pb, &integer);
        const PipelineKey want_b = built(b);
        ASSERT_FALSE(same(want_a, want_b)) << c.name << ": the case changes no key";
        VkPipelineRecord* rb = draw(b);
        ASSERT_NE(rb, nullptr) << c.name;
        EXPECT_TRUE(same(*key, want_b)) << c.name;
        EXPECT_TRUE(same(rb->key, want_b)) << c.name;
        EXPECT_NE(rb, ra) << c.name;
        // Drawing b again returns b's record, and going back to a returns a's. Then key shows a's
        // key again, so what is kept follows the last draw.
        EXPECT_EQ(draw(b), rb) << c.name;
        EXPECT_EQ(draw(a), ra) << c.name;
        EXPECT_TRUE(same(*key, want_a)) << c.name;
    }
    // Blending switched off over an all-zero blend state: only the enable
    // bit tells the two keys apart.
    Draw zero = a;
    // With all blend fields zero, the enable bit is the only difference between the two states.
    apply_object(&zero.s, NVN_OP_BLEND_STATE, NvnBlendState{});
    Draw zero_off = zero;
    apply_object(&zero_off.s, NVN_OP_COLOR_STATE, NvnColorState{0, 0, 0, 0});
    VkPipelineRecord* rz = draw(zero);
    ASSERT_NE(rz, nullptr);
    VkPipelineRecord* rz_off = draw(zero_off);
    EXPECT_NE(rz_off, rz);
    EXPECT_TRUE(same(*key, built(zero_off)));
    EXPECT_EQ(draw(zero), rz);
    EXPECT_EQ(draw(a), ra);
    // The bound texture initialized again in place as an integer format:
    // no blending, so a new key.
    unorm.format = 39;
    const PipelineKey want_integer = built(a);
    ASSERT_FALSE(same(want_integer, want_a));
    VkPipelineRecord* ri = draw(a);
    EXPECT_NE(ri, ra);
    EXPECT_TRUE(same(*key, want_integer));
    unorm.format = 37;
    EXPECT_EQ(draw(a), ra);
    // The same with the second target of a two-target pass, blended on both.
    HostTexture second = unorm;
    Draw two_targets = a;
    apply_targets(&two_targets.s, {&unorm, &second}, nullptr);
    // A colour state of 3 turns blending on for targets 0 and 1.
    apply_object(&two_targets.s, NVN_OP_COLOR_STATE, NvnColorState{3, 0, 0, 0});
    two_targets.pass = vk_pass_layout(&two_targets.s);
    ASSERT_EQ(two_targets.pass.count, 2u);
    VkPipelineRecord* r2 = draw(two_targets);
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(draw(two_targets), r2);
    // Only the second target becomes an integer format. The key must change for that target alone,
    // and restoring it returns r2.
    second.format = 39;
    const PipelineKey want_second = built(two_targets);
    ASSERT_FALSE(same(want_second, r2->key));
    VkPipelineRecord* r2i = draw(two_targets);
    EXPECT_NE(r2i, r2);
    EXPECT_TRUE(same(*key, want_second));
    second.format = 37;
    EXPECT_EQ(draw(two_targets), r2);
    // Outside the key: depth and stencil, viewports, bound buffers.
    Draw c = a;
    // Depth and stencil, viewport and bound buffers all change here. The draw still returns ra
    // with no table lookup and the same key.
    apply_object(&c.s, NVN_OP_DEPTH_STENCIL_STATE, NvnDepthStencilState{1, 1, 2, 0, 0, {}});
    apply_viewport(&c.s, {0, 0, 16, 720});
    const NvnBufferRange ub = {0x1000, 256}, vb = {0x2000, 4096};
    apply_record(&c.s, NVN_OP_UNIFORM_BUFFERS, {0, 1, 1}, &ub, sizeof ub);
    apply_record(&c.s, NVN_OP_VERTEX_BUFFERS, {0, 1}, &vb, sizeof vb);
    EXPECT_EQ(draw(c), ra);
    EXPECT_FALSE(missed);
    EXPECT_TRUE(same(*key, want_a));
    shader_pending_drain();
    // After the reset the draw finds no kept answer: it looks in the table (missed), and gets a
    // new record for the same key.
    vk_pipelines_reset_table();
    VkPipelineRecord* again = draw(a);
    EXPECT_TRUE(missed);
    EXPECT_NE(again, ra);
    EXPECT_TRUE(same(again->key, want_a));
    shader_pending_drain();
}

TEST_F(Programs, AFailedVertexShaderBuildsNothingAndFailsItsWaitingKeys) {
    ShaderTranslateOptions v = options(), f = options();
    HostProgram p = graphics(broken, fs1);
    uint64_t compiles = vk_shaderc_compiles();
    uint64_t finished = vk_program_counts().compiles_finished;
    // The blocker holds pool A, so the translation stays queued while the key is handed in.
    PoolABlocker blocker;
    VkProgram* rec = nullptr;
    PipelineKey k = {};
    std::string log = stderr_of([&] {
        rec = vk_program_get(&p, &v, &f);
        // An ASSERT inside the lambda ends only the lambda, so the EXPECTs after it still run.
        ASSERT_NE(rec, nullptr);
        // The translation waits behind the blocker: the key waits for the program.
        k.program = rec;
        // While the program is pending, the prefetch answers true and the key waits on the
        // program.
        EXPECT_TRUE(vk_pipeline_prefetch(&k));
        blocker.release();
        shader_pending_drain();
    });
    // Translation stops at the failing vertex stage. The fragment stage is never translated, no
    // module is made and nothing reaches shaderc or the finished-compile count.
    EXPECT_EQ(vk_program_state(rec), VK_SHADER_FAILED);
    EXPECT_NE(log.find("[shader] VS translate failed: "), std::string::npos) << log;
    EXPECT_EQ(rec->tr[1], nullptr);  // the fragment stage was not translated
    EXPECT_EQ(rec->module[0], VK_NULL_HANDLE);
    EXPECT_EQ(vk_shaderc_compiles(), compiles);
    EXPECT_EQ(vk_program_counts().compiles_finished, finished);
    // Once the program has failed, the key is not queued again. Its waiting entry has become a
    // failed record that obtain finds without calling it unforeseen.
    EXPECT_FALSE(vk_pipeline_prefetch(&k));
    // The waiting key became a failed pipeline the draw finds.
    bool unforeseen = true;
    VkPipelineRecord* r = vk_pipeline_obtain(&k, &unforeseen);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(unforeseen);
    EXPECT_EQ(r->state.load(), VK_SHADER_FAILED);
    // A key made for the failed program anyway fails at creation.
    PipelineKey other = k;
    other.topology = 1;
    // A key that never waited gets a record too, and that record fails once its creation job runs.
    r = vk_pipeline_obtain(&other, &unforeseen);
    shader_pending_drain();
    EXPECT_EQ(r->state.load(), VK_SHADER_FAILED);
}

TEST_F(Programs, PipelinesReadFormat200AsRgba32fAndRespectTheLimits) {
    // Format 200 is read as RGBA32F, and an unknown blend factor (99) gives constant alpha.
    EXPECT_EQ(vk_vertex_format(200), VK_FORMAT_R32G32B32A32_SFLOAT);
    EXPECT_EQ(vk_vertex_format(37), VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(vk_vertex_format(63), VK_FORMAT_B10G11R11_UFLOAT_PACK32);
    for (uint32_t f : {3u, 4u, 62u, 47u}) EXPECT_TRUE(vk_nvn_format_integer(f)) << f;
    for (uint32_t f : {1u, 37u, 41u, 46u}) EXPECT_FALSE(vk_nvn_format_integer(f)) << f;
    EXPECT_EQ(vk_blend_factor(99), VK_BLEND_FACTOR_CONSTANT_ALPHA);

    ShaderTranslateOptions v = options(), f = options();
    HostProgram p = graphics(vs_two, fs1);
    VkProgram* rec = vk_program_get(&p, &v, &f);
    shader_pending_drain();
    ASSERT_EQ(vk_program_state(rec), VK_SHADER_READY);
    EXPECT_EQ(rec->tr[0]->input_mask, 3u);
    // With format 200 the key's attribute 1 holds RGBA32F.
    PipelineKey k = key_for(rec, 200);
    EXPECT_EQ(k.attrib[1].format, (uint32_t)VK_FORMAT_R32G32B32A32_SFLOAT);
    // Blending on target 0 with factors 5 and 6 still builds, which is ready after the drain.
    k.blend_enable = 1;
    k.blend[0][1] = 5, k.blend[0][2] = 6;  // source alpha, one minus source alpha
    bool unforeseen = false;
    VkPipelineRecord* r = vk_pipeline_obtain(&k, &unforeseen);
    shader_pending_drain();
    EXPECT_EQ(r->state.load(), VK_SHADER_READY);
    EXPECT_NE(r->pipeline, VK_NULL_HANDLE);

    // Beyond the device's stride limit: failed, logged once.
    PipelineKey wide = key_for(rec, 46, g_vk.props.limits.maxVertexInputBindingStride + 4);
    PipelineKey wider = key_for(rec, 46, g_vk.props.limits.maxVertexInputBindingStride + 8);
    VkPipelineRecord *w1 = nullptr, *w2 = nullptr;
    std::string log = stderr_of([&] {
        w1 = vk_pipeline_obtain(&wide, &unforeseen);
        w2 = vk_pipeline_obtain(&wider, &unforeseen);
        shader_pending_drain();
    });
    EXPECT_EQ(w1->state.load(), VK_SHADER_FAILED);
    EXPECT_EQ(w2->state.load(), VK_SHADER_FAILED);
    size_t at = log.find("[vk] pipeline not made: a vertex stride or attribute offset exceeds");
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("[vk] pipeline not made", at + 1), std::string::npos) << log;
}

TEST_F(Programs, ComputeTakesItsLocalSizeBySpecialisation) {
    HostProgram p = {};
    p.stages[NVN_STAGE_OTHER] = {place(5, program_fixture::compute()), 0, 0x1000, 0};
    p.stage_mask = 1u << NVN_STAGE_OTHER;
    // A local size of 0 on z becomes 1 in the record, while 8 and 4 are kept. The translated text
    // takes its size through specialisation constants 0 to 2.
    p.local_size[0] = 8, p.local_size[1] = 4, p.local_size[2] = 0;
    VkProgram* c = vk_compute_program(&p);
    ASSERT_NE(c, nullptr);
    // The same HostProgram answers the same record.
    EXPECT_EQ(vk_compute_program(&p), c);
    shader_pending_drain();
    ASSERT_EQ(vk_program_state(c), VK_SHADER_READY);
    EXPECT_NE(c->pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(c->local_size[0], 8u);
    EXPECT_EQ(c->local_size[1], 4u);
    EXPECT_EQ(c->local_size[2], 1u);
    EXPECT_NE(strstr(c->tr[0]->text, "local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2"), nullptr);
    HostProgram none = {};
    // A program with no stages has no compute record.
    EXPECT_EQ(vk_compute_program(&none), nullptr);
}

TEST_F(Programs, DebugSwitchesRewriteTheFragmentText) {
    ShaderTranslateOptions v = options(), f = options();
    // This option set belongs to this test alone, so the record is translated here with the
    // switches set rather than found among records made without them.
    v.vertex_input_kind[30] = 1;  // options of this test's own
    HostProgram p = graphics(vs1, fs1);
    // "*:0:0.5" sets x and y of colour target 0 to 0.5, as the log line below spells out. The
    // alpha switch sets component 3 to 1.0, and component 2 keeps its own value. Both variables
    // are removed before any check so that later tests translate without them.
    setenv("QUINTREL_DEBUG_FS_OUT", "*:0:0.5", 1);
    setenv("QUINTREL_DEBUG_FS_OUT_ALPHA", "1", 1);
    VkProgram* rec = nullptr;
    std::string log = stderr_of([&] {
        rec = vk_program_get(&p, &v, &f);
        shader_pending_drain();
    });
    unsetenv("QUINTREL_DEBUG_FS_OUT");
    unsetenv("QUINTREL_DEBUG_FS_OUT_ALPHA");
    ASSERT_EQ(vk_program_state(rec), VK_SHADER_READY);
    std::string text = rec->tr[1]->text;
    for (const char* line : {"  c0[0] = 0.500000f;\n", "  c0[1] = 0.500000f;\n", "  c0[3] = 1.000000f;\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_NE(text.find("  c0[2] = "), std::string::npos);
    EXPECT_EQ(text.find("  c0[2] = 0.5"), std::string::npos);
    char want[96];
    // The log names the fragment stage by its guest address in hex.
    snprintf(want, sizeof want, "[debug] fs %llx: colour target 0 x, y = 0.5\n", (unsigned long long)fs1);
    EXPECT_NE(log.find(want), std::string::npos) << log;
}

// More compute programs than the old list of 256 held: each address keeps
// its one record.
TEST_F(Programs, ComputeProgramsPast256AreKeptByAddress) {
    // Three hundred copies at addresses 0x100 apart from kCode + 0x100000, each with a stage
    // length of the code's real size. Every address gets its own record, found again on a second
    // pass, and the compute count rises by exactly 300.
    std::string code = program_fixture::compute();
    constexpr int kPrograms = 300;
    std::vector<HostProgram> hosts(kPrograms);
    std::vector<VkProgram*> made(kPrograms);
    uint64_t before = vk_program_counts().compute;
    for (int i = 0; i < kPrograms; i++) {
        uint64_t at = kCode + 0x100000 + 0x100ull * (uint64_t)i;
        memcpy(guest(at), code.data(), code.size());
        hosts[i].stages[NVN_STAGE_OTHER] = {at, 0, (uint32_t)code.size(), 0};
        hosts[i].stage_mask = 1u << NVN_STAGE_OTHER;
        made[i] = vk_compute_program(&hosts[i]);
        ASSERT_NE(made[i], nullptr) << i;
    }
    for (int i = 0; i < kPrograms; i++) EXPECT_EQ(vk_compute_program(&hosts[i]), made[i]) << i;
    EXPECT_EQ(vk_program_counts().compute, before + kPrograms);
    shader_pending_drain();
    EXPECT_EQ(vk_program_state(made[kPrograms - 1]), VK_SHADER_READY);
}

// Programs made while their pipeline keys are handed in from other threads:
// every key ends up with a ready pipeline the draw finds without a new compile.
// Programs 0-3 are made while pool A is held, so their keys surely wait and
// are handed over when the programs finish; the keys of programs 4-7 race
// with their programs' finish (either path). A second prefetch of any key
// makes nothing new: a handed-over record moves into the table.
TEST_F(Programs, WaitingKeysAreHandedOverWhileProgramsFinish) {
    ShaderTranslateOptions f = options();
    std::vector<HostProgram> hosts;
    // Odd indices use vs2 and even ones vs1. Kind 31 gets i / 2 (0, 0, 1, 1, 2, 2, 3, 3), so all
    // eight hosts have different code or options and so different records.
    for (int i = 0; i < 8; i++) hosts.push_back(graphics(i % 2 ? vs2 : vs1, fs1));
    std::vector<VkProgram*> progs(8);
    std::vector<PipelineKey> keys(8);
    uint64_t failed_before = vk_pipeline_counts().failed;  // the process's count (other tests fail some)
    auto make = [&](int from, int to) {
        for (int i = from; i < to; i++) {
            ShaderTranslateOptions v = options();
            v.vertex_input_kind[31] = (uint8_t)(i / 2);  // four option sets per vertex program
            progs[i] = vk_program_get(&hosts[i], &v, &f);
            ASSERT_NE(progs[i], nullptr);
        }
    };
    auto hand_in = [&](int from, int to) {
        std::vector<std::thread> threads;
        for (int i = from; i < to; i++) {
            // Each thread captures i by value and writes only its own element of keys, so the
            // threads share nothing they write.
            threads.emplace_back([&, i] {
                PipelineKey k = {};
                k.program = progs[i];
                k.pass = {{VK_FORMAT_R8G8B8A8_UNORM}, 0, 0, 1, 1};
                k.topology = 2;
                k.not_lines = 1;
                k.write_mask[0] = 0xf;
                // Attribute 0 (the one the vertex programs read) without
                // state: the empty stream.
                k.attrib_mask = 1;
                // The attribute reads the empty stream, and the stream mask names only that
                // stream.
                k.attrib[0] = {VK_FORMAT_R32G32B32A32_SFLOAT, 0, VK_STREAM_NONE};
                k.stream_mask = 1u << VK_STREAM_NONE;
                keys[i] = k;
                EXPECT_TRUE(vk_pipeline_prefetch(&keys[i])) << i;
            });
        }
        for (std::thread& t : threads) t.join();
    };
    {
        // While the blocker lives, programs 0 to 3 stay pending and their keys must wait. Leaving
        // the block releases the pool and waits for the holding job.
        PoolABlocker blocker;
        make(0, 4);
        hand_in(0, 4);
        for (int i = 0; i < 4; i++) EXPECT_EQ(vk_program_state(progs[i]), VK_SHADER_PENDING) << i;
    }
    // Programs 4 to 7 are made with the pool free, so their keys may arrive before or after their
    // programs finish.
    make(4, 8);
    hand_in(4, 8);
    shader_pending_drain();
    VkPipelineCounts made = vk_pipeline_counts();
    EXPECT_EQ(made.failed, failed_before);
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(vk_program_state(progs[i]), VK_SHADER_READY) << i;
        // A second prefetch of any key finds its record and answers false. Obtain then finds a
        // ready record it did not have to foresee.
        EXPECT_FALSE(vk_pipeline_prefetch(&keys[i])) << i;
        bool unforeseen = true;
        VkPipelineRecord* r = vk_pipeline_obtain(&keys[i], &unforeseen);
        ASSERT_NE(r, nullptr);
        EXPECT_FALSE(unforeseen) << i;
        EXPECT_EQ(r->state.load(), VK_SHADER_READY) << i;
    }
    shader_pending_drain();
    // The created count read just after the first drain has not moved, so none of those lookups
    // made a pipeline.
    EXPECT_EQ(vk_pipeline_counts().created, made.created);
}

TEST_F(Programs, ResetWaitsForPendingCompilesAndForgetsTheRecords) {
    ShaderTranslateOptions v = options(), f = options();
    // flip_x sets this option set apart from the other tests' records.
    v.flip_x = 1;
    HostProgram p = graphics(vs2, fs1);
    uint64_t made = vk_program_counts().programs;
    PoolABlocker blocker;
    VkProgram* first = vk_program_get(&p, &v, &f);
    ASSERT_NE(first, nullptr);
    std::atomic<bool> released{false};
    // The releaser frees the pool about 50 ms later. It sets `released` first, so the reset can
    // only have returned after the release.
    std::thread releaser([&] {
        struct timespec ts = {0, 50 * 1000000};
        nanosleep(&ts, nullptr);
        released = true;
        blocker.release();
    });
    vk_programs_reset();  // the translation waits behind the blocker
    EXPECT_TRUE(released.load());
    releaser.join();
    // The reset has forgotten the first record, so the same program makes a second one and the
    // count rises by two.
    VkProgram* again = vk_program_get(&p, &v, &f);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(vk_program_counts().programs, made + 2);
    shader_pending_drain();
    EXPECT_EQ(vk_program_state(again), VK_SHADER_READY);
}

// With QUINTREL_NO_SHADER_PREFETCH everything runs on the calling thread.
void child_inline() {
    // With QUINTREL_NO_SHADER_PREFETCH set the compile mode is 1. The record is ready as soon as
    // vk_program_get returns, and the pipeline is ready as soon as obtain returns.
    CHILD_CHECK(chdir(getenv("PROGRAMS_DIR")) == 0);
    CHILD_CHECK(plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END));
    device_with_validation_count();
    CHILD_CHECK(shader_compile_mode() == 1);
    uint64_t vs = place(0, program_fixture::vertex(1)), fs = place(1, program_fixture::fragment(1));
    ShaderTranslateOptions v = options(), f = options();
    HostProgram p = graphics(vs, fs);
    VkProgram* rec = vk_program_get(&p, &v, &f);
    CHILD_CHECK(rec && vk_program_state(rec) == VK_SHADER_READY);
    PipelineKey k = key_for(rec);
    bool unforeseen = true;
    VkPipelineRecord* r = vk_pipeline_obtain(&k, &unforeseen);
    CHILD_CHECK(r && !unforeseen && r->state.load() == VK_SHADER_READY && r->pipeline);
    // Neither pool was ever created, because nothing ran on a worker thread.
    CHILD_CHECK(vk_pool(0) == nullptr && vk_pool(1) == nullptr);  // no pool was needed
    CHILD_CHECK(g_validation_messages.load() == 0);
    _exit(0);
}

// This runs during static initialisation of every process started from this binary. A child
// started with mode "inline" runs child_inline, which ends with _exit; any other process returns
// and runs the tests.
[[maybe_unused]] const bool g_child_started = [] {
    const char* mode = test_child_mode();
    if (!mode) return false;
    if (!strcmp(mode, "inline")) child_inline();
    return true;
}();

TEST(ProgramsInline, ModeOneAnswersReadyRecordsWithoutPools) {
    TempDir dir;
    // The child gets its own folder, the inline switch and the GPU environment entries. The test
    // passes only on a normal exit with code 0, and a failure shows the child's stderr.
    std::vector<std::string> env = {"QUINTREL_NO_SHADER_PREFETCH=1", "PROGRAMS_DIR=" + dir.path};
    for (const char* const* e = gpu_test_env_entries(); *e; e++) env.push_back(*e);
    TestChildResult r = run_test_child("inline", env);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
}

}  // namespace
