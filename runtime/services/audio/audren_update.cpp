/*
 * Applies one update request from the game to a renderer and writes the response. locate splits
 * the request into sections using the sizes in its header. Under the renderer's lock, pools,
 * channels, voices, effects, splitters, mixes and sinks are then copied into the records the mixer
 * reads, while status entries go to the response in that same order through one advancing cursor.
 * The frame counter is read inside the lock and written at the response's end after unlocking.
 * Diagnostics switched on by the environment log entries or dump raw data to files.
 */
#include "services/audio/audren_update.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "services/audio/audren_effect_params.h"

namespace {

constexpr uint32_t MAGIC_SNDH = 0x48444E53;  // "SNDH"
constexpr uint32_t MAGIC_SNDI = 0x49444E53;  // "SNDI"
constexpr uint32_t MAGIC_SNDD = 0x44444E53;  // "SNDD"
// Q14 fixed point, where 16384 is 1.0: a raw 8192 gives 0.5 and -16384 gives -1.0.
constexpr float kQ14 = 1.0f / 16384.0f;

// One bit per effect type 1 to 31, so each type is logged only on its first use in the process.
std::atomic<uint32_t> g_effect_types_seen{0};
// These counters cap how often the splitter and rejection messages are logged and number the
// updates for the dumps; all renderers share them.
std::atomic<int> g_splitter_logs{0};
std::atomic<int> g_rejected_logs{0};
std::atomic<long> g_updates{0};
std::atomic<bool> g_wave_dumped{false};

// Diagnostics switched on by the environment (read once).
bool env_on(const char* name) { return env_get(name) != nullptr; }
// A function-local static, so the environment is read on the first call only.
bool audio_log() {
    static const bool on = env_on("QUINTREL_AUDIO_LOG");
    return on;
}
bool dump_updates() {
    static const bool on = env_on("QUINTREL_AUDIO_DUMP");
    return on;
}
bool dump_wave_buffer() {
    static const bool on = env_on("QUINTREL_AUDIO_DUMPWB");
    return on;
}

// The last logged copy of the first 16 effect entries (QUINTREL_AUDIO_LOG).
pthread_mutex_t g_effect_log_lock = PTHREAD_MUTEX_INITIALIZER;
// Shared by all renderers, so g_effect_log_lock guards it. A slot is logged again only when its
// entry's bytes differ from the copy.
uint8_t g_effect_logged[16][192];
bool g_effect_logged_valid[16];

// Each reader copies the field byte by byte, so offsets need no alignment.
uint16_t u16(const uint8_t* p, uint64_t off) {
    uint16_t v;
    memcpy(&v, p + off, 2);
    return v;
}
uint32_t u32(const uint8_t* p, uint64_t off) {
    uint32_t v;
    memcpy(&v, p + off, 4);
    return v;
}
int32_t i32(const uint8_t* p, uint64_t off) { return (int32_t)u32(p, off); }
int16_t s16(const uint8_t* p, uint64_t off) { return (int16_t)u16(p, off); }
uint64_t u64(const uint8_t* p, uint64_t off) {
    uint64_t v;
    memcpy(&v, p + off, 8);
    return v;
}
void put32(uint8_t* p, uint64_t off, uint32_t v) { memcpy(p + off, &v, 4); }
void put64(uint8_t* p, uint64_t off, uint64_t v) { memcpy(p + off, &v, 8); }

uint32_t min32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Where the sections lie in the request, all inside it.
struct Layout {
    uint32_t revision;
    uint64_t pools, pool_size;
    uint64_t channels, channel_size;
    uint64_t voices, voice_size;
    uint64_t effects, effect_size;
    uint64_t splitters, splitter_size;
    uint64_t mixes, mix_size;
    uint64_t sinks, sink_size;
    uint32_t performance_size;
};

// The front sections follow the header in a fixed order (behaviour, pools, channels, voices,
// effects, then splitters). The back sections are placed by counting back from the total size:
// mixes, sinks, then performance. The splitter section is whatever lies between. Example: total
// 0x1000, performance 0x10, sinks 0x140 and mixes 0x930 give back = 0xA80, mixes at 0x580 and
// sinks at 0xEB0. The sizes are 32-bit values added in 64 bits, so the sums cannot wrap.
bool locate(const uint8_t* in, uint64_t in_size, Layout* l) {
    if (in_size < AUDREN_UPDATE_HEADER) return false;
    l->revision = u32(in, 0x00);
    uint64_t behaviour = u32(in, 0x04);
    l->pool_size = u32(in, 0x08);
    l->voice_size = u32(in, 0x0C);
    l->channel_size = u32(in, 0x10);
    l->effect_size = u32(in, 0x14);
    l->mix_size = u32(in, 0x18);
    l->sink_size = u32(in, 0x1C);
    l->performance_size = u32(in, 0x20);
    uint64_t total = u32(in, 0x3C);
    l->pools = AUDREN_UPDATE_HEADER + behaviour;
    l->channels = l->pools + l->pool_size;
    l->voices = l->channels + l->channel_size;
    l->effects = l->voices + l->voice_size;
    l->splitters = l->effects + l->effect_size;
    uint64_t back = (uint64_t)l->performance_size + l->sink_size + l->mix_size;
    // The total must lie within the request, and the back sections within the total, so the
    // subtraction below cannot wrap.
    if (total > in_size || back > total) return false;
    l->mixes = total - back;
    l->sinks = l->mixes + l->mix_size;
    if (l->splitters > l->mixes) return false;  // the front sections overlap the back ones
    l->splitter_size = l->mixes - l->splitters;
    return true;
}

void update_channels(AudioRenderer* r, const uint8_t* in, const Layout& l) {
    // Entries past the renderer's voice count are not read. Each entry names its own record, and
    // ids out of range are skipped.
    uint32_t count = min32((uint32_t)(l.channel_size / AUDREN_CHANNEL_ENTRY), r->voice_count);
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* e = in + l.channels + (uint64_t)i * AUDREN_CHANNEL_ENTRY;
        uint32_t id = u32(e, 0);
        if (id >= r->voice_count) continue;
        RendererChannel* ch = &r->channels[id];
        ch->in_use = e[0x64];
        // Volumes are copied only for channels in use, so an unused channel keeps its last
        // volumes.
        if (ch->in_use) memcpy(ch->volumes, e + 4, sizeof ch->volumes);
    }
}

