/*
 * Checks the JSON reader by parsing each document placed right against an unreadable page, so that
 * a read past its length faults. The resulting tree is turned into a canonical text: n, t, f, a
 * number as d followed by its 16 hex IEEE bits, a string as s followed by hex and ';', an object
 * key as k followed by hex and ';', and brackets or braces around the children. That text is
 * compared with a table of cases, with every truncation of sample documents and with a generated
 * corpus file. Further tests cover the length-only reading, the 64-level nesting limit, the typed
 * getters with their defaults, and the bounded variants json_parse_answer and json_parse_limited.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config/json.h"
#include "support/hex.h"

namespace {

// Holds a document so that its last byte sits just before a page that cannot
// be read: any read past the given length faults.
struct GuardedDoc {
    // map is the whole mapping, with the guard page included. bytes points into it at the
    // document's first byte.
    char* map = nullptr;
    size_t map_size = 0;
    const char* bytes = nullptr;

    explicit GuardedDoc(const std::string& doc) {
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        // For example, with 4096-byte pages a 5000-byte document needs 2 data pages, so map_size
        // is 3 pages. The guard starts at 8192 and bytes at 8192 - 5000 = 3192. An empty document
        // still gets one data page, and bytes then points right at the guard.
        size_t data_pages = (doc.size() + page - 1) / page;
        if (data_pages == 0) data_pages = 1;
        map_size = (data_pages + 1) * page;
        void* m = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return;
        map = static_cast<char*>(m);
        mprotect(map + data_pages * page, page, PROT_NONE);
        char* start = map + data_pages * page - doc.size();
        memcpy(start, doc.data(), doc.size());
        bytes = start;
    }
    ~GuardedDoc() {
        if (map) munmap(map, map_size);
    }
};

// The mapping is gone once this returns, and canonical reads the tree afterwards. The tests
// therefore rely on json_parse keeping no pointer into the input.
JsonNode* parse_guarded(const std::string& doc) {
    GuardedDoc g(doc);
    EXPECT_NE(g.bytes, nullptr);
    if (!g.bytes) return nullptr;
    return json_parse(g.bytes, doc.size());
}

// The canonical text of a tree, in the form the corpus generator writes.
std::string canonical(const JsonNode* n) {
    switch (n->type) {
    case JSON_NULL: return "n";
    // A boolean keeps its value in number, and any nonzero value is true.
    case JSON_BOOL: return n->number != 0.0 ? "t" : "f";
    case JSON_NUMBER: {
        // Comparing the bits keeps -0.0 (d8000000000000000) apart from 0.0 (d0000000000000000),
        // and needs no rounding in print.
        uint64_t bits;
        memcpy(&bits, &n->number, 8);
        char buf[32];
        snprintf(buf, sizeof buf, "d%016llx", (unsigned long long)bits);
        return buf;
    }
    case JSON_STRING:
        // Every string must be NUL-terminated just past text_len. The bytes are then written in
        // hex, so embedded NULs and raw control bytes show.
        EXPECT_EQ(n->text[n->text_len], '\0');
        return "s" + hex(n->text, n->text_len) + ";";
    case JSON_ARRAY:
    case JSON_OBJECT: {
        bool obj = n->type == JSON_OBJECT;
        std::string out = obj ? "{" : "[";
        for (const JsonNode* c = n->first_child; c; c = c->next) {
            if (obj) {
                EXPECT_NE(c->key, nullptr);
                // A child without a key gives "?" so that the comparison fails instead of
                // crashing.
                if (!c->key) return "?";
                out += "k" + hex(c->key, c->key_len) + ";";
            } else {
                EXPECT_EQ(c->key, nullptr);
            }
            out += canonical(c);
        }
        return out + (obj ? "}" : "]");
    }
    }
    return "?";
}

// "-" for a rejected document, else the canonical tree.
std::string parse_canonical(const std::string& doc) {
    JsonNode* root = parse_guarded(doc);
    if (!root) return "-";
    std::string out = canonical(root);
    json_free(root);
    return out;
}

// Builds a bare number node so that expected values take the same path through canonical as parsed
// ones.
std::string num(double v) {
    JsonNode n{};
    n.type = JSON_NUMBER;
    n.number = v;
    return canonical(&n);
}

std::string str(const std::string& bytes) { return "s" + hex(bytes.data(), bytes.size()) + ";"; }

struct Case {
    std::string doc;
    std::string want;  // "-" for rejected
};

// Some choices are visible in the table. Unknown escapes such as \q keep the character. Lone or
// reversed surrogates become their own 3-byte sequences. 9007199254740993 lies midway between two
// doubles and must round to ...992. Too large exponents give infinity, and too small ones a
// correctly signed zero.
TEST(JsonReader, CasesTable) {
    const Case cases[] = {
        // Scalars and blanks.
        {"null", "n"},
        {"true", "t"},
        {"false", "f"},
        {" \t\r\n 7 \n", num(7)},
        {"", "-"},
        {"   ", "-"},
        {"\f1", "-"},
        {"nul", "-"},
        {"nulls", "-"},
        {"True", "-"},
        {"1 2", "-"},
        {"[] []", "-"},
        {"\xef\xbb\xbf" "1", "-"},
        // Numbers: the JSON grammar only, converted exactly.
        {"0", num(0)},
        {"-0", num(-0.0)},
        {"-12.5e+2", num(-1250)},
        {"1E-2", num(0.01)},
        {"0.1", num(0.1)},
        {"123456789012345678901234567890", num(1.2345678901234568e29)},
        {"9007199254740993", num(9007199254740992.0)},
        {"2.2250738585072014e-308", num(2.2250738585072014e-308)},
        {"5e-324", num(5e-324)},
        {"1e400", num(HUGE_VAL)},
        {"-1e400", num(-HUGE_VAL)},
        {"1e-400", num(0.0)},
        {"-1e-400", num(-0.0)},
        {"0.0000001e-330", num(0.0)},
        {"100000000000000000000000e300", num(HUGE_VAL)},
        {"1e99999999999999999999", num(HUGE_VAL)},
        {"01", "-"},
        {"-01", "-"},
        {"+1", "-"},
        {".5", "-"},
        {"1.", "-"},
        {"1.e3", "-"},
        {"1e", "-"},
        {"1e+", "-"},
        {"-", "-"},
        {"-a", "-"},
        {"0x10", "-"},
        {"NaN", "-"},
        {"Infinity", "-"},
        {"-Infinity", "-"},
        {"1,", "-"},
        // Strings and escapes.
        {"\"\"", str("")},
        {"\"abc\"", str("abc")},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", str("\"\\/\b\f\n\r\t")},
        {"\"\\q\\'\"", str("q'")},
        {"\"\\u00e9\\u00E9\"", str("\xc3\xa9\xc3\xa9")},
        {"\"\\u0041\\u07ff\\u0800\\uffff\"", str("A\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf")},
        {"\"\\ud83d\\ude00\"", str("\xf0\x9f\x98\x80")},
        {"\"\\uD800\\uDC00\\uDBFF\\uDFFF\"", str("\xf0\x90\x80\x80\xf4\x8f\xbf\xbf")},
        {"\"\\ud800\"", str("\xed\xa0\x80")},
        {"\"\\ud800x\"", str("\xed\xa0\x80x")},
        {"\"\\ud800\\u0041\"", str("\xed\xa0\x80" "A")},
        {"\"\\ud800\\ud800\\udc00\"", str("\xed\xa0\x80\xf0\x90\x80\x80")},
        {"\"\\udc00\\ud800\"", str("\xed\xb0\x80\xed\xa0\x80")},
        {"\"\\ud800\\n\"", str("\xed\xa0\x80\n")},
        {std::string("\"a\\u0000b\"", 10), str(std::string("a\0b", 3))},
        {"\"raw\ttab\nline\x01\"", str("raw\ttab\nline\x01")},
        {"\"\xe2\x82\xac\"", str("\xe2\x82\xac")},
        {"\"\\u12\"", "-"},
        {"\"\\u12g4\"", "-"},
        {"\"\\u\"", "-"},
        {"\"\\ud800\\u12\"", "-"},
        {"\"\\ud800\\udc0\"", "-"},
        {"\"abc", "-"},
        {"\"abc\\\"", "-"},
        {"\"\\", "-"},
        {"\"", "-"},
        // Arrays and objects.
        {"[]", "[]"},
        {"[ ]", "[]"},
        {"{}", "{}"},
        {"{ \n}", "{}"},
        {"[1,[2,[]],{}]", "[" + num(1) + "[" + num(2) + "[]]{}]"},
        {" { \"a\" : 1 , \"b\":[true,null] } ",
         "{k61;" + num(1) + "k62;[tn]}"},
        {"{\"a\":1,\"a\":2}", "{k61;" + num(1) + "k61;" + num(2) + "}"},
        {"{\"\\u00e9\":\"x\"}", "{kc3a9;" + str("x") + "}"},
        {"[1,]", "-"},
        {"[,1]", "-"},
        {"[1 2]", "-"},
        {"[1", "-"},
        {"[1,", "-"},
        {"[", "-"},
        {"]", "-"},
        {"{\"a\":1,}", "-"},
        {"{\"a\" 1}", "-"},
        {"{\"a\":}", "-"},
        {"{\"a\"}", "-"},
        {"{1:2}", "-"},
        {"{a:1}", "-"},
        {"{\"a\":1", "-"},
        {"[}", "-"},
        {"{]", "-"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_canonical(c.doc), c.want) << "document: " << c.doc;
    }
}

// A null pointer gives no tree, whatever length is passed.
TEST(JsonReader, NullBytesGiveNull) {
    EXPECT_EQ(json_parse(nullptr, 0), nullptr);
    EXPECT_EQ(json_parse(nullptr, 4), nullptr);
}

TEST(JsonReader, ReadsOnlyTheGivenLength) {
    // The length, not a NUL or the end of the buffer, ends the text.
    const char text[] = "[1,2]xyz";
    // The first 5 bytes are "[1,2]" and are read. The first 4 bytes are "[1,2" and are rejected.
    JsonNode* root = json_parse(text, 5);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(json_count(root), 2u);
    json_free(root);
    EXPECT_EQ(json_parse(text, 4), nullptr);
    const char with_nul[] = "[\"a\0b\"]";
    // sizeof counts the literal's closing NUL, so the length is 7 and the string inside is the 3
    // bytes a, NUL, b.
    root = json_parse(with_nul, sizeof with_nul - 1);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(json_at(root, 0)->text_len, 3u);
    json_free(root);
}

// The value counts as a level. 64 empty arrays pass, and 63 arrays around 1 pass, but 65 empty
// arrays or 64 arrays around 1 are refused.
TEST(JsonReader, NestingLimitIs64Levels) {
    // Values at depth 63 (64 containers around nothing) are read; a value at
    // depth 64 is not.
    auto nest = [](int n, const std::string& inner) {
        return std::string(n, '[') + inner + std::string(n, ']');
    };
    EXPECT_NE(parse_canonical(nest(64, "")), "-");
    EXPECT_EQ(parse_canonical(nest(65, "")), "-");
    EXPECT_NE(parse_canonical(nest(63, "1")), "-");
    EXPECT_EQ(parse_canonical(nest(64, "1")), "-");
    std::string objs;
    for (int i = 0; i < 64; i++) objs += "{\"k\":";
    // Each "{\"k\":" is 5 bytes, so 63 * 5 bytes opens 63 objects. The inner {} makes 64
    // containers, and the full string plus {} makes 65.
    EXPECT_NE(parse_canonical(objs.substr(0, 63 * 5) + "{}" + std::string(63, '}')), "-");
    EXPECT_EQ(parse_canonical(objs + "{}" + std::string(64, '}')), "-");
    // Far deeper input is refused without exhausting the stack.
    EXPECT_EQ(parse_canonical(nest(200000, "")), "-");
}

TEST(JsonReader, EveryTruncationIsRejectedWithoutReadingPastTheEnd) {
    const std::string docs[] = {
        "{\"name\": \"caf\\u00e9 \\ud83d\\ude00\", \"n\": [-1.5e+3, 0, true, false, null],"
        " \"o\": {\"a\": [[]], \"b\": {}}, \"s\": \"\\\"\\\\\\/\"}",
        "[-0.0e-0,\"\\u0041\",[{\"x\":\"\\ud800\\udc00\"}],1e400]",
    };
    for (const std::string& doc : docs) {
        ASSERT_NE(parse_canonical(doc), "-");
        // Every proper prefix, from the empty one up to one byte short, must be rejected, and each
        // is read with the guard page right after it.
        for (size_t n = 0; n < doc.size(); n++) {
            EXPECT_EQ(parse_canonical(doc.substr(0, n)), "-") << "length " << n;
        }
    }
    // Every prefix of a bare number is either a number or rejected, and is
    // read with the guard page right after it.
    const std::string number = "-123.456e+78";
    for (size_t n = 0; n <= number.size(); n++) {
        std::string p = number.substr(0, n);
        // The complete prefixes are "-1", "-12", "-123" and "-123.4" onward. "-123." (n 5) and the
        // two exponent prefixes are incomplete.
        bool complete = n == 2 || n == 3 || n == 4 || n >= 6;
        if (n == 9 || n == 10) complete = false;  // "-123.456e", "-123.456e+"
        EXPECT_EQ(parse_canonical(p) != "-", complete) << p;
    }
}

TEST(JsonReader, Getters) {
    const std::string doc =
        "{\"a\": 1, \"b\": \"text\", \"a\": 2, \"t\": true, \"f\": false, \"h\": 0.5,"
        " \"z\": 0, \"n\": null, \"arr\": [10, \"x\", [], {}], \"a\\u0000b\": 7, \"c\": \"ok\\u0000.evil\"}";
    JsonNode* root = parse_guarded(doc);
    ASSERT_NE(root, nullptr);
    // The object has 11 members, and both "a" entries are counted.
    EXPECT_EQ(json_count(root), 11u);
    // A string with a NUL: C code would see "ok" alone.
    EXPECT_TRUE(json_string_has_nul(json_get(root, "c")));
    EXPECT_FALSE(json_string_has_nul(json_get(root, "b")));
    EXPECT_FALSE(json_string_has_nul(json_get(root, "a")));
    EXPECT_FALSE(json_string_has_nul(nullptr));
    // The first of duplicate names.
    EXPECT_EQ(json_number(json_get(root, "a"), -1), 1.0);
    EXPECT_EQ(json_get(root, "missing"), nullptr);
    EXPECT_EQ(json_get(root, nullptr), nullptr);
    EXPECT_EQ(json_get(root, "a")->key_len, 1u);
    JsonNode* arr = json_get(root, "arr");
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(json_count(arr), 4u);
    EXPECT_EQ(json_number(json_at(arr, 0), -1), 10.0);
    EXPECT_STREQ(json_string(json_at(arr, 1), "dflt"), "x");
    EXPECT_EQ(json_count(json_at(arr, 2)), 0u);
    EXPECT_EQ(json_at(arr, 4), nullptr);
    EXPECT_EQ(json_at(arr, (size_t)-1), nullptr);
    EXPECT_EQ(json_at(root, 0), nullptr);  // objects are not indexed
    EXPECT_EQ(json_get(arr, "a"), nullptr);
    EXPECT_EQ(json_get(json_at(arr, 1), "a"), nullptr);
    // Mistyped lookups give the default.
    EXPECT_EQ(json_number(json_get(root, "t"), -1), 1.0);
    EXPECT_EQ(json_number(json_get(root, "f"), -1), 0.0);
    EXPECT_EQ(json_number(json_get(root, "b"), -1), -1.0);
    EXPECT_EQ(json_number(json_get(root, "n"), -1), -1.0);
    EXPECT_TRUE(json_bool(json_get(root, "h"), false));
    EXPECT_FALSE(json_bool(json_get(root, "z"), true));
    EXPECT_FALSE(json_bool(json_get(root, "f"), true));
    EXPECT_TRUE(json_bool(json_get(root, "t"), false));
    EXPECT_TRUE(json_bool(json_get(root, "b"), true));
    EXPECT_FALSE(json_bool(json_get(root, "n"), false));
    EXPECT_STREQ(json_string(json_get(root, "b"), "dflt"), "text");
    EXPECT_STREQ(json_string(json_get(root, "a"), "dflt"), "dflt");
    EXPECT_STREQ(json_string(json_get(root, "n"), "dflt"), "dflt");
    EXPECT_EQ(json_count(json_get(root, "b")), 0u);
    // Null nodes everywhere.
    EXPECT_EQ(json_count(nullptr), 0u);
    EXPECT_EQ(json_at(nullptr, 0), nullptr);
    EXPECT_EQ(json_number(nullptr, 3.5), 3.5);
    EXPECT_STREQ(json_string(nullptr, "d"), "d");
    EXPECT_TRUE(json_bool(nullptr, true));
    json_free(root);
    json_free(nullptr);

    // A name with an escaped NUL matches only itself, not its prefix.
    root = parse_guarded(std::string("{\"a\\u0000b\": 7}"));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(json_get(root, "a"), nullptr);
    EXPECT_EQ(root->first_child->key_len, 3u);
    // 4 bytes are compared, so the NUL that ends the key is checked as well.
    EXPECT_EQ(memcmp(root->first_child->key, "a\0b", 4), 0);
    json_free(root);
}

TEST(JsonReader, LongFlatArray) {
    std::string doc = "[";
    for (int i = 0; i < 100000; i++) doc += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    doc += "]";
    JsonNode* root = parse_guarded(doc);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(json_count(root), 100000u);
    // With a null default, the string found must come from the node itself.
    EXPECT_STREQ(json_string(json_at(root, 99999), nullptr), "99999");
    json_free(root);
}

// An answer from a server costs at most about ten times its text: a dense
// text of tiny values is refused, records of a real answer's shape are read.
TEST(JsonReader, AnswersFromOutsideAreBoundedByTheirLength) {
    // Every document here is valid and taken by json_parse. json_parse_answer reads only those
    // whose node count stays near their text length, so dense runs of tiny values are refused
    // while record-shaped text is read.
    const struct {
        const char* name;
        std::string doc;
        bool read;
    } cases[] = {
        {"dense numbers", "[" + [] {
             std::string d = "0";
             for (int i = 0; i < 500000; i++) d += ",0";
             return d;
         }() + "]",
         false},
        {"dense arrays", std::string(60, '[') + [] {
             std::string d = "[]";
             for (int i = 0; i < 300000; i++) d += ",[]";
             return d;
         }() + std::string(60, ']'),
         false},
        {"course records", "[" + [] {
             std::string d;
             for (int i = 0; i < 20000; i++)
                 d += std::string(i ? "," : "") + "{\"name\":\"Course " + std::to_string(i) +
                      "\",\"likes\":" + std::to_string(i * 7) + ",\"tags\":[\"speed\",\"puzzle\"],\"ok\":true}";
             return d;
         }() + "]",
         true},
        {"a few values", "[1,2,3]", true},
    };
    for (const auto& c : cases) {
        JsonNode* whole = json_parse(c.doc.data(), c.doc.size());
        EXPECT_NE(whole, nullptr) << c.name;  // valid JSON: the unbounded reader takes it
        json_free(whole);
        JsonNode* answer = json_parse_answer(c.doc.data(), c.doc.size());
        EXPECT_EQ(answer != nullptr, c.read) << c.name;
        json_free(answer);
    }
    // [1,2,3] has four nodes, the array and its three numbers. A limit of 3 refuses it, and 4
    // reads it.
    EXPECT_EQ(json_parse_limited("[1,2,3]", 7, 3), nullptr);
    JsonNode* four = json_parse_limited("[1,2,3]", 7, 4);
    EXPECT_EQ(json_count(four), 3u);
    json_free(four);
}

// Compares the reader with Python's json module on a generated corpus of valid
// and broken documents (see json_corpus.py).
TEST(JsonReader, AgreesWithPythonOnGeneratedCorpus) {
    // Each corpus line is the document in hex, a space, and the expected canonical text, or "-"
    // when the document should be rejected.
    std::ifstream in(CORVALE_BINARY_DIR "/tests/runtime/config/json_corpus.txt");
    ASSERT_TRUE(in.good());
    std::string line;
    int total = 0, accepted = 0, mismatches = 0;
    while (std::getline(in, line)) {
        size_t sp = line.find(' ');
        ASSERT_NE(sp, std::string::npos);
        std::string doc = unhex(line.substr(0, sp));
        std::string want = line.substr(sp + 1);
        std::string got = parse_canonical(doc);
        total++;
        if (want != "-") accepted++;
        // Every mismatch is counted, but only the first ten are reported, so one broken rule does
        // not flood the output.
        if (got != want && ++mismatches <= 10) {
            ADD_FAILURE() << "document " << line.substr(0, sp) << "\n  python: " << want << "\n  reader: " << got;
        }
    }
    EXPECT_EQ(mismatches, 0);
    // The corpus has a real share of both answers.
    EXPECT_GT(total, 400);
    EXPECT_GT(accepted, total / 4);
    EXPECT_GT(total - accepted, total / 5);
}

}  // namespace
