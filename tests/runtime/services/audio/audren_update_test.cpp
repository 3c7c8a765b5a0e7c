/*
 * Tests audren_update directly on a renderer made by audren_renderer_new, with no service and no
 * mixer thread. Each test builds an update with the Update, Rec and Splitters helpers, runs it
 * into an output buffer prefilled with 0xAB, and checks both the renderer fields it sets and the
 * answer bytes. Where a test needs the mixer's part, it writes renderer fields such as is_new or
 * playbacks directly between updates. The revision word at 0x30 of the open parameters chooses
 * which wire forms are read for loops and mixes.
 */
#include "services/audio/audren_update.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/services/audio/audren_wire.h"
#include "services/audio/audren_renderer.h"
#include "support/test_output.h"

using namespace audtest;

namespace {

// Owns one AudioRenderer for the scope of a test and frees it on destruction; operator-> gives the
// tests its fields.
struct Renderer {
    AudioRenderer* r;
    explicit Renderer(const OpenParams& p = OpenParams()) : r(audren_renderer_new(p.bytes)) {}
    ~Renderer() { audren_renderer_free(r); }
    AudioRenderer* operator->() { return r; }
    // Runs the update; the answer in a buffer of out_size bytes.
    std::vector<uint8_t> update(const Update& u, size_t out_size = 0x1000, bool* ok = nullptr) {
        std::vector<uint8_t> in = u.build();
        // The 0xAB fill shows which answer bytes were written; ok receives audren_update's result
        // when the caller asks for it.
        std::vector<uint8_t> out(out_size, 0xAB);
        bool done = audren_update(r, in.data(), in.size(), out.data(), out.size());
        if (ok) *ok = done;
        return out;
    }
};

// The scale of the Q14 fixed-point values on the wire: 16384 is 1.0, so 100 is 100 / 16384.
constexpr float Q14 = 1.0f / 16384.0f;

}  // namespace

TEST(AudrenUpdate, AnswerHeaderPoolsAndFrameCounter) {
    Renderer r;
    r->frame_counter = 0x1122334455ull;
    Update u;
    // Pools sent with 2, 4 and 7 are answered 3, 5 and 7 in 16-byte records starting at 0x40.
    u.pool(0).u32(0x10, 2);
    u.pool(1).u32(0x10, 4);
    u.pool(2).u32(0x10, 7);
    u.effect(1).u8(2, 1);
    u.sink(0);
    u.performance.bytes.resize(24);
    u.revision = 0x12345678;
    std::vector<uint8_t> out = r.update(u);
    EXPECT_EQ(le32(out, 0x00), 0x12345678u);
    EXPECT_EQ(le32(out, 0x04), 176u);
    // 48 = three pool answers of 16 bytes each.
    EXPECT_EQ(le32(out, 0x08), 48u);
    EXPECT_EQ(le32(out, 0x0C), 8u * 16);  // every voice of the renderer
    EXPECT_EQ(le32(out, 0x10), 0u);
    EXPECT_EQ(le32(out, 0x14), 32u);
    EXPECT_EQ(le32(out, 0x1C), 32u);
    EXPECT_EQ(le32(out, 0x20), 16u);
    EXPECT_EQ(le32(out, 0x28), 16u);
    EXPECT_EQ(le32(out, 0x40), 3u);
    EXPECT_EQ(le32(out, 0x50), 5u);
    EXPECT_EQ(le32(out, 0x60), 7u);
    // No voice entries were sent: effects follow the pools.
    EXPECT_EQ(out[0x70], 4);
    EXPECT_EQ(out[0x80], 3);
    // The sink answer's 32 bytes follow the effect answers at 0x70 and 0x80.
    uint64_t cursor = 0x90 + 32;  // then the sink's 32 zero bytes
    // The total at 0x3C runs past the 16-byte performance answer and a 192-byte block, with the
    // frame counter at offset 176 of that block.
    EXPECT_EQ(le32(out, 0x3C), cursor + 16 + 192);
    EXPECT_EQ(le64(out, cursor + 16 + 176), 0x1122334455ull);
    // The buffer was filled with 0xAB, so zeros up to 0x100 show that the answer area is cleared
    // before it is written.
    for (size_t i = le32(out, 0x3C); i < 0x100; i++) ASSERT_EQ(out[i], 0) << i;  // zero-filled first

    // Room for the header and one pool answer: one answer, full counts.
    out = r.update(u, 0x40 + 16);
    EXPECT_EQ(le32(out, 0x08), 48u);
    EXPECT_EQ(le32(out, 0x40), 3u);
    EXPECT_EQ(le32(out, 0x3C), 0x50u + 32 + 16 + 192);
}

