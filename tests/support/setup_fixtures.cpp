#include "setup_fixtures.h"

#include <cstdlib>

#include "test_files.h"

std::string nso_header(const std::string& build_id_hex) {
    std::string out(256, '\0');
    out.replace(0, 4, "NSO0");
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
    return "{\n  \"domain\": \"" + domain + "\",\n  \"token\": \"" + token + "\"\n}\n";
}
