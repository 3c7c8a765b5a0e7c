// A small reader of JSON text (RFC 8259) into a tree of heap nodes, with
// lookup helpers that answer the caller's default for missing or mistyped
// members. There is no writer.
#pragma once

#include <cstddef>
#include <cstdint>

enum JsonType : uint32_t {
    JSON_NULL = 0,
    JSON_BOOL = 1,
    JSON_NUMBER = 2,
    JSON_STRING = 3,
    JSON_ARRAY = 4,
    JSON_OBJECT = 5,
};

// One node per JSON value; children keep the order of the text and duplicate
// member names are all kept.
struct JsonNode {
    uint32_t type;        // JsonType
    char* key;            // member name (UTF-8, NUL-terminated) inside an object, else null
    char* text;           // string bytes (UTF-8, NUL-terminated) for JSON_STRING, else null
    double number;        // value of a number; 1.0 / 0.0 for true / false
    JsonNode* first_child;  // first element or member of an array or object
    JsonNode* next;       // next sibling in the parent's list
    size_t key_len;       // bytes in key, not counting the NUL (a "\u0000" escape counts)
    size_t text_len;      // bytes in text, not counting the NUL
};

// The root of the tree, or null when bytes[0, length) is not exactly one JSON
// value with optional blanks around it, when nesting passes 64 levels, or when
// memory runs out. Never reads beyond length. The caller frees the tree.
JsonNode* json_parse(const char* bytes, size_t length);
// json_parse with at most max_nodes values; null past that.
JsonNode* json_parse_limited(const char* bytes, size_t length, size_t max_nodes);
// For answers from outside (servers): at most one value per 8 bytes of text
// (and 64 more), so that the tree costs at most about ten times the text
// (a node takes 64 bytes with its allocation) however dense the text is.
JsonNode* json_parse_answer(const char* bytes, size_t length);

// Frees the node, everything below it and every sibling that follows it.
void json_free(JsonNode* node);

// The first member of an object with exactly that name, else null.
JsonNode* json_get(const JsonNode* node, const char* name);
// The element of an array at a 0-based index, else null.
JsonNode* json_at(const JsonNode* node, size_t index);
// The number of children of an array or object; 0 for anything else.
size_t json_count(const JsonNode* node);
// The number of a number or bool node, else dflt.
double json_number(const JsonNode* node, double dflt);
// The text of a string node, else dflt.
const char* json_string(const JsonNode* node, const char* dflt);
// True for a string node whose bytes hold a NUL ("\u0000"): C code reading its
// text would see only the part before it, so such a value is refused where a
// cut one could pass for another.
bool json_string_has_nul(const JsonNode* node);
// True when a number or bool node is not 0; dflt for anything else.
bool json_bool(const JsonNode* node, bool dflt);