TEST(AudrenUpdate, SectionsBeyondTheBuffersAreRefused) {
    struct Case {
        const char* what;
        uint32_t offset;  // header word to change
        uint32_t value;
        size_t out_size;
    } cases[] = {
        {"voice section past the end", 0x0C, 0x10000, 0x400},
        {"behaviour section past the end", 0x04, 0xFFFFFFF0u, 0x400},
        {"total beyond the input", 0x3C, 0x100000, 0x400},
        {"back sections larger than the total", 0x18, 0x90000000u, 0x400},
        {"answer header does not fit", 0x00, 0, 0x3F},
    };
    // Each case corrupts one header word or shrinks the output. The update must return false,
    // leave every output byte at 0xAB and apply nothing, so voice 0 stays unused.
    for (const Case& c : cases) {
        Renderer r;
        Update u;
        u.pool(0).u32(0x10, 2);
        u.voice(0).u8(0x09, 1).u8(0x08, 1);
        std::vector<uint8_t> in = u.build();
        // Overwrites the chosen header word in the built input.
        memcpy(in.data() + c.offset, &c.value, 4);
        if (c.offset == 0) in.resize(in.size());
        std::vector<uint8_t> out(c.out_size, 0xAB);
        std::string log = stderr_of([&] { EXPECT_FALSE(audren_update(r.r, in.data(), in.size(), out.data(), out.size())) << c.what; });
        for (uint8_t b : out) ASSERT_EQ(b, 0xAB) << c.what;
        EXPECT_EQ(r->voices[0].in_use, 0) << c.what;
    }
}

