// Text helpers of the setup: heap strings that end the process when memory
// runs out ("launcher: out of memory"), and whole small files read without
// ever blocking on a FIFO or device.
#pragma once

#include <cstddef>

[[noreturn]] void setup_out_of_memory();
// printf into a new heap string of exactly the needed size.
char* setup_aprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
char* setup_strdup(const char* text);
// Frees *slot and stores a copy of text (null stays null).
void setup_replace(char** slot, const char* text);

inline constexpr size_t kSetupReadMax = 4u << 20;
// The file in a zero-terminated heap buffer, read 8 KiB at a time and cut once
// 4 MiB or more were read. A missing file, or anything that is not a regular
// file (a FIFO, a device, a folder), gives empty text and length 0.
char* setup_read_file(const char* path, size_t* length);
