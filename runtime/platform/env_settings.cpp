// The environment settings' reader, their registered tables and the document
// written from them.
#include "platform/env_settings.h"

#include <cstdlib>
#include <cstring>

// Bounds of the table section, made by the linker; weak, so that a program
// without any table (a fuzz target) still links.
extern "C" const EnvTable __start_env_tables[] __attribute__((weak, visibility("hidden")));
extern "C" const EnvTable __stop_env_tables[] __attribute__((weak, visibility("hidden")));

const char* env_get(const char* name) { return getenv(name); }

const EnvTable* env_tables(size_t* count) {
    *count = __start_env_tables ? (size_t)(__stop_env_tables - __start_env_tables) : 0;
    return __start_env_tables;
}

const EnvSetting* env_setting_find(const char* name) {
    size_t count = 0;
    const EnvTable* tables = env_tables(&count);
    for (size_t t = 0; t < count; t++)
        for (size_t i = 0; i < tables[t].count; i++)
            if (strcmp(tables[t].rows[i].name, name) == 0) return &tables[t].rows[i];
    return nullptr;
}

namespace {
const char* const kKindNames[] = {"flag", "integer", "number", "text", "path"};

// A table cell: a "|" would end the cell early.
void put_cell(FILE* out, const char* text) {
    for (const char* p = text; *p; p++) {
        if (*p == '|') fputc('\\', out);
        fputc(*p, out);
    }
}
}  // namespace

bool env_settings_write_doc(FILE* out) {
    size_t count = 0;
    const EnvTable* tables = env_tables(&count);
    // The rooms in name order; a room never has two tables.
    const EnvTable* order[64];
    if (count > sizeof order / sizeof order[0]) return false;
    size_t n = 0;
    for (size_t t = 0; t < count; t++) {
        size_t at = n;
        while (at > 0 && strcmp(order[at - 1]->room, tables[t].room) > 0) {
            order[at] = order[at - 1];
            at--;
        }
        order[at] = &tables[t];
        n++;
    }
    fputs("# Settings read from the environment\n\n"
          "Written by `cmake --build build --target settings_doc` from the rooms' tables\n"
          "(`runtime/<room>/*_settings.cpp`); do not edit it by hand.\n\n"
          "A flag counts when the variable is set at all, whatever its value. A setting\n"
          "read once is read at its first use; one read each time sees a change made\n"
          "while the program runs.\n",
          out);
    for (size_t t = 0; t < n; t++) {
        fprintf(out, "\n## `%s`\n\n| variable | kind | read | unset | meaning |\n|---|---|---|---|---|\n", order[t]->room);
        for (size_t i = 0; i < order[t]->count; i++) {
            const EnvSetting& s = order[t]->rows[i];
            fprintf(out, "| `%s` | %s | %s | ", s.name, s.kind <= kEnvPath ? kKindNames[s.kind] : "?",
                    s.read == kEnvOnce ? "once" : "each time");
            put_cell(out, s.fallback);
            fputs(" | ", out);
            put_cell(out, s.meaning);
            fputs(" |\n", out);
        }
    }
    return fflush(out) == 0 && !ferror(out);
}