TEST(AudrenUpdate, VoiceFieldsAndWaveBuffers) {
    Renderer r;
    Update u;
    u.voice(0);  // not in use
    Rec v = u.voice(1);
    // In this record, byte 0x08 marks the voice new, 0x09 marks it in use, 0x0A is the wire play
    // state and 0x0B the format.
    v.u8(0x08, 1).u8(0x09, 1).u8(0x0A, 0).u8(0x0B, 6).u32(0x0C, 32000).u32(0x18, 9).f32(0x1C, 1.5f).f32(0x20, 0.25f);
    // The biquad coefficients are Q14: 16384, -8192 and 4096 read as 1.0, -0.5 and 0.25, and 100
    // and -100 read as ±100 / 16384.
    v.u8(0x24, 1).set<int16_t>(0x26, 16384).set<int16_t>(0x28, -8192).set<int16_t>(0x2A, 4096).set<int16_t>(0x2C, 100).set<int16_t>(0x2E, -100);
    v.u32(0x3C, 2).u64(0x48, 0x7000001000).i32(0x58, 1).i32(0x5C, 3).u8(0x159, 2).u16(0x15C, 1);
    for (int c = 0; c < 6; c++) v.u32(0x140 + 4 * c, 10 + c);
    u.wave(1, 0).u64(0, 0x7000002000).u64(8, 0x800).u32(0x10, 5).u32(0x14, 700).u8(0x18, 1).u8(0x19, 1).i32(0x1C, 3)
        .u64(0x20, 0x7000003000).u32(0x30, 14).u32(0x34, 600);
    // A wave buffer whose byte 0x1A is set was sent before: it is marked taken and its address is
    // not copied.
    u.wave(1, 1).u64(0, 0x7000004000).u8(0x1A, 1);  // sent before: not copied
    std::vector<uint8_t> out = r.update(u);
    const RendererVoice& voice = r->voices[1];
    EXPECT_EQ(r->voices[0].in_use, 0);
    EXPECT_EQ(voice.in_use, 1);
    EXPECT_EQ(voice.is_new, 1);
    EXPECT_EQ(voice.play_state, AUDREN_PLAYING);
    EXPECT_EQ(voice.format, 6);
    EXPECT_EQ(voice.sample_rate, 32000u);
    EXPECT_EQ(voice.channel_count, 6);
    EXPECT_EQ(voice.pitch, 1.5f);
    EXPECT_EQ(voice.volume, 0.25f);
    EXPECT_EQ(voice.buffer_count, 2u);
    EXPECT_EQ(voice.adpcm_coefficients, 0x7000001000u);
    EXPECT_EQ(voice.mix_id, 1);
    EXPECT_EQ(voice.splitter_id, 3);
    EXPECT_EQ(voice.flush_count, 2u);
    EXPECT_EQ(voice.flags, 1);
    for (int c = 0; c < 6; c++) EXPECT_EQ(voice.channel_ids[c], 10u + c);
    EXPECT_EQ(voice.biquad_enabled[0], 1);
    EXPECT_EQ(voice.biquad_just_enabled[0], 1);
    EXPECT_EQ(voice.biquad_enabled[1], 0);
    EXPECT_FLOAT_EQ(voice.biquad[0].b0, 1.0f);
    EXPECT_FLOAT_EQ(voice.biquad[0].b1, -0.5f);
    EXPECT_FLOAT_EQ(voice.biquad[0].b2, 0.25f);
    EXPECT_FLOAT_EQ(voice.biquad[0].a1, 100 * Q14);
    EXPECT_FLOAT_EQ(voice.biquad[0].a2, -100 * Q14);
    const RendererWaveBuffer& w = voice.wave[0];
    EXPECT_EQ(w.address, 0x7000002000u);
    EXPECT_EQ(w.size, 0x800u);
    EXPECT_EQ(w.start, 5u);
    EXPECT_EQ(w.end, 700u);
    EXPECT_EQ(w.loop, 1);
    EXPECT_EQ(w.end_of_stream, 1);
    EXPECT_EQ(w.loop_count, 3);
    EXPECT_EQ(w.context, 0x7000003000u);
    EXPECT_EQ(w.loop_start, 14u);
    EXPECT_EQ(w.loop_end, 600u);
    EXPECT_EQ(w.taken, 0);
    EXPECT_EQ(voice.wave[1].address, 0u);
    EXPECT_EQ(voice.wave[1].taken, 1);
    // A new voice answers zeros.
    for (int i = 0; i < 32; i++) EXPECT_EQ(out[0x40 + i], 0) << i;

    // The mixer takes it over; the next update answers its playback.
    r->voices[1].is_new = 0;
    // Voice 1's first channel id is 10, and its answer is read from playbacks[10 % 8], which is
    // playbacks[2].
    VoicePlayback& p = r->playbacks[10 % 8];
    p.played = 12345;
    p.consumed = 3;
    // Sent again as not new with flush byte 0; flush_count and the biquad's just-enabled flag keep
    // their earlier values.
    u.voice(1).u8(0x08, 0).u8(0x159, 0).u8(0x24, 1);
    out = r.update(u);
    // Voice 1's answer is the second 16-byte record, at 0x50: played at 0x50 and consumed at 0x58.
    EXPECT_EQ(le64(out, 0x50), 12345u);
    EXPECT_EQ(le32(out, 0x58), 3u);
    EXPECT_EQ(r->voices[1].biquad_just_enabled[0], 1);  // still set: the mixer clears it
    EXPECT_EQ(r->voices[1].flush_count, 2u);
}