void read_biquad(RendererBiquad* b, const uint8_t* e) {
    *b = {s16(e, 2) * kQ14, s16(e, 4) * kQ14, s16(e, 6) * kQ14, s16(e, 8) * kQ14, s16(e, 10) * kQ14};
}

// One in-use voice entry into its voice slot.
void log_wave_buffer(const AudioRenderer* r, uint32_t slot, int k);
void dump_adpcm_buffer(const RendererVoice* v, const RendererWaveBuffer* wb);

// A new entry resets the record first: no mix or splitter (-1), every wave buffer slot marked
// taken, stopped and flagged new. Play-state byte 0 plays and 2 pauses. Byte 1 requests a stop
// only for a voice that is not already stopped, so a stopped voice never goes back to a pending
// stop. Other values keep the current state.
void update_voice(AudioRenderer* r, uint32_t slot, const uint8_t* e) {
    RendererVoice* v = &r->voices[slot];
    bool is_new = e[0x08] != 0;
    if (is_new) {
        *v = {};
        v->mix_id = -1;
        v->splitter_id = -1;
        for (RendererWaveBuffer& wb : v->wave) wb.taken = 1;
        v->is_new = 1;
        v->play_state = AUDREN_STOPPED;
    }
    v->in_use = 1;
    switch (e[0x0A]) {
    case 0: v->play_state = AUDREN_PLAYING; break;
    case 1:
        if (v->play_state != AUDREN_STOPPED) v->play_state = AUDREN_STOP_REQUESTED;
        break;
    case 2: v->play_state = AUDREN_PAUSED; break;
    default: break;
    }
    v->format = e[0x0B];
    v->sample_rate = u32(e, 0x0C);
    uint32_t channels = u32(e, 0x18);
    // The channel count is capped at AUDREN_VOICE_CHANNELS; any channel_ids beyond it are still
    // read.
    v->channel_count = (uint8_t)(channels > AUDREN_VOICE_CHANNELS ? AUDREN_VOICE_CHANNELS : channels);
    memcpy(&v->pitch, e + 0x1C, 4);
    memcpy(&v->volume, e + 0x20, 4);
    v->buffer_count = u32(e, 0x3C);
    v->adpcm_coefficients = u64(e, 0x48);
    v->mix_id = i32(e, 0x58);
    v->splitter_id = i32(e, 0x5C);
    for (uint32_t c = 0; c < AUDREN_VOICE_CHANNELS; c++) v->channel_ids[c] = u32(e, 0x140 + 4 * c);
    v->flags = u16(e, 0x15C);
    // Flush requests add up across updates; nothing here clears the count.
    v->flush_count += e[0x159];
    for (int f = 0; f < 2; f++) {
        const uint8_t* bq = e + 0x24 + 12 * f;
        // The flag is raised only on an off-to-on change and is not cleared here.
        if (bq[0] && !v->biquad_enabled[f]) {
            v->biquad_just_enabled[f] = 1;
            if (audio_log())
                rt_log("[audren] v%ld biquad%d on: %d %d %d / %d %d\n", (long)slot, f, s16(bq, 2), s16(bq, 4), s16(bq, 6),
                       s16(bq, 8), s16(bq, 10));
        }
        v->biquad_enabled[f] = bq[0];
        read_biquad(&v->biquad[f], bq);
    }
    if (is_new && v->channel_count)
        for (uint32_t c = 0; c < v->channel_count; c++)
            memset(r->playbacks[v->channel_ids[c] % r->voice_count].valid, 0, 4);
    // The first channel's playback decides which wave buffers are still valid for the whole voice.
    VoicePlayback* p = &r->playbacks[v->channel_ids[0] % r->voice_count];
    // For revisions up to '7' the loop fields of the entry are not used: loop_count becomes -1 and
    // both loop bounds become 0.
    bool old_form = audren_revision_at_most(r, '7');
    for (int k = 0; k < 4; k++) {
        RendererWaveBuffer* wb = &v->wave[k];
        const uint8_t* w = e + 0x60 + 56 * k;
        // A slot that is still taken and no longer valid in the playback loses its address, even
        // when the entry brings no new buffer.
        if (!p->valid[k] && wb->taken) wb->address = 0;
        // A nonzero byte at 0x1A means the entry gives no new buffer for this slot, and the slot
        // is kept as it is.
        if (w[0x1A] != 0) continue;
        wb->address = u64(w, 0x00);
        wb->size = u64(w, 0x08);
        wb->start = u32(w, 0x10);
        wb->end = u32(w, 0x14);
        wb->loop = w[0x18];
        wb->end_of_stream = w[0x19];
        wb->loop_count = i32(w, 0x1C);
        wb->context = u64(w, 0x20);
        wb->loop_start = u32(w, 0x30);
        wb->loop_end = u32(w, 0x34);
        if (old_form) {
            wb->loop_count = -1;
            wb->loop_start = 0;
            wb->loop_end = 0;
        }
        // Clearing taken marks the slot as holding a buffer newly given by the game.
        wb->taken = 0;
        if (audio_log()) log_wave_buffer(r, slot, k);
        // Only ADPCM buffers with coefficients and more than 1 MiB of data are candidates for the
        // one-time dump.
        if (dump_wave_buffer() && v->format == AUDREN_FORMAT_ADPCM && v->adpcm_coefficients && wb->size > (1u << 20))
            dump_adpcm_buffer(v, wb);
    }
}

