// The environment settings: each variable declared once in a room's table,
// the runtime reading the environment only through env_get, and
// docs/settings.md as the tables write it. The source check runs on a small
// made-up tree first (so it is known to find what it must) and then on the
// runtime itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/env_settings.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

// Every violation message from check_sources ends with this text, so TheCheckFindsWhatItMust can
// build its expected lines from it.
const char kHowToDeclare[] =
    "declare the variable with one row in its room's table (runtime/<room>/*_settings.cpp, "
    "platform/env_settings.h shows the form), read it with env_get, and run "
    "`cmake --build build --target settings_doc`";

struct Literal {
    std::string text;
    // The line on which the literal was recorded; literals never span lines, since a newline ends
    // them.
    int line;
    bool read;  // the argument of env_get or plat_env_path
};

// A source cut into its code (comments and literals blanked, lines kept) and
// its string literals.
struct Source {
    std::string code;
    std::vector<Literal> literals;
};

// One pass over the text: comments are dropped, block comments keep their newlines so later line
// counts still match, and each literal becomes a single space in code while its text goes into
// literals.
Source cut(const std::string& text) {
    Source s;
    int line = 1;
    size_t i = 0, n = text.size();
    while (i < n) {
        char c = text[i];
        if (c == '\n') line++;
        // The scan stops at the newline without consuming it, so the next pass counts that line
        // and copies the newline into code.
        if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            while (i < n && text[i] != '\n') i++;
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            i += 2;
            while (i + 1 < n && !(text[i] == '*' && text[i + 1] == '/')) {
                if (text[i] == '\n') {
                    line++;
                    s.code += '\n';
                }
                i++;
            }
            i += 2;
            continue;
        }
        // Character literals are blanked as well, but only double-quoted ones are recorded.
        if (c == '"' || c == '\'') {
            std::string lit;
            i++;
            while (i < n && text[i] != c && text[i] != '\n') {
                // A backslash copies itself and the next character, so an escaped quote does not
                // end the literal: for "a\"b" the text is a\"b.
                if (text[i] == '\\' && i + 1 < n) lit += text[i++];
                lit += text[i++];
            }
            i++;
            // The last non-space of code so far allows spaces between the call and its literal, as
            // in plat_env_path( "QUINTREL_DECLARED" in the sample tree.
            size_t end = s.code.find_last_not_of(' ');
            auto follows = [&](const char* call) {
                size_t k = strlen(call);
                return end != std::string::npos && end + 1 >= k && s.code.compare(end + 1 - k, k, call) == 0 &&
                       (end + 1 == k || !(isalnum((unsigned char)s.code[end - k]) || s.code[end - k] == '_'));
            };
            if (c == '"') s.literals.push_back({lit, line, follows("env_get(") || follows("plat_env_path(")});
            // A literal leaves only a space in code, so the text "getenv(" inside a string is
            // never seen by the getenv scan.
            s.code += ' ';
            continue;
        }
        s.code += c;
        i++;
    }
    return s;
}

bool is_variable_name(const std::string& s) {
    static const char* const kPrefixes[] = {"QUINTREL_", "RAVOVE_", "QUINSTREL_", "QARN_"};
    bool prefixed = false;
    for (const char* p : kPrefixes) prefixed = prefixed || s.rfind(p, 0) == 0;
    if (!prefixed) return false;
    for (char c : s)
        if (!isupper((unsigned char)c) && !isdigit((unsigned char)c) && c != '_') return false;
    // A trailing underscore is refused, so a bare prefix such as "QUINTREL_" does not count;
    // "QUINTREL_DECLARED=1 turns it on" fails on '=' and its spaces.
    return s.back() != '_';
}

bool is_table_file(const fs::path& p) {
    const std::string name = p.filename().string();
    // The name has to be longer than the suffix itself, so a file called just "_settings.cpp" is
    // not a table.
    return name.size() > 13 && name.compare(name.size() - 13, 13, "_settings.cpp") == 0;
}