TEST(AudrenUpdate, PlayStates) {
    struct Case {
        uint8_t before, wire, after;
    } cases[] = {
        {AUDREN_STOPPED, 0, AUDREN_PLAYING},  {AUDREN_PLAYING, 1, AUDREN_STOP_REQUESTED},
        {AUDREN_STOPPED, 1, AUDREN_STOPPED},  {AUDREN_PLAYING, 2, AUDREN_PAUSED},
        {AUDREN_PAUSED, 7, AUDREN_PAUSED},
    };
    for (const Case& c : cases) {
        Renderer r;
        r->voices[0].play_state = c.before;
        Update u;
        u.voice(0).u8(0x09, 1).u8(0x0A, c.wire);
        r.update(u);
        EXPECT_EQ(r->voices[0].play_state, c.after) << (int)c.before << " " << (int)c.wire;
    }
}

TEST(AudrenUpdate, OldRevisionsLoopForEver) {
    for (char rev : {'7', '8'}) {
        OpenParams p;
        // The revision character goes in the top byte of the word at 0x30.
        p.set(0x30, (uint32_t)rev << 24);
        Renderer r(p);
        Update u;
        u.voice(0).u8(0x09, 1).u8(0x08, 1);
        u.wave(0, 0).u64(0, 0x7000002000).i32(0x1C, 2).u32(0x30, 10).u32(0x34, 20);
        r.update(u);
        const RendererWaveBuffer& w = r->voices[0].wave[0];
        // At revision '7' the sent loop count, start and end are ignored: the count becomes -1 and
        // the bounds 0.
        EXPECT_EQ(w.loop_count, rev == '7' ? -1 : 2);
        EXPECT_EQ(w.loop_start, rev == '7' ? 0u : 10u);
        EXPECT_EQ(w.loop_end, rev == '7' ? 0u : 20u);
    }
}

TEST(AudrenUpdate, VoiceChannels) {
    Renderer r;
    Update u;
    // Word 0 is the channel id, byte 0x64 is in-use, and 24 volumes of 4 bytes each start at 0x04,
    // so index 23 sits at 0x60.
    u.channel(0).u32(0, 3).u8(0x64, 1).f32(0x04, 0.5f).f32(0x04 + 4 * 23, 2.0f);
    u.channel(1).u32(0, 4).u8(0x64, 0).f32(0x04, 0.75f);
    u.channel(2).u32(0, 8).u8(0x64, 1);  // beyond the voice count
    r->channels[4].volumes[0] = 9.0f;
    r->channels[4].in_use = 1;
    r.update(u);
    EXPECT_EQ(r->channels[3].in_use, 1);
    EXPECT_EQ(r->channels[3].volumes[0], 0.5f);
    EXPECT_EQ(r->channels[3].volumes[23], 2.0f);
    // A channel sent as not in use is cleared, but its stored volumes are kept.
    EXPECT_EQ(r->channels[4].in_use, 0);
    EXPECT_EQ(r->channels[4].volumes[0], 9.0f);  // volumes only when in use
}

