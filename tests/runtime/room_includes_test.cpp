// The room table of runtime/README.md holds by itself: every `#include
// "room/..."` line below runtime/ must name a header of the file's own room or
// of a room its line allows, and a header beside the rooms includes nothing.
// The check runs on a small made-up tree first (so it is known to find what
// it must) and then on the runtime itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

struct Room {
    std::string path;             // "nvn/vulkan/draw/"
    std::string name;             // its last folder: "draw"
    bool every = false;           // "every room"
    std::vector<std::string> uses;  // names of the rooms it may use
};

struct Table {
    std::vector<Room> rooms;
    std::vector<std::string> errors;  // rows that cannot be read
};

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The "may use" column: room names split at commas outside brackets, each
// name the first word of its item (what follows in brackets says what for);
// "every room" and "nothing outside itself" stand alone.
void read_uses(const std::string& column, Room* room, std::vector<std::string>* errors) {
    std::string text = trim(column);
    if (text == "every room") {
        room->every = true;
        return;
    }
    if (text == "nothing outside itself") return;
    std::vector<std::string> items;
    std::string item;
    int depth = 0;
    for (char c : text) {
        if (c == '(') depth++;
        if (c == ')') depth--;
        if (c == ',' && depth == 0) {
            items.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    items.push_back(item);
    for (const std::string& raw : items) {
        std::string name = trim(raw);
        name = name.substr(0, name.find_first_of(" ("));
        name.erase(std::remove(name.begin(), name.end(), '`'), name.end());
        if (name.empty() || depth != 0) errors->push_back(room->path + ": cannot read \"" + column + "\"");
        else room->uses.push_back(name);
    }
}

Table read_table(const std::string& readme) {
    Table t;
    std::istringstream in(readme);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cols;
        std::string col;
        std::istringstream row(line.substr(1));
        while (std::getline(row, col, '|')) cols.push_back(col);
        if (cols.size() < 3) {
            t.errors.push_back("a row without three columns: " + line);
            continue;
        }
        Room r;
        r.path = trim(cols[0]);
        r.path.erase(std::remove(r.path.begin(), r.path.end(), '`'), r.path.end());
        if (r.path.empty() || r.path.back() != '/') {
            t.errors.push_back("a room that is not a folder: " + line);
            continue;
        }
        std::string bare = r.path.substr(0, r.path.size() - 1);
        r.name = bare.substr(bare.rfind('/') + 1);
        read_uses(cols[2], &r, &t.errors);
        t.rooms.push_back(r);
    }
    return t;
}

// The room of a path below runtime/: the longest room path it starts with.
const Room* room_of(const Table& t, const std::string& rel) {
    const Room* best = nullptr;
    for (const Room& r : t.rooms)
        if (rel.rfind(r.path, 0) == 0 && (!best || r.path.size() > best->path.size())) best = &r;
    return best;
}

bool allowed(const Room& from, const Room& to) {
    return &from == &to || from.every || std::find(from.uses.begin(), from.uses.end(), to.name) != from.uses.end();
}

// Every include line below root that the table does not allow, as
// "file:line: includes "x" (room/ may not use other/)", and every name in the
// table that is no room.
std::vector<std::string> check_tree(const std::string& root) {
    std::vector<std::string> out;
    std::string readme;
    if (!read_file(root + "/README.md", &readme)) return {"no README.md in " + root};
    Table t = read_table(readme);
    out = t.errors;
    std::set<std::string> names;
    for (const Room& r : t.rooms) names.insert(r.name);
    for (const Room& r : t.rooms)
        for (const std::string& u : r.uses)
            if (!names.count(u)) out.push_back(r.path + ": may use \"" + u + "\", which is no room");
    std::set<std::string> tops;  // first folders of the rooms: an include starting with one names a room
    for (const Room& r : t.rooms) tops.insert(r.path.substr(0, r.path.find('/')));

    static const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string ext = e.path().extension().string();
        if (e.is_regular_file() && (ext == ".h" || ext == ".cpp" || ext == ".c" || ext == ".S" || ext == ".inc"))
            files.push_back(fs::relative(e.path(), root).string());
    }
    std::sort(files.begin(), files.end());
    for (const std::string& rel : files) {
        const Room* from = room_of(t, rel);
        // A header beside the rooms (cpu.h, what the game library sees) is
        // in no room and stands alone: it includes nothing of the runtime.
        bool beside = rel.find('/') == std::string::npos;
        if (!from && !beside) {
            out.push_back(rel + ": in no room of the table");
            continue;
        }
        std::istringstream src(read_file(root + "/" + rel));
        std::string line;
        for (int n = 1; std::getline(src, line); n++) {
            std::smatch m;
            if (!std::regex_search(line, m, include_line)) continue;
            std::string inc = m[1];
            if (beside) {
                out.push_back(rel + ":" + std::to_string(n) + ": includes \"" + inc +
                              "\" (beside the rooms, it stands alone)");
                continue;
            }
            if (!tops.count(inc.substr(0, inc.find('/'))) || inc.find('/') == std::string::npos) continue;
            const Room* to = room_of(t, inc);
            if (!to || allowed(*from, *to)) continue;
            out.push_back(rel + ":" + std::to_string(n) + ": includes \"" + inc + "\" (" + from->path +
                          " may not use " + to->path + ")");
        }
    }
    return out;
}

