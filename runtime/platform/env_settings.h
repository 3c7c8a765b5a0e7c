// Settings read from the environment. Every variable the runtime reads is
// declared once, in its room's table (a file of its own, such as
// nvn/nvn_settings.cpp), and read through env_get; docs/settings.md is written
// from the tables (target settings_doc) and a test keeps it current.
//
// A room's table:
//
//   #include "platform/env_settings.h"
//   namespace {
//   const EnvSetting kRows[] = {
//       {"QUINTREL_LOG_SAVE", kEnvFlag, kEnvOnce, "unset", "log each save-data file opened"},
//   };
//   }
//   ENV_TABLE("services/", kRows);
//
// Adding a setting is one more row. The value's meaning (set at all, a number
// read with atoi or strtol, a path) stays with the code that reads it; the row
// says what a user needs to know: its kind, whether it is read once or at every
// use, and what holds while it is unset.
#pragma once

#include <cstddef>
#include <cstdio>

enum EnvKind : unsigned char {
    kEnvFlag,    // only whether it is set matters
    kEnvInt,     // a whole number
    kEnvNumber,  // a decimal number
    kEnvText,    // words, lists or times, as the meaning says
    kEnvPath,    // a file or folder
};

enum EnvRead : unsigned char {
    kEnvOnce,      // read at the first use; later changes are not seen
    kEnvEachTime,  // read at every use
};

struct EnvSetting {
    const char* name;
    EnvKind kind;
    EnvRead read;
    const char* fallback;  // what holds while it is unset
    const char* meaning;   // one line
};

struct EnvTable {
    const char* room;  // "nvn/vulkan/draw/"
    const EnvSetting* rows;
    size_t count;
};

#define ENV_TABLE_CAT2(a, b) a##b
#define ENV_TABLE_CAT(a, b) ENV_TABLE_CAT2(a, b)
// Registers a room's table (at file scope, once per table file).
#define ENV_TABLE(room, rows)                                                            \
    __attribute__((section("env_tables"), used, retain, aligned(8))) static const EnvTable \
        ENV_TABLE_CAT(env_table_, __COUNTER__) = {room, rows, sizeof(rows) / sizeof((rows)[0])}

// The variable's value, or null when it is unset. name must be declared in a
// table.
const char* env_get(const char* name);

// The registered tables in link order, and how many there are.
const EnvTable* env_tables(size_t* count);

// The row that declares name, or null.
const EnvSetting* env_setting_find(const char* name);

// Writes the settings document (Markdown) from the tables: the rooms in name
// order, each room's rows in table order. False when writing failed.
bool env_settings_write_doc(FILE* out);