TEST(AudrenUpdate, Effects) {
    Renderer r;  // 4 effects
    Update u;
    Rec bq = u.effect(0);
    bq.u8(0, 6).u8(1, 1).u8(2, 1).u32(4, 1).u32(0x18, 2);
    bq.u8(0x20, 0).u8(0x21, 1).u8(0x26, 2).u8(0x27, 3).set<int16_t>(0x2C, 8192).set<int16_t>(0x32, -4096).u8(0x36, 9);
    Rec aux = u.effect(1);
    aux.u8(0, 2).u8(2, 0).u32(4, 0).u8(0x20, 4).u8(0x38, 5).u32(0x50, 30).u32(0x58, 960).u64(0x60, 0x7000010000).u64(0x70, 0x7000020000);
    Rec rv = u.effect(2);
    // Reverb parameters are Q14: 48 << 14 matches the 48 samples per ms used below, 10 << 14 gives
    // a 10 ms pre-delay and 2 << 14 a 2 s decay.
    rv.u8(0, 4).u8(1, 1).u8(2, 1).u16(0x2C, 2).u16(0x2E, 2).i32(0x30, 48 << 14).i32(0x38, 1 << 14).i32(0x3C, 10 << 14);
    rv.i32(0x44, 1 << 14).i32(0x48, 2 << 14).i32(0x60, 77);
    u.effect(3).u8(0, 3).u8(2, 1);
    u.effect(4).u8(0, 6).u8(2, 1);  // beyond the effect count: answered, not stored
    std::string log;
    std::vector<uint8_t> out;
    log = stderr_of([&] { out = r.update(u); });
    // Five 16-byte effect answers, including one for effect 4, which has no slot.
    EXPECT_EQ(le32(out, 0x14), 5u * 16);
    // Effects whose byte 2 is 1 answer 3; effect 1, with byte 2 at 0, answers 4.
    const uint8_t want_states[5] = {3, 4, 3, 3, 3};
    for (int i = 0; i < 5; i++) EXPECT_EQ(out[0x40 + 16 * i], want_states[i]) << i;

    const RendererEffect& e0 = r->effects[0];
    EXPECT_EQ(e0.type, 6);
    EXPECT_EQ(e0.mix_id, 1u);
    EXPECT_EQ(e0.processing_order, 2u);
    EXPECT_EQ(e0.biquad.channel_count, 6);
    EXPECT_EQ(e0.biquad.inputs[1], 1);
    EXPECT_EQ(e0.biquad.outputs[1], 3);
    // 8192 and -4096 in Q14 give 0.5 and -0.25.
    EXPECT_FLOAT_EQ(e0.biquad.coefficients.b0, 0.5f);
    EXPECT_FLOAT_EQ(e0.biquad.coefficients.a1, -0.25f);
    const AuxState& a = r->effects[1].aux;
    EXPECT_EQ(a.channel_count, 24u);
    EXPECT_EQ(a.inputs[0], 4);
    EXPECT_EQ(a.outputs[0], 5);
    EXPECT_EQ(a.ring_length, 960u);
    EXPECT_EQ(a.send_info, 0x7000010000u);
    EXPECT_EQ(a.return_info, 0x7000020000u);
    const ReverbState& rs = r->effects[2].reverb;
    ASSERT_EQ(rs.initialised, 1u);
    EXPECT_EQ(rs.kept, 77u);
    EXPECT_EQ(rs.pre_delay.max_length, 150u * 48);
    EXPECT_EQ(rs.feedback[3].max_length, (uint32_t)roundf(170.615295f * 48));
    // Taps at the tabled times after a 10 ms pre-delay, 48 samples per ms.
    const float times[10] = {0.0f, 3.5f, 2.8f, 3.9f, 2.7f, 13.4f, 7.9f, 8.4f, 9.9f, 12.0f};
    const float gains[10] = {0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.68f, 0.68f};
    for (int i = 0; i < 10; i++) {
        // Example: tap 1 at 3.5 ms gives round((3.5 + 10) × 48) + 1 = 649.
        EXPECT_EQ(rs.early_delay[i], (uint32_t)roundf((times[i] + 10) * 48) + 1) << i;
        // Taps 4 and 5 are halved because the reverb was sent with 2 channels.
        EXPECT_FLOAT_EQ(rs.early_gain[i], gains[i] * (i == 4 || i == 5 ? 0.5f : 1.0f)) << i;  // 2 channels
    }
    // round(22.5 × 48) = 1080.
    EXPECT_EQ(rs.late_delay, (uint32_t)roundf((10 + 12.5f) * 48));  // early mode 0
    // Decay 2 s: each line loses 60 dB over 2 s of samples (before the 0.7071).
    for (int j = 0; j < 4; j++) {
        float len = (float)(rs.feedback[j].length + rs.all_pass[j].length);
        // 96000 is 2 s × 48000 samples; 10^(-3 × len / 96000) is a 60 dB amplitude loss over that
        // time for a line of len samples.
        EXPECT_NEAR(rs.decay_gain[j], powf(10.0f, -3.0f * len / 96000.0f) * 0.7071f, 1e-5f) << j;
    }

    // Equal parameters change nothing; a decay of 0 gives 10^-1 x 0.7071;
    // a channel count other than 1, 2, 4 or 6 is ignored.
    r->effects[2].reverb.decay_gain[0] = 5.0f;
    u.effect(2).u8(1, 0);
    r.update(u);
    EXPECT_EQ(r->effects[2].reverb.decay_gain[0], 5.0f);
    u.effect(2).i32(0x48, 0);
    r.update(u);
    EXPECT_NEAR(r->effects[2].reverb.decay_gain[0], 0.1f * 0.7071f, 1e-6f);
    // Channel count 3 is refused, so the whole record is ignored and the gain stays at its decay-0
    // value even though the decay changed.
    u.effect(2).u16(0x2E, 3).i32(0x48, 1 << 14);
    r.update(u);
    EXPECT_NEAR(r->effects[2].reverb.decay_gain[0], 0.1f * 0.7071f, 1e-6f);
    // Logged the first time in the process only.
    static bool first = true;
    EXPECT_EQ(count_of(log, "[audren] effect type 3 used (not implemented): slot 3 mix 0 enabled 1\n"), first ? 1 : 0)
        << log;
    first = false;
}

