/*
 * Parses JSON text into a tree of calloc'd JsonNode values by recursive descent.
 * json_parse_limited sets up a JsonReader cursor over the byte range and calls read_value, which
 * looks at the first non-blank character and hands off to read_string, read_number, read_literal
 * or read_container; read_container calls read_value again for each element. Every node draws from
 * one budget (nodes_left), and nesting stops at kMaxDepth. Any failure frees the partial tree and
 * returns null, and only blanks may follow the root value. The lookup helpers walk the sibling
 * lists and return the caller's default for a missing or mistyped node.
 */
#include "config/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Self-contained on purpose: the fuzz build compiles this file on its own.

namespace {

// read_value refuses a value once depth reaches this, and the root is read at depth 0, so values
// can nest 64 deep at most; this also bounds json_free's recursion.
constexpr int kMaxDepth = 64;

// The input is s[0, len) and pos is the cursor into it. nodes_left is the node budget, which
// node_new spends one at a time.
struct JsonReader {
    const char* s;
    size_t len;
    size_t pos;
    size_t nodes_left;
};

// The budget is spent before calloc, and a zero budget fails like any parse error. calloc leaves
// key, text and both links null, so json_free can take a node that is only partly filled.
JsonNode* node_new(JsonReader* r, uint32_t type) {
    if (r->nodes_left == 0) return nullptr;
    r->nodes_left--;
    JsonNode* n = static_cast<JsonNode*>(calloc(1, sizeof(JsonNode)));
    if (n) n->type = type;
    return n;
}

// Only the four blank characters of the JSON grammar are skipped; anything else stops the scan.
void skip_blanks(JsonReader* r) {
    while (r->pos < r->len) {
        char c = r->s[r->pos];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        r->pos++;
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hexadecimal digits at s[at, at + 4), all before end.
bool read_hex4(const char* s, size_t at, size_t end, uint32_t* out) {
    // Testing at > end first keeps the unsigned end - at from wrapping. For at = 10 and end = 12,
    // only two digits lie before end, so the read fails.
    if (at > end || end - at < 4) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++) {
        int h = hex_value(s[at + i]);
        if (h < 0) return false;
        v = (v << 4) | (uint32_t)h;
    }
    *out = v;
    return true;
}

size_t put_utf8(char* out, uint32_t cp) {
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

// Reads the string whose opening quote is at r->pos into a new NUL-terminated
// buffer. Escapes never grow the text, so the raw length bounds the output.
bool read_string(JsonReader* r, char** out, size_t* out_len) {
    const char* s = r->s;
    size_t start = r->pos + 1;
    size_t end = start;
    while (end < r->len && s[end] != '"') end += (s[end] == '\\') ? 2 : 1;
    // This catches both a missing closing quote and a backslash as the last byte, which moves end
    // to len + 1.
    if (end >= r->len) return false;

    char* buf = static_cast<char*>(malloc(end - start + 1));
    if (!buf) return false;
    size_t n = 0;
    size_t j = start;
    while (j < end) {
        char c = s[j];
        if (c != '\\') {
            buf[n++] = c;
            j++;
            continue;
        }
        // The closing-quote scan stepped over the escaped character, so it
        // lies before end.
        char e = s[j + 1];
        switch (e) {
        case 'b': buf[n++] = '\b'; j += 2; break;
        case 'f': buf[n++] = '\f'; j += 2; break;
        case 'n': buf[n++] = '\n'; j += 2; break;
        case 'r': buf[n++] = '\r'; j += 2; break;
        case 't': buf[n++] = '\t'; j += 2; break;
        case 'u': {
            uint32_t cp;
            if (!read_hex4(s, j + 2, end, &cp)) {
                free(buf);
                return false;
            }
            j += 6;
            uint32_t lo;
            if (cp >= 0xD800 && cp <= 0xDBFF && end - j >= 6 && s[j] == '\\' && s[j + 1] == 'u' &&
                read_hex4(s, j + 2, end, &lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                j += 6;
            }
            n += put_utf8(buf + n, cp);
            break;
        }
        default:  // \" \\ \/ and any other escaped character stand for themselves
            buf[n++] = e;
            j += 2;
            break;
        }
    }
    buf[n] = '\0';
    // The cursor moves past the closing quote.
    r->pos = end + 1;
    *out = buf;
    *out_len = n;
    return true;
}

// The value of a number token that lies outside the range of a double: an
// infinity when its decimal magnitude is large, else a zero.
double out_of_range_value(const char* tok, size_t len) {
    size_t i = 0;
    bool neg = tok[0] == '-';
    if (neg) i++;
    long long magnitude = 0;
    bool found = false;
    long long int_digits = 0;
    while (i < len && is_digit(tok[i])) {
        if (!found && tok[i] != '0') {
            found = true;
            int_digits = 0;
        }
        if (found) int_digits++;
        i++;
    }
    if (found) magnitude = int_digits;
    if (i < len && tok[i] == '.') {
        i++;
        long long zeros = 0;
        while (i < len && is_digit(tok[i])) {
            if (!found) {
                if (tok[i] != '0') {
                    found = true;
                    magnitude = -zeros;
                } else {
                    zeros++;
                }
            }
            i++;
        }
    }
    long long exp = 0;
    if (i < len && (tok[i] == 'e' || tok[i] == 'E')) {
        i++;
        bool eneg = false;
        // The grammar check guarantees that a digit follows the e, so reading tok[i] here stays
        // inside the token.
        if (tok[i] == '+' || tok[i] == '-') eneg = tok[i++] == '-';
        while (i < len) {
            // Exponent digits stop adding once the value passes 10^9, so a long exponent cannot
            // overflow long long.
            if (exp < 1000000000LL) exp = exp * 10 + (tok[i] - '0');
            i++;
        }
        if (eneg) exp = -exp;
    }
    double v = (found && magnitude + exp > 0) ? HUGE_VAL : 0.0;
    return neg ? -v : v;
}

// Scans the JSON number grammar from r->pos within the input, then converts
// exactly those characters (no locale, no reading past the token).
bool read_number(JsonReader* r, double* out) {
    const char* s = r->s;
    size_t i = r->pos;
    size_t len = r->len;
    if (i < len && s[i] == '-') i++;
    if (i >= len || !is_digit(s[i])) return false;
    if (s[i] == '0') {
        i++;
    } else {
        while (i < len && is_digit(s[i])) i++;
    }
    if (i < len && s[i] == '.') {
        i++;
        if (i >= len || !is_digit(s[i])) return false;
        while (i < len && is_digit(s[i])) i++;
    }
    if (i < len && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < len && (s[i] == '+' || s[i] == '-')) i++;
        if (i >= len || !is_digit(s[i])) return false;
        while (i < len && is_digit(s[i])) i++;
    }
    const char* tok = s + r->pos;
    size_t tok_len = i - r->pos;
    double v = 0.0;
    std::from_chars_result res = std::from_chars(tok, tok + tok_len, v, std::chars_format::general);
    // Only an out-of-range result is turned into a value; any other error, or a token that is not
    // fully used, fails.
    if (res.ec == std::errc::result_out_of_range) {
        v = out_of_range_value(tok, tok_len);
    } else if (res.ec != std::errc() || res.ptr != tok + tok_len) {
        return false;
    }
    *out = v;
    r->pos = i;
    return true;
}

// This is a prefix match. pos never passes len, so the subtraction cannot wrap. For "trueX",
// "true" is taken here and the leftover "X" fails in the caller.
bool read_literal(JsonReader* r, const char* word) {
    size_t n = strlen(word);
    if (r->len - r->pos < n || memcmp(r->s + r->pos, word, n) != 0) return false;
    r->pos += n;
    return true;
}

JsonNode* read_value(JsonReader* r, int depth);

// An array or object; r->pos is at its opening character.
JsonNode* read_container(JsonReader* r, int depth, bool object) {
    JsonNode* node = node_new(r, object ? JSON_OBJECT : JSON_ARRAY);
    if (!node) return nullptr;
    char close = object ? '}' : ']';
    r->pos++;
    skip_blanks(r);
    if (r->pos < r->len && r->s[r->pos] == close) {
        r->pos++;
        return node;
    }
    JsonNode** tail = &node->first_child;
    for (;;) {
        skip_blanks(r);
        char* key = nullptr;
        size_t key_len = 0;
        if (object) {
            if (r->pos >= r->len || r->s[r->pos] != '"' || !read_string(r, &key, &key_len)) break;
            skip_blanks(r);
            if (r->pos >= r->len || r->s[r->pos] != ':') {
                free(key);
                break;
            }
            r->pos++;
        }
        JsonNode* child = read_value(r, depth);
        if (!child) {
            free(key);
            break;
        }
        child->key = key;
        child->key_len = key_len;
        *tail = child;
        tail = &child->next;
        skip_blanks(r);
        if (r->pos >= r->len) break;
        char c = r->s[r->pos++];
        if (c == close) return node;
        if (c != ',') break;
    }
    json_free(node);
    return nullptr;
}

JsonNode* read_value(JsonReader* r, int depth) {
    skip_blanks(r);
    if (r->pos >= r->len) return nullptr;
    // Depth is checked before the value's type is known, so scalars count as a level too.
    if (depth >= kMaxDepth) return nullptr;
    depth++;
    char c = r->s[r->pos];
    if (c == '"') {
        char* text;
        size_t text_len;
        if (!read_string(r, &text, &text_len)) return nullptr;
        JsonNode* n = node_new(r, JSON_STRING);
        if (!n) {
            free(text);
            return nullptr;
        }
        n->text = text;
        n->text_len = text_len;
        return n;
    }
    if (c == '[' || c == '{') return read_container(r, depth, c == '{');
    if (c == '-' || is_digit(c)) {
        double v;
        if (!read_number(r, &v)) return nullptr;
        JsonNode* n = node_new(r, JSON_NUMBER);
        if (n) n->number = v;
        return n;
    }
    uint32_t type;
    double v = 0.0;
    // The node's number field holds 1.0 for true and stays 0.0 for false and null, which
    // json_number and json_bool read back.
    if (read_literal(r, "true")) {
        type = JSON_BOOL;
        v = 1.0;
    } else if (read_literal(r, "false")) {
        type = JSON_BOOL;
    } else if (read_literal(r, "null")) {
        type = JSON_NULL;
    } else {
        return nullptr;
    }
    JsonNode* n = node_new(r, type);
    if (n) n->number = v;
    return n;
}

}  // namespace

// SIZE_MAX means the node budget is never the limit here.
JsonNode* json_parse(const char* bytes, size_t length) { return json_parse_limited(bytes, length, SIZE_MAX); }

JsonNode* json_parse_answer(const char* bytes, size_t length) {
    // For example, 800 bytes of text allow 800 / 8 + 64 = 164 nodes.
    return json_parse_limited(bytes, length, length / 8 + 64);
}

JsonNode* json_parse_limited(const char* bytes, size_t length, size_t max_nodes) {
    if (!bytes) return nullptr;
    JsonReader r{bytes, length, 0, max_nodes};
    JsonNode* root = read_value(&r, 0);
    if (!root) return nullptr;
    skip_blanks(&r);
    // Anything but blanks after the root value rejects the whole text.
    if (r.pos != r.len) {
        json_free(root);
        return nullptr;
    }
    return root;
}

void json_free(JsonNode* node) {
    // Siblings iteratively (arrays can be long), children recursively (at
    // most 64 levels deep).
    while (node) {
        JsonNode* next = node->next;
        // Recursion goes only into children, so its depth is bounded by the parse depth of 64.
        json_free(node->first_child);
        free(node->key);
        free(node->text);
        free(node);
        node = next;
    }
}

JsonNode* json_get(const JsonNode* node, const char* name) {
    if (!node || node->type != JSON_OBJECT || !name) return nullptr;
    size_t n = strlen(name);
    for (JsonNode* c = node->first_child; c; c = c->next) {
        if (c->key_len == n && memcmp(c->key, name, n) == 0) return c;
    }
    return nullptr;
}

// The walk is linear in index, and an index past the end gives null.
JsonNode* json_at(const JsonNode* node, size_t index) {
    if (!node || node->type != JSON_ARRAY) return nullptr;
    JsonNode* c = node->first_child;
    while (c && index > 0) {
        c = c->next;
        index--;
    }
    return c;
}

size_t json_count(const JsonNode* node) {
    if (!node || (node->type != JSON_ARRAY && node->type != JSON_OBJECT)) return 0;
    size_t n = 0;
    for (JsonNode* c = node->first_child; c; c = c->next) n++;
    return n;
}

double json_number(const JsonNode* node, double dflt) {
    // A bool node answers 1.0 or 0.0.
    if (!node || (node->type != JSON_NUMBER && node->type != JSON_BOOL)) return dflt;
    return node->number;
}

const char* json_string(const JsonNode* node, const char* dflt) {
    if (!node || node->type != JSON_STRING) return dflt;
    return node->text;
}

bool json_string_has_nul(const JsonNode* node) {
    // strlen stops at the first NUL, which is shorter than text_len only when an escape produced a
    // NUL byte.
    return node && node->type == JSON_STRING && strlen(node->text) != node->text_len;
}

bool json_bool(const JsonNode* node, bool dflt) {
    if (!node || (node->type != JSON_NUMBER && node->type != JSON_BOOL)) return dflt;
    return node->number != 0.0;
}