void log_wave_buffer(const AudioRenderer* r, uint32_t slot, int k) {
    const RendererVoice* v = &r->voices[slot];
    const RendererWaveBuffer* wb = &v->wave[k];
    rt_log("[audren] f%llu v%ld wb%d fmt %u rate %u ch %u pitch %.3f vol %.3f mix %d res %u addr %llx size %llx "
           "[%u,%u) loop %u/%d eos %u ctx %llx ds %llx\n",
           (unsigned long long)r->frame_counter, (long)slot, k, v->format, v->sample_rate, v->channel_count, v->pitch,
           v->volume, v->mix_id, v->channel_ids[0], (unsigned long long)wb->address, (unsigned long long)wb->size,
           wb->start, wb->end, wb->loop, wb->loop_count, wb->end_of_stream, (unsigned long long)wb->context,
           (unsigned long long)v->adpcm_coefficients);
    // The 19 coefficients are read from guest memory only when all 38 bytes lie in the guest
    // range.
    if (!v->adpcm_coefficients || !plat_guest_range_contains(v->adpcm_coefficients, 19 * 2)) return;
    char line[256];
    int len = snprintf(line, sizeof line, "[audren]   coefs v%ld:", (long)slot);
    for (int i = 0; i < 19; i++) {
        int16_t c;
        memcpy(&c, (const void*)(uintptr_t)(v->adpcm_coefficients + 2 * i), 2);
        len += snprintf(line + len, sizeof line - len, " %d", c);
    }
    rt_log("%s\n", line);
}