TEST(AudrenUpdate, SplittersV1AndV2) {
    struct Case {
        const char* what;
        int version;   // of the records written
        int records;
        const char* form;  // as logged
        bool read_right;   // the volumes land where written
    } cases[] = {
        {"two v1 records", 1, 2, "v1", true},
        {"two v2 records", 2, 2, "v2", true},
        {"one v2 record is read as v1", 2, 1, "v1", false},
    };
    for (const Case& c : cases) {
        // Sending info for splitter 9 exercises an id beyond the 4 splitters.
        Renderer r;  // 4 splitters, 8 destinations
        Splitters s;
        s.info(1, {5, 6}).info(9, {1}).info(0, {2});
        // Record k aims destination 5 + k at mix 1 + k with volumes 0.5 and 0.25.
        for (int k = 0; k < c.records; k++) s.destination(c.version, 5 + k, 1 + k, {0.5f, 0.25f}, 1);
        Update u;
        u.splitters.bytes = s.build();
        std::string log = stderr_of([&] { r.update(u); });
        EXPECT_EQ(r->splitters[1].destination_count, 2) << c.what;
        EXPECT_EQ(r->splitters[1].destination_ids[1], 6u) << c.what;
        EXPECT_EQ(r->splitters[0].destination_count, 1) << c.what;
        EXPECT_EQ(r->splitters[0].destination_ids[0], 2u) << c.what;
        const SplitterDestination& d = r->destinations[5];
        // A lone v2 record is parsed as v1, so destination 5 does not get the mix and volume that
        // were written.
        EXPECT_EQ(d.in_use == 1 && d.mix_id == 1 && d.volumes[1] == 0.25f, c.read_right) << c.what;
        if (c.read_right) {
            // A destination that newly comes into use takes its current volumes as its previous
            // ones.
            EXPECT_EQ(d.previous_volumes[0], 0.5f) << c.what;  // newly in use
            EXPECT_EQ(r->destinations[6].mix_id, 2u) << c.what;
        }
        (void)log;
    }
}

TEST(AudrenUpdate, SplitterInfoStopsAtABadRecord) {
    Renderer r;
    Splitters s;
    s.info(1, {3});
    // Sixteen zero bytes lack the info magic; parsing stops there, so splitter 2's record is never
    // read.
    s.bytes.resize(s.bytes.size() + 16);  // a record without its magic
    s.info(2, {4});
    Update u;
    u.splitters.bytes = s.build();
    r.update(u);
    EXPECT_EQ(r->splitters[1].destination_count, 1);
    EXPECT_EQ(r->splitters[2].destination_count, 0);
}