// What the runtime's sources below root break of the rules, one line each;
// declared holds the names of the tables' rows.
std::vector<std::string> check_sources(const std::string& root, const std::set<std::string>& declared) {
    std::vector<std::string> out;
    std::set<std::string> used;
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string ext = e.path().extension().string();
        if (e.is_regular_file() && (ext == ".cpp" || ext == ".c" || ext == ".h" || ext == ".S")) files.push_back(e.path());
    }
    // Sorted so the messages come out in a stable order that can be compared as text.
    std::sort(files.begin(), files.end());
    for (const fs::path& path : files) {
        const std::string rel = fs::relative(path, root).string();
        const Source s = cut(read_file(path.string()));
        // Table files are skipped whole: their literals count neither as uses nor as undeclared
        // names, which is why a name found only in its table is reported as unread.
        if (is_table_file(path)) continue;
        // Reading the environment by any other way than env_get.
        if (rel != "platform/env_settings.cpp") {
            int line = 1;
            for (size_t i = 0; i < s.code.size(); i++) {
                if (s.code[i] == '\n') line++;
                if (s.code.compare(i, 6, "getenv") != 0) continue;
                // "std::getenv" counts, as ':' is not an identifier character, and so does
                // "secure_getenv" through the explicit "secure_" test, while "my_getenv_like" does
                // not.
                bool start = i == 0 || !(isalnum((unsigned char)s.code[i - 1]) || s.code[i - 1] == '_') ||
                             s.code.compare(i >= 7 ? i - 7 : 0, 7, "secure_") == 0;
                size_t after = i + 6;
                while (after < s.code.size() && s.code[after] == ' ') after++;
                // Only a call counts: the name must be followed by '(', after any spaces.
                if (start && after < s.code.size() && s.code[after] == '(')
                    out.push_back(rel + ":" + std::to_string(line) + ": reads the environment with getenv: " +
                                  kHowToDeclare);
            }
        }
        // Every name of a variable the code holds, and every name it reads,
        // must be declared.
        for (const Literal& l : s.literals) {
            // A declared name is marked used wherever it appears, even inside a message; an
            // undeclared one is reported when it is read or merely looks like a variable name.
            if (declared.count(l.text)) used.insert(l.text);
            else if (l.read || is_variable_name(l.text))
                out.push_back(rel + ":" + std::to_string(l.line) + ": " + l.text + " is not declared: " + kHowToDeclare);
        }
    }
    for (const std::string& name : declared)
        if (!used.count(name))
            out.push_back(name + " is declared but nothing reads it: remove its row and run "
                                 "`cmake --build build --target settings_doc`");
    return out;
}