// QUINTREL_AUDIO_DUMPWB: the first large ADPCM buffer, once per process,
// with what decoding it needs (sizes, coefficients, context).
void dump_adpcm_buffer(const RendererVoice* v, const RendererWaveBuffer* wb) {
    // exchange runs last, so the once-only flag is spent only by a buffer that passed every range
    // check; after that, nothing more is dumped even if fopen fails.
    if (!plat_guest_range_contains(wb->address, wb->size) || !plat_guest_range_contains(v->adpcm_coefficients, 32) ||
        (wb->context && !plat_guest_range_contains(wb->context, 6)) || wb->size > UINT32_MAX ||
        g_wave_dumped.exchange(true))
        return;
    int16_t context[3] = {};
    if (wb->context) memcpy(context, (const void*)(uintptr_t)wb->context, sizeof context);
    FILE* f = fopen("build/wb_dump.bin", "wb");
    if (!f) return;
    // File layout: four u32 (size, start, end, whether a context exists), 32 bytes of
    // coefficients, the three context values, then the buffer's bytes.
    uint32_t head[4] = {(uint32_t)wb->size, wb->start, wb->end, wb->context ? 1u : 0u};
    fwrite(head, 1, sizeof head, f);
    fwrite((const void*)(uintptr_t)v->adpcm_coefficients, 1, 32, f);
    fwrite(context, 1, sizeof context, f);
    fwrite((const void*)(uintptr_t)wb->address, 1, wb->size, f);
    fclose(f);
    rt_log("[audren] dumped wave buffer %llx (%llx bytes) ds %llx ctx %d %d %d\n", (unsigned long long)wb->address,
           (unsigned long long)wb->size, (unsigned long long)v->adpcm_coefficients, context[0], context[1], context[2]);
}

