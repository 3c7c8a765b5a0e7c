// The course server switched on for a domain, in a temporary folder that is
// also the current folder (where tarvo-maker.txt lives), for the account,
// profile and Mii tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "net/tarvo_config.h"
#include "support/test_files.h"
#include "support/test_output.h"

inline const char* kTestToken = "abcdefghijklmnopqrstuv";

struct Account {
    TempDir dir;
    char old_cwd[4096];
    explicit Account(const std::string& domain = "srv.example", const std::string& token = kTestToken) {
        EXPECT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        EXPECT_EQ(chdir(dir.path.c_str()), 0);
        write_file("tarvo-config.json", "{\"domain\": \"" + domain + "\", \"token\": \"" + token + "\"}");
        unsetenv("RAVOVE_TARVO_CONFIG");
        stderr_of([] {
            tarvo_config_boot();
            tarvo_account_reset();
        });
    }
    ~Account() { EXPECT_EQ(chdir(old_cwd), 0); }
};