std::string join(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

TEST(EnvSettings, TheCheckFindsWhatItMust) {
    TempDir dir;
    write_file(dir / "base/base_settings.cpp", "{\"QUINTREL_DECLARED\"}, {\"QUINTREL_ONLY_IN_TABLE\"}\n");
    write_file(dir / "base/reader.cpp",
               "// getenv(\"QUINTREL_IN_COMMENT\") is a comment\n"
               "const char* a = env_get(\"QUINTREL_DECLARED\");\n"
               "const char* b = getenv(\"QUINTREL_DECLARED\");\n"
               "const char* c = std::getenv (\"HOME\");\n"
               "const char* d = secure_getenv(\"HOME\");\n"
               "const char* e = my_getenv_like(\"x\"); const char* f = \"getenv(\";\n"
               "const char* g = env_get(\"TERM\"); const char* h = plat_env_path( \"QUINTREL_DECLARED\", 9);\n");
    write_file(dir / "top/user.h", "/* QUINTREL_NOTED */ inline const char* k = \"QUINTREL_NEW\";\n"
                                   "const char* msg = \"QUINTREL_DECLARED=1 turns it on\";\n");
    // The one file that may call getenv, so its getenv line must not appear among the results.
    write_file(dir / "platform/env_settings.cpp", "const char* env_get(const char* n) { return getenv(n); }\n");
    // HOME is declared here, so its getenv reads are reported for getenv alone and never as
    // undeclared.
    std::vector<std::string> got = check_sources(dir.path, {"QUINTREL_DECLARED", "QUINTREL_ONLY_IN_TABLE", "HOME"});
    std::vector<std::string> want = {
        std::string("base/reader.cpp:3: reads the environment with getenv: ") + kHowToDeclare,
        std::string("base/reader.cpp:4: reads the environment with getenv: ") + kHowToDeclare,
        std::string("base/reader.cpp:5: reads the environment with getenv: ") + kHowToDeclare,
        std::string("base/reader.cpp:7: TERM is not declared: ") + kHowToDeclare,
        std::string("top/user.h:1: QUINTREL_NEW is not declared: ") + kHowToDeclare,
        "QUINTREL_ONLY_IN_TABLE is declared but nothing reads it: remove its row and run "
        "`cmake --build build --target settings_doc`",
    };
    // Both sides are joined into one string, so a failure prints every message in full.
    EXPECT_EQ(join(got), join(want));
}

std::map<std::string, const EnvTable*> declared_names(std::vector<std::string>* twice) {
    std::map<std::string, const EnvTable*> names;
    size_t count = 0;
    const EnvTable* tables = env_tables(&count);
    for (size_t t = 0; t < count; t++)
        for (size_t i = 0; i < tables[t].count; i++)
            if (!names.emplace(tables[t].rows[i].name, &tables[t]).second)
                twice->push_back(std::string(tables[t].rows[i].name) + " in " + tables[t].room + " and " +
                                 names[tables[t].rows[i].name]->room);
    return names;
}

TEST(EnvSettings, EachVariableIsDeclaredOnceInARoomsTable) {
    std::vector<std::string> twice;
    std::map<std::string, const EnvTable*> names = declared_names(&twice);
    EXPECT_EQ(join(twice), "");
    // A rough floor on the number of rows, so that tables missing from env_tables are noticed.
    EXPECT_GT(names.size(), 150u);
    size_t count = 0;
    const EnvTable* tables = env_tables(&count);
    std::set<std::string> rooms;
    for (size_t t = 0; t < count; t++) {
        const EnvTable& table = tables[t];
        EXPECT_TRUE(rooms.insert(table.room).second) << table.room << " has two tables";
        // The room names a directory under runtime/ and, as the next check requires, ends with
        // '/'.
        EXPECT_TRUE(fs::is_directory(std::string(CORVALE_SOURCE_DIR "/runtime/") + table.room)) << table.room;
        EXPECT_EQ(std::string(table.room).back(), '/') << table.room;
        for (size_t i = 0; i < table.count; i++) {
            const EnvSetting& s = table.rows[i];
            SCOPED_TRACE(s.name);
            EXPECT_LE(s.kind, kEnvPath);
            EXPECT_LE(s.read, kEnvEachTime);
            EXPECT_TRUE(s.fallback && *s.fallback);
            EXPECT_TRUE(s.meaning && *s.meaning && !strchr(s.meaning, '\n'));
            // The lookup must return this very row, not another table's row with the same name.
            EXPECT_EQ(env_setting_find(s.name), &s);
        }
    }
    EXPECT_EQ(env_setting_find("QUINTREL_NO_SUCH_SETTING"), nullptr);
}

TEST(EnvSettings, TheRuntimeReadsOnlyDeclaredVariablesThroughEnvGet) {
    std::vector<std::string> twice;
    std::set<std::string> declared;
    for (const auto& [name, table] : declared_names(&twice)) declared.insert(name);
    EXPECT_EQ(join(check_sources(CORVALE_SOURCE_DIR "/runtime", declared)), "");
}

// QUINTREL_SCALE is changed several times inside one test, so a value kept from the first read
// would fail here; an empty value comes back as "" rather than nullptr.
TEST(EnvSettings, EnvGetReadsTheEnvironmentEachTime) {
    unsetenv("QUINTREL_SCALE");
    EXPECT_EQ(env_get("QUINTREL_SCALE"), nullptr);
    setenv("QUINTREL_SCALE", "1.5", 1);
    ASSERT_NE(env_get("QUINTREL_SCALE"), nullptr);
    EXPECT_STREQ(env_get("QUINTREL_SCALE"), "1.5");
    setenv("QUINTREL_SCALE", "", 1);
    EXPECT_STREQ(env_get("QUINTREL_SCALE"), "");
    unsetenv("QUINTREL_SCALE");
}

TEST(EnvSettings, TheCheckedInDocumentIsCurrent) {
    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(env_settings_write_doc(out));
    // open_memstream sets text and length on flush or close, so the stream is closed before they
    // are read.
    fclose(out);
    const std::string written(text, length);
    free(text);
    EXPECT_NE(written.find("| `QUINTREL_SCALE` | number | once |"), std::string::npos);
    std::string checked_in;
    ASSERT_TRUE(read_file(CORVALE_SOURCE_DIR "/docs/settings.md", &checked_in))
        << "docs/settings.md is missing: run `cmake --build build --target settings_doc` and commit it";
    // The comparison is exact, byte for byte, so any difference in whitespace also fails it.
    EXPECT_TRUE(checked_in == written)
        << "docs/settings.md differs from the settings tables: run `cmake --build build --target settings_doc` "
           "and commit it";
}

}  // namespace
