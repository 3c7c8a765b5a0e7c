// Writes the settings document (docs/settings.md) from the settings tables
// the runtime's rooms register: settings_doc <path>.
#include <cstdio>
#include <cstdlib>

#include "config/file_replace.h"
#include "platform/env_settings.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <path of settings.md>\n", argv[0]);
        return 2;
    }
    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    if (!out) return 1;
    bool ok = env_settings_write_doc(out);
    ok = fclose(out) == 0 && ok;
    ok = ok && file_replace(argv[1], text, length, 0644);
    free(text);
    if (!ok) fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return ok ? 0 : 1;
}
