// Builds audio renderer update requests and open parameters the way the game
// lays them out, from the wire format's offsets, for the renderer tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace audtest {

// One record inside a section: fields are written at their wire offsets.
struct Rec {
    // Points at the section's vector itself rather than its data, so the record stays usable after
    // the section grows and reallocates. It must not outlive the section it came from.
    std::vector<uint8_t>* bytes;
    // Offset of the record's first byte within the section.
    size_t base;
    template <typename T>
    Rec& set(size_t offset, T value) {
        // Writes the value in host byte order with no bounds check, so offset plus the value's
        // size must stay inside the record. memcpy avoids any alignment demand on the offset.
        memcpy(bytes->data() + base + offset, &value, sizeof value);
        return *this;
    }
    // The typed helpers pin the width. A bare literal such as 1 would otherwise go through set as
    // a 4-byte int, whatever width the wire field has.
    Rec& u8(size_t offset, uint8_t v) { return set(offset, v); }
    Rec& u16(size_t offset, uint16_t v) { return set(offset, v); }
    Rec& u32(size_t offset, uint32_t v) { return set(offset, v); }
    Rec& i32(size_t offset, int32_t v) { return set(offset, v); }
    Rec& u64(size_t offset, uint64_t v) { return set(offset, v); }
    Rec& f32(size_t offset, float v) { return set(offset, v); }
};

struct Section {
    std::vector<uint8_t> bytes;
    // Record i of a section of fixed-size records (grows the section).
    Rec rec(size_t i, size_t size) {
        // Grows the section only when record i does not exist yet. The new bytes are zeroed, so
        // fields never set read as 0. Example: rec(2, 32) on an empty section resizes it to 96
        // bytes and returns base 64.
        if (bytes.size() < (i + 1) * size) bytes.resize((i + 1) * size);
        return Rec{&bytes, i * size};
    }
    // A record appended at the end.
    Rec add(size_t size) {
        // Appends a zeroed record; its base is the section's size before the append.
        bytes.resize(bytes.size() + size);
        return Rec{&bytes, bytes.size() - size};
    }
};

struct Update {
    uint32_t revision = 0x52455638;  // "8VER": the newest wire forms
    // Every section starts empty, and a section never touched adds no bytes to the request.
    Section behaviour, pools, channels, voices, effects, splitters, mixes, sinks, performance;

    Rec pool(size_t i) { return pools.rec(i, 32); }
    Rec channel(size_t i) { return channels.rec(i, 112); }
    Rec voice(size_t i) { return voices.rec(i, 368); }
    // Calling voice first makes sure the whole voice record exists, so the wave slot's bytes are
    // already there. Example: voice 2, k = 1 gives base 2*368 + 0x60 + 56 = 888.
    Rec wave(size_t voice_index, int k) {
        Rec v = voice(voice_index);
        return Rec{v.bytes, v.base + 0x60 + 56 * (size_t)k};
    }
    Rec effect(size_t i) { return effects.rec(i, 192); }
    Rec mix(size_t i) { return mixes.rec(i, 2352); }
    Rec sink(size_t i) { return sinks.rec(i, 320); }

    std::vector<uint8_t> build() const {
        // A zeroed 0x40-byte header; any header field not put below stays 0.
        std::vector<uint8_t> out(0x40, 0);
        auto put = [&](size_t off, uint32_t v) { memcpy(out.data() + off, &v, 4); };
        put(0x00, revision);
        put(0x04, (uint32_t)behaviour.bytes.size());
        put(0x08, (uint32_t)pools.bytes.size());
        put(0x0C, (uint32_t)voices.bytes.size());
        put(0x10, (uint32_t)channels.bytes.size());
        put(0x14, (uint32_t)effects.bytes.size());
        put(0x18, (uint32_t)mixes.bytes.size());
        put(0x1C, (uint32_t)sinks.bytes.size());
        put(0x20, (uint32_t)performance.bytes.size());
        // Section bodies follow the header in this order, which is not the order of the size
        // fields above.
        for (const Section* s : {&behaviour, &pools, &channels, &voices, &effects, &splitters, &mixes, &sinks, &performance})
            out.insert(out.end(), s->bytes.begin(), s->bytes.end());
        // The total includes the header itself, so an update with all sections empty records 0x40.
        put(0x3C, (uint32_t)out.size());
        return out;
    }
};

// Splitter data: the "SNDH" header, info records, destination records.
struct Splitters {
    // The first 32 bytes are reserved for the header that build fills in.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(32, 0);
    // Counts of records appended, written into the header by build.
    uint32_t infos = 0, destinations = 0;
    Splitters& info(int32_t id, std::vector<uint32_t> ids) {
        Section s;
        // A 28-byte record plus 4 bytes per id, with the ids starting at offset 16. Example: two
        // ids give 36 bytes, with the ids at 16 and 20.
        Rec r = s.add(28 + 4 * ids.size());
        // The explicit uint32_t keeps the magic at 4 bytes.
        r.set<uint32_t>(0, 0x49444E53).i32(4, id).u32(12, (uint32_t)ids.size());
        for (size_t k = 0; k < ids.size(); k++) r.u32(16 + 4 * k, ids[k]);
        bytes.insert(bytes.end(), s.bytes.begin(), s.bytes.end());
        infos++;
        return *this;
    }
    // version 1 (112 bytes) or 2 (144 bytes)
    Splitters& destination(int version, int32_t id, uint32_t mix, std::vector<float> volumes, uint8_t in_use,
                           uint8_t reset = 0) {
        Section s;
        // The in_use and reset bytes sit at different offsets in the two versions; reset is always
        // the byte after in_use.
        size_t flags = version == 2 ? 0x84 : 0x6C;
        Rec r = s.add(version == 2 ? 144 : 112);
        r.set<uint32_t>(0, 0x44444E53).i32(4, id).u32(0x68, mix).u8(flags, in_use).u8(flags + 1, reset);
        // Volumes are packed as floats from offset 8, one every 4 bytes.
        for (size_t b = 0; b < volumes.size(); b++) r.f32(8 + 4 * b, volumes[b]);
        bytes.insert(bytes.end(), s.bytes.begin(), s.bytes.end());
        destinations++;
        return *this;
    }
    std::vector<uint8_t> build() const {
        // Writes the header into a copy, so build can be called again after more records are
        // added.
        std::vector<uint8_t> out = bytes;
        uint32_t head[3] = {0x48444E53, infos, destinations};
        memcpy(out.data(), head, sizeof head);
        return out;
    }
};

struct OpenParams {
    // Any field the constructor does not set stays 0.
    uint8_t bytes[0x34] = {};
    OpenParams(uint32_t rate = 48000, uint32_t frame = 240, uint32_t voices = 8) {
        set(0x00, rate).set(0x04, frame).set(0x08, 24).set(0x0C, 2).set(0x10, voices).set(0x14, 1);
        set(0x18, 4).set(0x24, 4).set(0x28, 8).set(0x30, 0x52455638u);
    }
    OpenParams& set(size_t offset, uint32_t v) {
        memcpy(bytes + offset, &v, 4);
        return *this;
    }
};

// Reads 4 bytes in host byte order, with no bounds check on off.
inline uint32_t le32(const std::vector<uint8_t>& b, size_t off) {
    uint32_t v;
    memcpy(&v, b.data() + off, 4);
    return v;
}
// The same as le32, for 8 bytes.
inline uint64_t le64(const std::vector<uint8_t>& b, size_t off) {
    uint64_t v;
    memcpy(&v, b.data() + off, 8);
    return v;
}

}  // namespace audtest