TEST(AudrenUpdate, MixForms) {
    struct Case {
        char revision;
        bool dirty_section;
        bool read_as_dirty;
    } cases[] = {{'6', true, false}, {'7', true, true}, {'7', false, false}, {'8', true, true}};
    for (const Case& c : cases) {
        OpenParams p;
        p.set(0x30, (uint32_t)c.revision << 24);
        Renderer r(p);  // 3 mixes
        Update u;
        auto fill = [&](Rec m, int32_t id) {
            // Row 1, column 2 of the mix's volume matrix is at 0x24 + 4 × (24 + 2) = 0x8C.
            m.f32(0, 0.5f).u32(0x08, 30).u8(0x0C, 1).i32(0x10, id).f32(0x24 + 4 * (24 * 1 + 2), 0.75f).i32(0x924, 0).i32(0x928, -1);
        };
        if (c.dirty_section) {
            // A 32-byte header with the 0xCAFEBABE magic and a count of 1, then one 2352-byte mix
            // whose id 2 places it in mixes[2].
            Rec head = u.mixes.add(32);
            head.u32(0, 0xCAFEBABE).u32(4, 1);
            fill(u.mixes.add(2352), 2);
        } else {
            fill(u.mix(0), 0);
            fill(u.mix(1), 0);
        }
        stderr_of([&] { r.update(u); });
        // Revisions '7' and '8' read a section that starts with the magic in the dirty form;
        // revision '6' never does.
        if (c.read_as_dirty) {
            EXPECT_EQ(r->mixes[2].in_use, 1) << c.revision;
            EXPECT_EQ(r->mixes[0].in_use, 0) << c.revision;
            EXPECT_EQ(r->mixes[2].buffer_count, 24u);
            EXPECT_EQ(r->mixes[2].volumes[1][2], 0.75f);
            EXPECT_EQ(r->mixes[2].volume, 0.5f);
            EXPECT_NE(r->mixes[2].samples, nullptr);
        } else if (!c.dirty_section) {
            EXPECT_EQ(r->mixes[0].in_use, 1) << c.revision;
            EXPECT_EQ(r->mixes[1].in_use, 1) << c.revision;
            EXPECT_EQ(r->mixes[2].in_use, 0) << c.revision;
        } else {
            // Read as plain records: the header word is mix 0's volume.
            EXPECT_EQ(r->mixes[2].in_use, 0) << c.revision;
            uint32_t bits;
            // Compares the float's raw bits, since the magic read as a float is not a usable
            // value.
            memcpy(&bits, &r->mixes[0].volume, 4);
            EXPECT_EQ(bits, 0xCAFEBABEu) << c.revision;
        }
    }
}

TEST(AudrenUpdate, DirtyMixCountIsBoundByTheSection) {
    Renderer r;
    Update u;
    // The count claims 0x7FFFFFFF mixes, but only one record follows, so the count is limited by
    // the section size.
    u.mixes.add(32).u32(0, 0xCAFEBABE).u32(4, 0x7FFFFFFF);
    u.mixes.add(2352).u8(0x0C, 1).i32(0x10, 1);
    stderr_of([&] { r.update(u); });
    EXPECT_EQ(r->mixes[1].in_use, 1);
}

TEST(AudrenUpdate, DeviceSinkLastOneWins) {
    Renderer r;
    Update u;
    // Sinks 0 and 2 have type byte 1, and sink 1 has type 2. The last type-1 sink sets the state,
    // and its 9 inputs are expected back as 6.
    u.sink(0).u8(0, 1).u8(1, 1).u32(0x120, 2).u8(0x124, 4).u8(0x125, 5);
    u.sink(1).u8(0, 2).u8(1, 1).u32(0x120, 1);
    u.sink(2).u8(0, 1).u8(1, 1).u32(0x120, 9).u8(0x124, 7).u8(0x129, 3);
    std::vector<uint8_t> out = r.update(u);
    EXPECT_EQ(r->sink.in_use, 1);
    EXPECT_EQ(r->sink.input_count, 6);
    EXPECT_EQ(r->sink.inputs[0], 7);
    EXPECT_EQ(r->sink.inputs[5], 3);
    // The sink answer holds 32 bytes for each of the three records sent.
    EXPECT_EQ(le32(out, 0x1C), 96u);
}