// The header reports 16 bytes per entry even when the response runs out of room and the loop stops
// early. Each status entry's first byte is 3 for an enabled effect and 4 for a disabled one.
// Entries past the renderer's effect count still get a status but change no record.
void update_effects(AudioRenderer* r, const uint8_t* in, const Layout& l, uint8_t* out, uint64_t out_size,
                    uint64_t* cursor) {
    uint32_t count = (uint32_t)(l.effect_size / AUDREN_EFFECT_ENTRY);
    put32(out, 0x14, count * 16);
    for (uint32_t i = 0; i < count; i++) {
        if (*cursor + 16 > out_size) break;
        const uint8_t* e = in + l.effects + (uint64_t)i * AUDREN_EFFECT_ENTRY;
        uint8_t type = e[0], enabled = e[2];
        bool is_new = e[1] != 0;
        out[*cursor] = enabled ? 3 : 4;
        *cursor += 16;
        if (i < r->effect_count) {
            RendererEffect* fx = &r->effects[i];
            // A slot whose type changes clears its reverb state, so a reverb taking over the slot
            // starts from zeroed lines and initialises again.
            if (fx->type != type) {
                fx->reverb.initialised = 0;
                memset(fx->reverb.working, 0, sizeof fx->reverb.working);
            }
            fx->type = type;
            fx->enabled = enabled;
            fx->mix_id = u32(e, 0x04);
            fx->processing_order = u32(e, 0x18);
            // Only these three types have their parameters parsed; for any other type, only its
            // type, enable flag, mix and order are kept.
            if (type == AUDREN_EFFECT_BIQUAD) audren_biquad_params(fx, e, is_new);
            else if (type == AUDREN_EFFECT_REVERB) audren_reverb_params(fx, e, is_new);
            else if (type == AUDREN_EFFECT_AUX) audren_aux_params(fx, e);
        }
        if (audio_log() && i < 16) {
            pthread_mutex_lock(&g_effect_log_lock);
            if (!g_effect_logged_valid[i] || memcmp(g_effect_logged[i], e, AUDREN_EFFECT_ENTRY) != 0) {
                memcpy(g_effect_logged[i], e, AUDREN_EFFECT_ENTRY);
                g_effect_logged_valid[i] = true;
                char line[512];
                int len = snprintf(line, sizeof line, "[audren] f%llu effect %u:", (unsigned long long)r->frame_counter, i);
                for (int w = 0; w < 28; w++) len += snprintf(line + len, sizeof line - len, " %08x", u32(e, 4 * w));
                rt_log("%s\n", line);
            }
            pthread_mutex_unlock(&g_effect_log_lock);
        }
        // Types 1 to 31 map onto the 32-bit mask. fetch_or returns the earlier bits, so only the
        // first use of a type logs.
        if (type >= 1 && type <= 31) {
            uint32_t bit = 1u << (type - 1);
            if (!(g_effect_types_seen.fetch_or(bit) & bit)) {
                bool known = type == AUDREN_EFFECT_AUX || type == AUDREN_EFFECT_REVERB || type == AUDREN_EFFECT_BIQUAD;
                rt_log("[audren] effect type %u used%s: slot %u mix %d enabled %u\n", type,
                       known ? "" : " (not implemented)", i, i32(e, 0x04), enabled);
            }
        }
    }
}

