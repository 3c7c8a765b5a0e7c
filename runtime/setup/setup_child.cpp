/*
 * Builds a child's environment as a new heap array copied from environ, with chosen NAME=value
 * entries put in place of same-named ones, and starts the setup's tools with it. setup_spawn adds
 * RAVOVE_TARVO_CONFIG only when it is needed, builds the array, spawns, and then frees both the
 * array and its own entry.
 */
#include "setup/setup_child.h"

#include <cstdlib>
#include <cstring>

#include "online/tarvo_config.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "setup/setup_text.h"

extern char** environ;

namespace {

// Compares only the names before '=', or the whole string when there is no '='. "PATH=/bin" and
// "PATH=/usr" match; "PATH" and "PATHX=1" do not.
bool same_name(const char* a, const char* b) {
    const char* ea = strchr(a, '=');
    const char* eb = strchr(b, '=');
    size_t na = ea ? (size_t)(ea - a) : strlen(a);
    size_t nb = eb ? (size_t)(eb - b) : strlen(b);
    return na == nb && memcmp(a, b, na) == 0;
}

}  // namespace

char** setup_env_build(const char* const* overrides, int count) {
    size_t own = 0;
    while (environ && environ[own]) own++;
    // own+count+1 slots always suffice: every replaced entry is left out, each override is added
    // once, and one slot holds the null end.
    char** env = (char**)calloc(own + (size_t)count + 1, sizeof(char*));
    if (!env) setup_out_of_memory();
    size_t n = 0;
    for (size_t i = 0; i < own; i++) {
        bool replaced = false;
        for (int k = 0; k < count && !replaced; k++) replaced = same_name(environ[i], overrides[k]);
        if (!replaced) env[n++] = setup_strdup(environ[i]);
    }
    for (int k = 0; k < count; k++) env[n++] = setup_strdup(overrides[k]);
    env[n] = nullptr;
    return env;
}

void setup_env_free(char** env) {
    for (char** p = env; p && *p; p++) free(*p);
    free(env);
}

PlatProcess* setup_spawn(const char* const* argv, const char* out_path) {
    const char* env_config = env_get("RAVOVE_TARVO_CONFIG");
    const char* config = tarvo_config_path();
    char* entry = nullptr;
    int count = 0;
    // A configuration adopted from launcher.ini reaches the children as the
    // variable the process itself would have had.
    if (!(env_config && *env_config) && strcmp(config, "tarvo-config.json") != 0) {
        entry = setup_aprintf("RAVOVE_TARVO_CONFIG=%s", config);
        count = 1;
    }
    // With no override, entry is null and count is 0, so the array is a plain copy of environ.
    const char* overrides[1] = {entry};
    char** env = setup_env_build(overrides, count);
    PlatProcess* p = plat_spawn_env(argv, (const char* const*)env, out_path, false);
    setup_env_free(env);
    free(entry);
    return p;
}
