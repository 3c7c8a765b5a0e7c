// Host folder trees: scanning a folder into a tree sorted by name, flattening
// it, merging an overlay tree into it, and copying a tree into another folder
// (hard links where the host allows them, else plain copies).
#pragma once

#include <cstdint>

struct TreeFolder;

struct TreeFile {
    char* name;
    char* host_path;
    uint64_t size;          // from the scan
    uint64_t data_offset;   // set by the image builder, relative to the data start
    uint32_t entry_offset;  // file entry offset, set by the image builder
    TreeFolder* parent;
};

struct TreeFolder {
    char* name;        // empty for the root
    char* host_path;
    TreeFolder* parent;             // null for the root
    TreeFolder** subfolders;        // owned, sorted by name in byte order
    TreeFile** files;               // owned, sorted by name in byte order
    int32_t subfolder_count;
    int32_t file_count;
    int32_t subfolder_cap;
    int32_t file_cap;
    uint32_t entry_offset;          // directory entry offset, set by the image builder
    uint64_t host_device;           // identity of the host folder, to spot folder loops
    uint64_t host_inode;
};

// Arrays that do not own their elements.
struct TreeLists {
    TreeFolder** folders;
    int32_t folder_count;
    int32_t folder_cap;
    TreeFile** files;
    int32_t file_count;
    int32_t file_cap;
};

// Folders deeper than this below the scanned root are left out.
constexpr int TREE_MAX_DEPTH = 32;

// Bounds of one scan (a mod's folder, the game's RomFS): files and folders
// together, and the files' bytes. Far above the game's own RomFS.
constexpr uint32_t TREE_MAX_ENTRIES = 1u << 18;
constexpr uint64_t TREE_MAX_BYTES = 64ull << 30;

// Scans a host folder recursively: entries whose name starts with "." and
// entries that are neither folders nor regular files are left out, and so are
// folders below TREE_MAX_DEPTH. Links are followed only to places inside the
// scanned folder (the others are left out, with a log line naming the
// folder), and a folder reached through a link is scanned only when no other
// way has reached it, so every folder is scanned at most once through links.
// Null when depth is above TREE_MAX_DEPTH, the folder cannot be opened, it is
// one of the parents' host folders, or the scan passes TREE_MAX_ENTRIES or
// TREE_MAX_BYTES (logged with the folder's path). Callers pass an empty
// name, parent null, depth 0.
TreeFolder* tree_scan(const char* host_folder, const char* name, TreeFolder* parent, int depth);

// Appends the folder's files, then its subfolders, then flattens each
// subfolder in order. The folder itself is not appended.
void tree_flatten(TreeFolder* folder, TreeLists* lists);
void tree_lists_free(TreeLists* lists);

// Moves the overlay's nodes into the base: an overlay file replaces the base
// file of the same name, an overlay folder is merged into the base folder of
// the same name; everything else joins the base. Names compare exactly, files
// only with files and folders only with folders. Frees the overlay's top record.
void tree_merge(TreeFolder* base, TreeFolder* overlay);

void tree_free(TreeFolder* folder);

// Copies the tree of source_folder into target_folder (created as needed),
// making each file a hard link when the host allows it and a plain copy
// otherwise. progress (may be null) is called with the bytes done and the
// bytes in total after each linked file and each copied piece of up to 1 MiB.
// False at the first failure (files already copied stay). Each call copies
// through a buffer of its own, so copies may run on several threads at once.
bool tree_copy(const char* source_folder, const char* target_folder,
               void (*progress)(uint64_t done, uint64_t total));