// The section starts with an SNDH header holding the info count at 4 and the destination count at
// 8, and its records begin at byte 32. Each SNDI record carries its splitter id at 4 and n
// destination ids from 16, and the next record starts 28 + 4n bytes on. SNDD destination records
// follow the last SNDI one. Every read is bounded by the section's size.
void update_splitters(AudioRenderer* r, const uint8_t* in, const Layout& l) {
    if (!r->splitter_count || !r->destination_count || l.splitter_size < 32) return;
    const uint8_t* d = in + l.splitters;
    uint64_t size = l.splitter_size;
    if (u32(d, 0) != MAGIC_SNDH) return;
    uint32_t info_count = u32(d, 4), dest_count = u32(d, 8);
    uint64_t pos = 32;
    for (uint32_t i = 0; i < info_count && pos + 16 <= size; i++) {
        int32_t n = i32(d, pos + 12);
        if (u32(d, pos) != MAGIC_SNDI || n < 0 || pos + 16 + 4 * (uint64_t)n > size) break;
        int32_t id = i32(d, pos + 4);
        if (id >= 0 && (uint32_t)id < r->splitter_count) {
            RendererSplitter* s = &r->splitters[id];
            // Destinations beyond AUDREN_SPLITTER_DESTINATIONS are dropped, but the position still
            // moves past all n of them.
            s->destination_count = n < (int32_t)AUDREN_SPLITTER_DESTINATIONS ? n : (int32_t)AUDREN_SPLITTER_DESTINATIONS;
            for (int32_t k = 0; k < s->destination_count; k++) s->destination_ids[k] = u32(d, pos + 16 + 4 * (uint64_t)k);
        }
        pos += 28 + 4 * (uint64_t)n;
    }
    // Destination records are 144 bytes instead of 112 when the first record's magic does not
    // recur 112 bytes on but does recur 144 bytes on; this is tested only with at least two
    // destinations and 148 bytes left.
    bool v2 = dest_count >= 2 && pos + 148 <= size && u32(d, pos + 112) != MAGIC_SNDD &&
              u32(d, pos + 144) == MAGIC_SNDD;
    uint64_t record = v2 ? 144 : 112;
    uint64_t in_use_at = v2 ? 0x84 : 0x6C;
    // The walk ends at the first record that lacks the magic or does not fit.
    for (uint32_t k = 0; k < dest_count && pos + record <= size && u32(d, pos) == MAGIC_SNDD; k++, pos += record) {
        int32_t id = i32(d, pos + 4);
        if (id < 0 || (uint32_t)id >= r->destination_count) continue;
        SplitterDestination* dst = &r->destinations[id];
        dst->mix_id = u32(d, pos + 0x68);
        memcpy(dst->volumes, d + pos + 8, sizeof dst->volumes);
        uint8_t in_use = d[pos + in_use_at], reset = d[pos + in_use_at + 1];
        // Previous volumes are set to the current ones on a reset or when a destination comes into
        // use, so the two start out equal.
        if (reset || (in_use && !dst->in_use)) memcpy(dst->previous_volumes, dst->volumes, sizeof dst->volumes);
        dst->in_use = in_use;
    }
    // At most 6 lines in all: logged whenever infos were updated, or when nothing has been logged
    // yet.
    if (info_count != 0 || g_splitter_logs.load() == 0) {
        if (g_splitter_logs.fetch_add(1) < 6)
            rt_log("[audren] splitters: %u updated, %u destinations (%s)\n", info_count, dest_count, v2 ? "v2" : "v1");
    }
}

// Ids outside the renderer's mixes are ignored. The change test compares the record before it is
// overwritten, and counts a mix with no samples yet as changed, so each mix is logged on its first
// record.
void update_mix(AudioRenderer* r, const uint8_t* m, int64_t id) {
    if (id < 0 || id >= (int64_t)r->mix_count) return;
    RendererMix* mix = &r->mixes[id];
    float volume;
    memcpy(&volume, m, 4);
    uint32_t buffers = min32(u32(m, 0x08), AUDREN_MIX_BUFFERS);
    uint8_t in_use = m[0x0C];
    int32_t dest = i32(m, 0x924), splitter = i32(m, 0x928);
    bool changed = mix->volume != volume || mix->buffer_count != buffers || mix->in_use != in_use ||
                   mix->destination_mix != dest || mix->destination_splitter != splitter ||
                   memcmp(mix->volumes, m + 0x24, sizeof mix->volumes) != 0 || !mix->samples;
    mix->volume = volume;
    mix->buffer_count = buffers;
    mix->in_use = in_use;
    mix->destination_mix = dest;
    mix->destination_splitter = splitter;
    memcpy(mix->volumes, m + 0x24, sizeof mix->volumes);
    if (!mix->samples) {
        // Same cap as audren_frame_size. A zero frame size still allocates one float per buffer.
        uint32_t n = r->samples_per_frame < AUDREN_MAX_FRAME ? r->samples_per_frame : AUDREN_MAX_FRAME;
        mix->samples = (float*)calloc((size_t)AUDREN_MIX_BUFFERS * (n ? n : 1), sizeof(float));
    }
    if (!changed) return;
    char line[4096];
    int len = snprintf(line, sizeof line, "[audren] mix %d used %u vol %.3f bufs %u dest %d splitter %d:", (int)id,
                       in_use, volume, buffers, dest, splitter);
    for (uint32_t s = 0; s < AUDREN_MIX_BUFFERS; s++)
        for (uint32_t t = 0; t < AUDREN_MIX_BUFFERS; t++)
            if (mix->volumes[s][t] != 0.0f && len < (int)sizeof line - 32)
                len += snprintf(line + len, sizeof line - len, " %u>%u=%.3f", s, t, mix->volumes[s][t]);
    rt_log("%s\n", line);
}

