// The system's shared fonts for the SDK's nn::pl functions: each font type is
// loaded on its first request from the data folder's fonts/ folder (the
// console's scrambled .bfttf files or plain TrueType/OpenType files, the
// first face of a collection rebuilt as a standalone font), the standard font
// falling back to substitutes, and copied into the HLE heap where guest code
// reads it.
#pragma once

#include <cstdint>

constexpr int PL_FONT_TYPES = 6;
// The font format's 32-bit scramble key of .bfttf files, used as is or
// byte-reversed (two file forms).
constexpr uint32_t PL_BFTTF_KEY = 0x49621806;

struct SharedFontSlot {
    uint64_t address;  // guest address of the font data in the HLE heap; 0 when not loaded
    uint64_t size;     // bytes
};

// The slot that answers for a type, loading on first use (types outside 1-5
// get the standard font). Stops the runtime when no standard font loads.
SharedFontSlot pl_font_get(int32_t type);
// Loads one font file into a slot; true on success.
bool pl_font_load(const char* path, SharedFontSlot* slot);
// Reset hook: forgets every slot and which types were tried.
void pl_reset();
