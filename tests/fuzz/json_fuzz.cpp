// Feeds arbitrary bytes to the JSON reader and checks the shape of every tree
// it accepts. libFuzzer hands over a buffer of exactly the given size, so
// AddressSanitizer catches any read past the length.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/json.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void walk(const JsonNode* n, int depth, size_t input_size) {
    check(depth < 64);
    check(n->type <= JSON_OBJECT);
    if (n->type == JSON_STRING) {
        check(n->text && n->text[n->text_len] == '\0' && n->text_len <= input_size);
        check(json_string(n, nullptr) == n->text);
    } else {
        check(n->text == nullptr);
    }
    if (n->type == JSON_BOOL) check(n->number == 0.0 || n->number == 1.0);
    if (n->type != JSON_ARRAY && n->type != JSON_OBJECT) {
        check(n->first_child == nullptr && json_count(n) == 0);
        return;
    }
    size_t i = 0;
    for (const JsonNode* c = n->first_child; c; c = c->next, i++) {
        if (n->type == JSON_ARRAY) {
            check(c->key == nullptr && json_at(n, i) == c);
        } else {
            check(c->key && c->key[c->key_len] == '\0');
            const JsonNode* first = json_get(n, c->key);
            // Names without an escaped NUL find a member of the same name.
            if (strlen(c->key) == c->key_len) check(first && strcmp(first->key, c->key) == 0);
        }
        walk(c, depth + 1, input_size);
    }
    check(json_count(n) == i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    JsonNode* root = json_parse(text, size);
    if (root) {
        walk(root, 0, size);
        json_free(root);
    }
    return 0;
}