void update_mixes(AudioRenderer* r, const uint8_t* in, const Layout& l) {
    const uint8_t* m = in + l.mixes;
    // Revisions after '6' may send only the changed mixes: the magic at 0, a count at 4 and
    // records from byte 32, each naming its mix at 0x10. The count is cut to what fits: a section
    // of 32 + 2 records with a count of 5 updates 2 mixes. Otherwise the records are in mix order
    // and the index is the id.
    if (!audren_revision_at_most(r, '6') && l.mix_size >= 32 && u32(m, 0) == AUDREN_DIRTY_MIX_MAGIC) {
        uint64_t count = u32(m, 4);
        uint64_t fit = (l.mix_size - 32) / AUDREN_MIX_RECORD;
        if (count > fit) count = fit;
        for (uint64_t i = 0; i < count; i++) {
            const uint8_t* rec = m + 32 + i * AUDREN_MIX_RECORD;
            update_mix(r, rec, i32(rec, 0x10));
        }
        return;
    }
    uint64_t count = l.mix_size / AUDREN_MIX_RECORD;
    for (uint64_t i = 0; i < count; i++) update_mix(r, m + i * AUDREN_MIX_RECORD, (int64_t)i);
}

void update_sinks(AudioRenderer* r, const uint8_t* in, const Layout& l) {
    uint64_t count = l.sink_size / AUDREN_SINK_RECORD;
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t* s = in + l.sinks + i * AUDREN_SINK_RECORD;
        // Only records whose first byte is 1 are read, and each of them overwrites the one
        // r->sink, so the last such record wins.
        if (s[0] != 1) continue;
        r->sink.in_use = s[1];
        uint32_t inputs = u32(s, 0x120);
        r->sink.input_count = (uint8_t)(inputs > AUDREN_SINK_INPUTS ? AUDREN_SINK_INPUTS : inputs);
        // All AUDREN_SINK_INPUTS input bytes are copied, whatever the input count.
        memcpy(r->sink.inputs, s + 0x124, AUDREN_SINK_INPUTS);
    }
}

}  // namespace

