// Text and file helpers of the setup: heap strings that end the process when
// memory runs out ("launcher: out of memory"), what kind of thing a path
// names, and whole small files read without ever blocking on a FIFO or device.
#pragma once

#include <cstddef>

[[noreturn]] void setup_out_of_memory();
// printf into a new heap string of exactly the needed size.
char* setup_aprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
char* setup_strdup(const char* text);
// Frees *slot and stores a copy of text (null stays null).
void setup_replace(char** slot, const char* text);

// Whether path names a regular file, and a folder (by stat: nothing is opened).
bool setup_is_file(const char* path);
bool setup_is_folder(const char* path);

inline constexpr size_t kSetupReadMax = 4u << 20;
// The file in a zero-terminated heap buffer, read 8 KiB at a time and cut once
// 4 MiB or more were read. A missing file, or anything that is not a regular
// file (a FIFO, a device, a folder), gives empty text and length 0.
char* setup_read_file(const char* path, size_t* length);
