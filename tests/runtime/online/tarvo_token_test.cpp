// The player's token never reaches the log, nor the argv or environment of a
// child the runtime starts, through five changes of the token (menu edits and
// imports, each followed by a boot and the game's header request).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "mods/tarvo_header.h"
#include "mods/update_check.h"
#include "net/netcfg.h"
#include "online/tarvo_config.h"
#include "online/tarvo_start.h"
#include "runtime/online/tarvo_account_fixture.h"
#include "support/guest_memory.h"
#include "support/net_namespace.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

TEST(TarvoToken, NeverInTheLogOrAChildAfterFiveChanges) {
    TempDir dir;
    // Stands in for curl: writes its arguments and environment down.
    write_file(dir / "curl", "#!/bin/sh\n{ printf '%s\\n' \"$0\" \"$@\"; env; } > " + (dir / "child.txt") + "\nexit 6\n");
    ASSERT_EQ(chmod((dir / "curl").c_str(), 0755), 0);
    std::vector<std::string> tokens;
    for (int i = 0; i < 5; i++) tokens.push_back("Tok" + std::to_string(i) + std::string(18, (char)('a' + i)));
    ForkedChild child = run_forked([&] {
        if (!enter_net_namespace()) return 77;
        if (!namespace_bind((dir / "curl").c_str(), "/usr/bin/curl")) return 2;
        reserve_guest();
        Account account("srv.example", "0123456789012345678901");
        unsetenv("RAVOVE_UPDATE_TAGS");
        unsetenv("RAVOVE_NO_UPDATE_CHECK");
        int made = 0;
        std::string log = stderr_of([&] {
            for (int i = 0; i < 5; i++) {
                if (i % 2 == 0) {  // typed in the menu
                    snprintf(tarvo_config_record()->token, 23, "%s", tokens[i].c_str());
                    tarvo_config_edited();
                } else {  // a file the player picked
                    write_file("pick.json", "{\"domain\": \"srv.example\", \"token\": \"" + tokens[i] + "\"}");
                    tarvo_config_import("pick.json");
                }
                tarvo_start();
                tarvo_config_status();
                // The game asks for its WebSocket header, which carries the token.
                TarvoHeaderRequest* req = (TarvoHeaderRequest*)guest(GUEST_HEAP_BASE);
                *req = {};
                req->buffer = GUEST_HEAP_BASE + 0x100;
                req->capacity = 0x400;
                if (qarn_tarvo_header(req) && strstr((char*)guest(GUEST_HEAP_BASE + 0x100), tokens[i].c_str()))
                    made++;
            }
            update_check_start();
            for (int i = 0; i < 3000 && !update_check_finished(); i++) usleep(10000);
        });
        fprintf(stderr, "%s", log.c_str());
        bool ok = made == 5 && update_check_finished() && log.find("curl failed (curl exit 6)") != std::string::npos;
        // Traffic logs hide each of them.
        for (const std::string& t : tokens) {
            char out[128];
            net_redact(("Token: " + t + "\r\n").c_str(), out, sizeof out);
            ok = ok && !strstr(out, t.c_str());
        }
        return ok ? 0 : 1;
    });
    if (child.code == 77) GTEST_SKIP() << "the system refuses namespaces";
    EXPECT_EQ(child.code, 0) << child.out;
    std::string started = read_file(dir / "child.txt");
    EXPECT_NE(started.find("/usr/bin/curl\n-fsSL\n"), std::string::npos) << started;  // the child ran
    EXPECT_NE(started.find("PATH="), std::string::npos) << started;
    for (const std::string& t : tokens) {
        EXPECT_EQ(child.out.find(t), std::string::npos) << t << " in the log:\n" << child.out;
        EXPECT_EQ(started.find(t), std::string::npos) << t << " in the child's argv or environment";
    }
}

}  // namespace
