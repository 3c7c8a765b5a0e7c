// Deferred texture copies. A whole copy between two identical depth or
// stencil textures is not made at once: the destination becomes an alias of
// the source (its contents are the source's) and readers of the destination
// read the source. Aliases are settled when something is about to change
// either texture: the copy is made then, dropped when the destination is
// about to be overwritten anyway, or, when the source is about to be
// overwritten completely, the destination takes over the source's storage
// instead of copying (a rename).
//
// Entries name backend records (textures over one storage share them) and
// the images the records had when the alias was made; an entry whose record
// holds another image since is dropped when met. The list is guarded by the
// texture lock: a record freed on any thread leaves it at once, a freed
// source handing its storage to its destination (no copy to record there).
#pragma once

#include <cstdint>

struct BackendTexture;
struct HostTexture;

constexpr int VK_COPY_ALIASES = 8;

// Makes dst an alias of src (the recording thread, both with backend
// records). False, and nothing made, when the list is full, the mode is 0,
// either has no image, they share one record or dst already is a destination.
bool vk_copy_alias_add(HostTexture* src, HostTexture* dst);
// Settles the aliases of the texture before it changes: `overwrite` holds the
// image aspects the caller is about to overwrite completely; `reason` names
// the caller in traces ("clear", "upload", "copy dst"...). Recording thread.
void vk_copy_alias_resolve(HostTexture* texture, uint32_t overwrite, const char* reason);
// The record a reader of the texture reads instead: the source of a valid
// alias whose destination it is, else null (an invalid one is dropped).
BackendTexture* vk_copy_alias_source(const HostTexture* texture);
// Forgets every alias (a reboot releases every texture).
void vk_copy_alias_clear();
int vk_copy_alias_count();

// QUINTREL_VK_COPY_OPT, read once (unset or empty: 1): 0 makes no aliases,
// 2 settles by copying every aspect, even those about to be overwritten.
int vk_copy_alias_mode();
// True on the frames listed in QUINTREL_COPY_TRACE (comma-separated frame
// numbers): the renderer's "[ct]" lines are written then. The first test of
// a listed frame logs "[ct] ===== frame <n>".
bool vk_copy_trace_on();
// Whether QUINTREL_COPY_TRACE lists anything (read once): false, and
// vk_copy_trace_on answers false on every frame.
bool vk_copy_trace_set();

struct VkCopyAliasStats {
    uint64_t made;          // aliases made
    uint64_t renamed;       // settled by taking over the source's storage
    uint64_t copied;        // settled by a copy of every aspect
    uint64_t stencil_only;  // settled by a copy of fewer aspects
};
VkCopyAliasStats vk_copy_alias_stats();
