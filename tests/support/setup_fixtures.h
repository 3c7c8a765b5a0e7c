// Small fixtures of the setup's tests: executable-module headers with a given
// build id, extracted game folders and course-server configurations.
#pragma once

#include <string>

// The first 256 bytes of an executable module ("NSO0", the build id in bytes
// 64-95 from hex, the rest zero).
std::string nso_header(const std::string& build_id_hex);
// An extracted game in dir: exefs/main with the build id, exefs/main.npdm and
// a romfs folder.
void make_game_dump(const std::string& dir, const std::string& build_id_hex);
// A course-server configuration's text.
std::string tarvo_config_json(const std::string& domain, const std::string& token);
