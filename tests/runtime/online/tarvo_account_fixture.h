// The course server switched on for a domain, in a temporary folder that is
// also the current folder (where tarvo-maker.txt lives), for the account,
// profile and Mii tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "online/tarvo_config.h"
#include "services/mii_service.h"
#include "support/test_files.h"
#include "support/test_output.h"

inline const char* kTestToken = "abcdefghijklmnopqrstuv";

// Standard base64 with padding.
inline std::string base64(const uint8_t* p, size_t n) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = (uint32_t)p[i] << 16 | (i + 1 < n ? (uint32_t)p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += i + 1 < n ? abc[(v >> 6) & 63] : '=';
        out += i + 2 < n ? abc[v & 63] : '=';
    }
    return out;
}

// A valid Mii unlike the default and the generated ones.
inline MiiCharInfo server_mii() {
    MiiCharInfo m;
    mii_build_default(&m, "Server");
    m.bytes[0] = 0x5E;
    m.bytes[0x31] = 77;  // hair type
    return m;
}

inline std::string profile_json(const std::string& mii_data, const char* stats = R"({"plays": 12, "clears": 5,
    "tries": 40, "deaths": 1e30, "world_records": -3, "first_clears": 2})") {
    return std::string(R"({"username": "Kim#0  ", "stats": )") + stats + R"(, "mii": {"mii_data": ")" + mii_data +
           "\"}}";
}

// In a forked child, pass a folder the parent made (and removes once the
// child is reaped) as under: the child then stays in the account's folder to
// its end, so a save that a thread of the code makes while the child winds
// down lands there, never in the folder the tests run in.
struct Account {
    TempDir dir;
    bool stay;
    char old_cwd[4096];
    explicit Account(const std::string& domain = "srv.example", const std::string& token = kTestToken,
                     const char* under = nullptr)
        : dir(under), stay(under != nullptr) {
        EXPECT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        EXPECT_EQ(chdir(dir.path.c_str()), 0);
        write_file("tarvo-config.json", "{\"domain\": \"" + domain + "\", \"token\": \"" + token + "\"}");
        unsetenv("RAVOVE_TARVO_CONFIG");
        stderr_of([] {
            tarvo_config_boot();
            tarvo_account_reset();
        });
    }
    ~Account() {
        if (!stay) EXPECT_EQ(chdir(old_cwd), 0);
    }
};
