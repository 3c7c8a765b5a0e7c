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

// The game-code builder's inputs in the developer layout below the start
// folder root, taken from the source tree source: the generator's stand-in
// (its fixture units from GEN_FIXTURE_DIR), the entry unit, the headers the
// units include and the SDK symbol list.
void place_builder_inputs(const std::string& source, const std::string& root);