std::string listed(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

TEST(RoomIncludes, TheCheckFindsEveryForbiddenIncludeOfAMadeUpTree) {
    TempDir tmp;
    write_file(tmp / "README.md",
               "| room | what | may use |\n"
               "|---|---|---|\n"
               "| `top/` | the top | every room |\n"
               "| `mid/` | the middle | low (its records, its clock), base |\n"
               "| `mid/inner/` | a room inside mid | mid |\n"
               "| `low/` | the low room | base |\n"
               "| `base/` | the bottom | nothing outside itself |\n"
               "| `pure/` | typo | lwo |\n");
    struct File {
        const char* path;
        const char* text;
    } files[] = {
        {"top/a.cpp", "#include \"mid/m.h\"\n#include \"base/b.h\"\n#include \"mid/inner/i.h\"\n"},
        {"mid/m.cpp", "#include \"mid/m.h\"\n#include \"low/l.h\"\n  #  include \"top/t.h\"\n"},
        {"mid/inner/i.cpp", "#include \"mid/m.h\"\n#include \"low/l.h\"\n"},
        {"low/l.cpp", "#include <vector>\n#include \"base/b.h\"\n#include \"l_local.h\"\n#include \"stb/x.h\"\n"},
        {"low/deep/d.h", "#include \"mid/inner/i.h\"\n"},
        {"base/b.cpp", "#include \"low/l.h\"\n// #include \"top/t.h\" is only a comment\n"},
        {"stray/s.cpp", "\n"},
        {"alone.h", "#include <stdint.h>\n"},
        {"loose.h", "#include <stdint.h>\n#include \"base/b.h\"\n"},
    };
    for (const File& f : files) write_file(tmp / f.path, f.text);
    std::vector<std::string> want = {
        "pure/: may use \"lwo\", which is no room",
        "base/b.cpp:1: includes \"low/l.h\" (base/ may not use low/)",
        "loose.h:2: includes \"base/b.h\" (beside the rooms, it stands alone)",
        "low/deep/d.h:1: includes \"mid/inner/i.h\" (low/ may not use mid/inner/)",
        "mid/inner/i.cpp:2: includes \"low/l.h\" (mid/inner/ may not use low/)",
        "mid/m.cpp:3: includes \"top/t.h\" (mid/ may not use top/)",
        "stray/s.cpp: in no room of the table",
    };
    std::vector<std::string> got = check_tree(tmp.path);
    EXPECT_EQ(listed(got), listed(want));
}

TEST(RoomIncludes, TheRuntimeKeepsToItsRoomTable) {
    std::string root = std::string(CORVALE_SOURCE_DIR) + "/runtime";
    std::string readme;
    ASSERT_TRUE(read_file(root + "/README.md", &readme));
    Table t = read_table(readme);
    EXPECT_GT(t.rooms.size(), 10u) << "the room table was not found";
    // Every folder right below runtime/ is a room of the table.
    for (const auto& e : fs::directory_iterator(root)) {
        if (!e.is_directory()) continue;
        std::string name = e.path().filename().string() + "/";
        EXPECT_TRUE(std::any_of(t.rooms.begin(), t.rooms.end(), [&](const Room& r) { return r.path == name; }))
            << name << " has no line in runtime/README.md";
    }
    std::vector<std::string> bad = check_tree(root);
    EXPECT_TRUE(bad.empty()) << bad.size() << " include lines break runtime/README.md's room table:\n" << listed(bad);
}

}  // namespace