// A request whose sections do not fit, or a response too small for its header, leaves the renderer
// and the response untouched; this is logged at most 4 times.
bool audren_update(AudioRenderer* r, const uint8_t* in, uint64_t in_size, uint8_t* out, uint64_t out_size) {
    Layout l;
    if (!locate(in, in_size, &l) || out_size < AUDREN_UPDATE_HEADER) {
        if (g_rejected_logs.fetch_add(1) < 4)
            rt_log("[audren] update ignored: its sections do not fit its buffers (in %llu, out %llu)\n",
                   (unsigned long long)in_size, (unsigned long long)out_size);
        return false;
    }
    long count = g_updates.fetch_add(1) + 1;
    // Update numbers are counted over all renderers, so each chosen number is dumped once per
    // process.
    if (dump_updates() && (count == 300 || count == 2000 || count == 6000 || count == 12000)) {
        char name[64];
        snprintf(name, sizeof name, "build/audren_in_%ld.bin", count);
        if (FILE* f = fopen(name, "wb")) {
            fwrite(in, 1, in_size, f);
            fclose(f);
            rt_log("[audren] dumped %s (%llu bytes, rev %08x)\n", name, (unsigned long long)in_size, r->revision);
        }
    }
    // The response is zeroed first, so skipped entries and unwritten fields read as 0.
    memset(out, 0, out_size);
    put32(out, 0x00, l.revision);
    pthread_mutex_lock(&r->lock);

    uint64_t cursor = AUDREN_UPDATE_HEADER;
    uint32_t pools = (uint32_t)(l.pool_size / AUDREN_POOL_ENTRY);
    put32(out, 0x08, pools * 16);
    // Each pool gets a 16-byte status: state 2 becomes 3, 4 becomes 5 and any other state is
    // echoed. The header still reports every pool when the response fills up.
    for (uint32_t i = 0; i < pools && cursor + 16 <= out_size; i++, cursor += 16) {
        uint32_t state = u32(in, l.pools + (uint64_t)i * AUDREN_POOL_ENTRY + 0x10);
        put32(out, cursor, state == 2 ? 3 : state == 4 ? 5 : state);
    }

    update_channels(r, in, l);

    put32(out, 0x0C, r->voice_count * 16);
    // Every voice is first marked unused, so only voices that the game marks in use in this update
    // stay in use.
    for (uint32_t v = 0; v < r->voice_count; v++) r->voices[v].in_use = 0;
    uint32_t voices = min32((uint32_t)(l.voice_size / AUDREN_VOICE_ENTRY), r->voice_count);
    // A skipped entry still moves the cursor, leaving a zeroed 16-byte status.
    for (uint32_t v = 0; v < voices && cursor + 16 <= out_size; v++, cursor += 16) {
        const uint8_t* e = in + l.voices + (uint64_t)v * AUDREN_VOICE_ENTRY;
        if (!e[0x09]) continue;
        update_voice(r, v, e);
        const RendererVoice* voice = &r->voices[v];
        // Played and consumed counts are reported only when neither the entry nor the record marks
        // the voice as new.
        if (!e[0x08] && !voice->is_new) {
            const VoicePlayback* p = &r->playbacks[voice->channel_ids[0] % r->voice_count];
            put64(out, cursor, p->played);
            put32(out, cursor + 8, p->consumed);
        }
    }

    // Effects are read only when the section holds at least one whole entry.
    if (l.effect_size >= AUDREN_EFFECT_ENTRY) update_effects(r, in, l, out, out_size, &cursor);
    update_splitters(r, in, l);
    update_mixes(r, in, l);

    uint32_t sinks = (uint32_t)(l.sink_size / AUDREN_SINK_RECORD);
    put32(out, 0x1C, sinks * 32);
    update_sinks(r, in, l);
    // Sink statuses stay zero; the cursor just moves past 32 bytes per sink.
    cursor += (uint64_t)sinks * 32;

    // The counter is read under the lock, but written only after unlocking.
    uint64_t frame_counter = r->frame_counter;
    pthread_mutex_unlock(&r->lock);
    uint32_t performance = l.performance_size ? 16 : 0;
    put32(out, 0x20, performance);
    put32(out, 0x04, 176);
    put32(out, 0x28, 16);
    // The frame counter lies 176 bytes past the performance block, and the total ends 16 bytes
    // after it. Example: cursor 0x200 with a performance section puts the counter at 0x2C0 and
    // reports a total of 0x2D0.
    uint64_t total = cursor + performance + 192;
    if (total <= out_size) put64(out, cursor + performance + 176, frame_counter);
    // The total is reported even when it exceeds the response and the counter was not written.
    put32(out, 0x3C, (uint32_t)total);
    return true;
}
