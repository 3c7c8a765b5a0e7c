/*
 * Builds the setup tests' fixture files from plain strings and writes them with the test_files
 * helpers, which turn a write failure into a failed test.
 */
#include "setup_fixtures.h"

#include <cstdlib>

#include "test_files.h"

std::string nso_header(const std::string& build_id_hex) {
    std::string out(256, '\0');
    out.replace(0, 4, "NSO0");
    // Each pair of hex digits gives one byte, so "0a1b" puts 0x0a at byte 64 and 0x1b at 65; an
    // odd last digit is dropped and at most 32 bytes are taken.
    for (size_t i = 0; i + 1 < build_id_hex.size() && i / 2 < 32; i += 2)
        out[64 + i / 2] = (char)strtol(build_id_hex.substr(i, 2).c_str(), nullptr, 16);
    return out;
}

void make_game_dump(const std::string& dir, const std::string& build_id_hex) {
    write_file(dir + "/exefs/main", nso_header(build_id_hex));
    write_file(dir + "/exefs/main.npdm", "META");
    make_folder(dir + "/romfs");
}

std::string tarvo_config_json(const std::string& domain, const std::string& token) {
    // Domain and token are inserted without escaping, so they must hold no quote or backslash for
    // the text to stay JSON.
    return "{\n  \"domain\": \"" + domain + "\",\n  \"token\": \"" + token + "\"\n}\n";
}

void place_builder_inputs(const std::string& source, const std::string& root) {
    copy_file(source + "/tests/fixtures/gen/gen.py", root + "/tools/gen.py");
    copy_file(source + "/tools/gamelib_entry.c", root + "/tools/gamelib_entry.c");
    for (const char* h : {"cpu.h", "cpu/guest_context.h", "loader/game_library.h", "mods/tarvo_header.h"})
        copy_file(source + "/runtime/" + h, root + "/runtime/" + h);
    write_file(root + "/games/qarn/hle_symbols.txt", "nnMain\n");
}
