// Writes the SDK symbol list the code generator takes (--hle): every SDK
// function the runtime answers itself, from its own table of overrides, one
// symbol a line in table order: hle_symbols <path>.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/file_replace.h"
#include "cpu/registry.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <path of hle_symbols.txt>\n", argv[0]);
        return 2;
    }
    size_t count = 0;
    const HleBinding* table = hle_table(&count);
    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    if (!out) return 1;
    bool ok = true;
    for (size_t i = 0; i < count; i++) {
        const char* symbol = table[i].symbol;
        if (!symbol || !table[i].fn) continue;  // the table's end markers
        // A symbol bound twice answers with its first binding: listed once.
        bool seen = false;
        for (size_t j = 0; j < i && !seen; j++) seen = table[j].symbol && strcmp(table[j].symbol, symbol) == 0;
        if (seen) continue;
        // A line holds one symbol: a blank or line end inside one would split it.
        if (!*symbol || strpbrk(symbol, " \t\r\n")) {
            fprintf(stderr, "%s: the symbol \"%s\" cannot be one line\n", argv[0], symbol);
            ok = false;
        }
        fprintf(out, "%s\n", symbol);
    }
    ok = fclose(out) == 0 && ok;
    ok = ok && file_replace(argv[1], text, length, 0644);
    free(text);
    if (!ok) fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return ok ? 0 : 1;
}
