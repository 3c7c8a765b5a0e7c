#include "online/tarvo_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <string>
#include <sys/stat.h>

#include "net/netcfg.h"
#include "online/tarvo_account.h"
#include "platform/plat_names.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

class TarvoConfigTest : public testing::Test {
protected:
    TempDir dir;
    std::string path;
    void SetUp() override {
        path = dir / "tarvo-config.json";
        setenv("RAVOVE_TARVO_CONFIG", path.c_str(), 1);
        TarvoConfig* c = tarvo_config_record();
        c->domain[0] = c->token[0] = c->ip[0] = 0;
    }
    void TearDown() override { unsetenv("RAVOVE_TARVO_CONFIG"); }
    static std::string json(const std::string& domain, const std::string& token, const std::string& ip = "") {
        return "{\"domain\": \"" + domain + "\", \"token\": \"" + token + "\"" + (ip.empty() ? "" : ", \"ip\": \"" + ip + "\"") +
               ", \"other\": 1}";
    }
};

const std::string kToken = "abcdefghijklmnopqrstuv";  // 22

TEST_F(TarvoConfigTest, LoadTable) {
    // Values too long or with characters that are not allowed are kept (cut
    // to their fields) and flagged, for the menu to show and fix.
    constexpr uint8_t D = kTarvoDomainInvalid, T = kTarvoTokenInvalid, I = kTarvoIpInvalid;
    struct Case {
        std::string text;
        bool usable;
        std::string domain, token, ip;
        uint8_t invalid;
        const char* log;  // a part of the log
    } cases[] = {
        {json(std::string(29, 'd'), kToken, "10.0.0.2"), true, std::string(29, 'd'), kToken, "10.0.0.2", 0, ""},
        {json(std::string(30, 'd'), kToken), false, std::string(29, 'd'), kToken, "", D,
         "\"domain\" is 30 characters; the game's own slot holds 29"},
        {json("host.example", "short"), false, "host.example", "short", "", 0, "\"token\" is 5 characters; it should be 22"},
        {json("host.example", kToken + "wxyz"), false, "host.example", kToken, "", T,
         "\"token\" is 26 characters; it should be 22"},
        {json("", ""), false, "", "", "", 0, "has no \"domain\""},
        {json("ho st\\r\\nX", kToken), false, "ho st\r\nX", kToken, "", D, "may hold only letters"},
        {json("h.example", "abcdefghijklmnopqrs\\u0001uv"), false, "h.example", "abcdefghijklmnopqrs\x01uv", "", T,
         "not printable"},
        {json("h.example", kToken, "1.2.3"), true, "h.example", kToken, "1.2.3", I, "\"ip\" is not a dotted IPv4"},
        {json("h.example", kToken, std::string(70, '1')), true, "h.example", kToken, std::string(63, '1'), I,
         "\"ip\" is not a dotted IPv4"},
        {"{\"domain\": 5, \"token\": [1]}", false, "", "", "", 0, "has no \"domain\""},
        // A NUL would end the value early: what is before it is kept, flagged.
        {json("ok.example\\u0000.evil", kToken), false, "ok.example", kToken, "", D, "\"domain\" holds a NUL character"},
        {json("h.example", "abcdefghijklmnop\\u0000wxyz"), false, "h.example", "abcdefghijklmnop", "", T,
         "\"token\" holds a NUL character"},
        {json("h.example", kToken, "10.0.0.2\\u0000x"), true, "h.example", kToken, "", 0,
         "\"ip\" holds a NUL character: left out"},
    };
    for (const Case& c : cases) {
        write_file(path, c.text);
        bool ok = true;
        std::string log = stderr_of([&] { ok = tarvo_config_load(path.c_str()); });
        EXPECT_EQ(ok, c.usable) << c.text;
        TarvoConfig copy;
        tarvo_config_copy(&copy);
        EXPECT_EQ(copy.domain, c.domain) << c.text;
        EXPECT_EQ(copy.token, c.token) << c.text;
        EXPECT_EQ(copy.ip, c.ip) << c.text;
        EXPECT_EQ(copy.invalid, c.invalid) << c.text;
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_EQ(log.find(kToken), std::string::npos);
    }
    // Unreadable files leave the fields as they were.
    write_file(path, json("keep.example", kToken));
    stderr_of([&] { tarvo_config_load(path.c_str()); });
    std::string big = json("x.example", kToken);
    big.insert(big.size() - 1, ", \"pad\": \"" + std::string(2047 - big.size() - 11, 'p') + "\"");
    ASSERT_EQ(big.size(), 2047u);
    for (const std::string& text : {big, std::string("{\"domain\": "), std::string("")}) {
        write_file(path, text);
        std::string log = stderr_of([&] { EXPECT_FALSE(tarvo_config_load(path.c_str())); });
        TarvoConfig copy;
        tarvo_config_copy(&copy);
        EXPECT_STREQ(copy.domain, "keep.example") << log;
    }
    std::string log = stderr_of([&] { EXPECT_FALSE(tarvo_config_load((dir / "none.json").c_str())); });
    EXPECT_NE(log.find("stays off"), std::string::npos);
}

TEST_F(TarvoConfigTest, SaveEditImportAndStatus) {
    write_file(path, json("localhost", kToken));
    stderr_of([] { EXPECT_TRUE(tarvo_config_boot()); });
    EXPECT_TRUE(tarvo_is_on());
    // An edit with trailing blanks: they go from the domain, the token keeps its own.
    TarvoConfig* c = tarvo_config_record();
    strcpy(c->domain, "second.example  ");
    strcpy(c->token, "abcdefghijklmnopqrst ");
    std::string log = stderr_of([] { tarvo_config_edited(); });
    EXPECT_STREQ(c->domain, "second.example");
    EXPECT_NE(log.find("the token is 21 characters; TARVO's are 22"), std::string::npos);
    EXPECT_EQ(log.find("abcdefghijk"), std::string::npos);
    EXPECT_NE(log.find("written (domain \"second.example\", token set)"), std::string::npos) << log;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(path), "{\n  \"domain\": \"second.example\",\n  \"token\": \"abcdefghijklmnopqrst \"\n}\n");
    EXPECT_EQ(run_program({PLAT_PYTHON, "-m", "json.tool", path}).status, 0);
    EXPECT_EQ(tarvo_config_status(), 0);  // the token is not 22 characters
    strcpy(c->token, kToken.c_str());
    stderr_of([] { tarvo_config_edited(); });
    EXPECT_EQ(tarvo_config_status(), 2);  // edited since the boot
    // The old text back: on again (1, or 3 when the probe found the server silent).
    strcpy(c->domain, "localhost");
    strcpy(c->token, kToken.c_str());
    stderr_of([] { tarvo_config_edited(); });
    int status = tarvo_config_status();
    EXPECT_TRUE(status == 1 || status == 3) << status;

    // Importing an unusable file keeps everything; a usable one becomes the configuration.
    std::string other = dir / "other.json";
    write_file(other, json("bad.example", "short", "10.1.1.1"));
    stderr_of([&] { EXPECT_FALSE(tarvo_config_import(other.c_str())); });
    EXPECT_STREQ(c->domain, "localhost");
    EXPECT_STREQ(c->token, kToken.c_str());
    EXPECT_STREQ(c->ip, "");
    write_file(other, json("new.example", "ZYXWVUTSRQPONMLKJIHGFE", "10.1.1.1"));
    stderr_of([&] { EXPECT_TRUE(tarvo_config_import(other.c_str())); });
    EXPECT_EQ(read_file(path),
              "{\n  \"domain\": \"new.example\",\n  \"token\": \"ZYXWVUTSRQPONMLKJIHGFE\",\n  \"ip\": \"10.1.1.1\"\n}\n");
    EXPECT_EQ(tarvo_config_status(), 2);

    // A token with quotes and backslashes is written escaped and reads back the same.
    strcpy(c->token, "a\"b\\cdefghijklmnopqrst");
    stderr_of([] { tarvo_config_edited(); });
    EXPECT_EQ(run_program({PLAT_PYTHON, "-m", "json.tool", path}).status, 0);
    stderr_of([&] { EXPECT_TRUE(tarvo_config_load(path.c_str())); });
    EXPECT_STREQ(c->token, "a\"b\\cdefghijklmnopqrst");
}

// Flagged values keep the server off, stay flagged until the player changes
// them, are written back as JSON and never reach the network.
TEST_F(TarvoConfigTest, FlaggedValuesAreKeptButNeverUsed) {
    write_file(path, json(std::string(35, 'd'), kToken));
    stderr_of([] { EXPECT_FALSE(tarvo_config_boot()); });
    EXPECT_FALSE(tarvo_is_on());
    EXPECT_EQ(tarvo_config_status(), 0);
    TarvoConfig* c = tarvo_config_record();
    EXPECT_EQ(c->domain, std::string(29, 'd'));
    // Another field edited: the cut domain is still what the file held, flagged.
    strcpy(c->ip, "10.0.0.9");
    stderr_of([] { tarvo_config_edited(); });
    EXPECT_EQ(c->invalid, kTarvoDomainInvalid);
    EXPECT_EQ(tarvo_config_status(), 0);
    // The player fixes it: usable.
    strcpy(c->domain, "fixed.example");
    stderr_of([] { tarvo_config_edited(); });
    EXPECT_EQ(c->invalid, 0);
    EXPECT_EQ(tarvo_config_status(), 2);

    // Control bytes typed or loaded are saved escaped: the file stays JSON and reads back the same.
    strcpy(c->domain, "bad\x01\"host");
    std::string log = stderr_of([] { tarvo_config_edited(); });
    EXPECT_EQ(c->invalid, kTarvoDomainInvalid);
    EXPECT_NE(log.find("written (domain \"bad?\"host\""), std::string::npos) << log;
    EXPECT_EQ(run_program({PLAT_PYTHON, "-m", "json.tool", path}).status, 0);
    stderr_of([&] { EXPECT_FALSE(tarvo_config_load(path.c_str())); });
    EXPECT_STREQ(c->domain, "bad\x01\"host");

    // A flagged ip stays for the menu; the server starts by its name.
    write_file(path, json("localhost", kToken, "10.0.0.300"));
    stderr_of([] { EXPECT_TRUE(tarvo_config_boot()); });
    EXPECT_STREQ(c->ip, "10.0.0.300");
    EXPECT_EQ(c->invalid, kTarvoIpInvalid);
    char host[64] = {};
    ASSERT_TRUE(net_server_host(host, sizeof host));
    EXPECT_STREQ(host, "localhost");
    stderr_of([] { net_reset(); });
}

TEST_F(TarvoConfigTest, TheTokenNeverReachesTheLog) {
    std::string log;
    for (int i = 0; i < 5; i++) {
        std::string token = "TOKEN" + std::to_string(i) + "abcdefghijklmnop";  // 22
        ASSERT_EQ(token.size(), 22u);
        write_file(path, json("localhost", token));
        log += stderr_of([&] {
            tarvo_config_boot();
            strcpy(tarvo_config_record()->token, (token.substr(0, 21) + "Z").c_str());
            tarvo_config_edited();
            tarvo_config_import(path.c_str());
        });
        EXPECT_EQ(log.find(token.substr(0, 12)), std::string::npos) << log;
    }
    EXPECT_NE(log.find("token set"), std::string::npos);
}

// Edits in the Online tab's rows reach the record only through the edit
// check, which commits them as one change.
TEST_F(TarvoConfigTest, MenuEditsACopyAndCommitsIt) {
    write_file(path, json("localhost", kToken));
    stderr_of([] { EXPECT_TRUE(tarvo_config_boot()); });
    const TarvoConfigField* rows = nullptr;
    ASSERT_EQ(tarvo_menu_fields(&rows), 3u);
    EXPECT_STREQ(rows[1].text, "localhost");
    EXPECT_STREQ(rows[2].text, kToken.c_str());
    {
        std::lock_guard<std::mutex> hold(tarvo_account_lock());
        tarvo_config_record()->maker_loaded = 1;
        tarvo_config_record()->maker_known = 1;
    }
    std::string before = read_file(path);

    // Nothing changed: nothing saved, the maker code kept.
    std::string log = stderr_of([] { EXPECT_FALSE(tarvo_menu_check()); });
    EXPECT_EQ(log.find("written"), std::string::npos) << log;
    // Typed but not yet checked: the record and the file are as they were.
    snprintf(rows[1].text, rows[1].text_size, "%s", "other.example  ");
    TarvoConfig now;
    tarvo_config_copy(&now);
    EXPECT_STREQ(now.domain, "localhost");
    EXPECT_EQ(read_file(path), before);
    EXPECT_TRUE(tarvo_config_record()->maker_known);

    log = stderr_of([] { EXPECT_TRUE(tarvo_menu_check()); });
    tarvo_config_copy(&now);
    EXPECT_STREQ(now.domain, "other.example");
    EXPECT_EQ(now.invalid, 0);
    EXPECT_FALSE(tarvo_config_record()->maker_known);
    EXPECT_NE(log.find("written (domain \"other.example\", token set)"), std::string::npos) << log;
    EXPECT_EQ(tarvo_config_status(), 2);
    ASSERT_EQ(tarvo_menu_fields(&rows), 3u);
    EXPECT_STREQ(rows[1].text, "other.example");  // the blanks went

    // A value that is not allowed is saved for the player to fix, flagged,
    // and the configuration is not usable.
    snprintf(rows[1].text, rows[1].text_size, "%s", "bad host!");
    log = stderr_of([] { EXPECT_TRUE(tarvo_menu_check()); });
    tarvo_config_copy(&now);
    EXPECT_EQ(now.invalid, kTarvoDomainInvalid);
    EXPECT_EQ(tarvo_config_status(), 0);
    EXPECT_NE(log.find("may hold only letters"), std::string::npos) << log;

    // An import refreshes what the rows show.
    std::string other = dir / "other.json";
    write_file(other, json("imported.example", "ZYXWVUTSRQPONMLKJIHGFE"));
    stderr_of([&] { EXPECT_TRUE(tarvo_config_import(other.c_str())); });
    ASSERT_EQ(tarvo_menu_fields(&rows), 3u);
    EXPECT_STREQ(rows[1].text, "imported.example");
    EXPECT_STREQ(rows[2].text, "ZYXWVUTSRQPONMLKJIHGFE");
}

// A domain of 30 characters or a token of 23 in the file shows cut for the
// player to fix; saved with another edit, the file keeps the value as it
// was (the cut text would load as valid), the edit's log gives the length as
// the reason, and at the next start it is still flagged and the server stays
// off until the player changes it.
TEST_F(TarvoConfigTest, AnOverlongDomainIsShownCutAndNeverUsed) {
    const std::string other = "ZYXWVUTSRQPONMLKJIHGFE";
    struct Case {
        std::string domain, token;
        int edited_row;  // the other field, edited
        uint8_t invalid;
        const char* log;
    } cases[] = {
        {std::string(30, 'd'), kToken, 2, kTarvoDomainInvalid, "\"domain\" is 30 characters; the game's own slot holds 29"},
        {"host.example", kToken + "w", 1, kTarvoTokenInvalid, "\"token\" is 23 characters; it should be 22"},
    };
    for (const Case& c : cases) {
        write_file(path, json(c.domain, c.token));
        stderr_of([] { EXPECT_FALSE(tarvo_config_boot()); });
        const TarvoConfigField* rows = nullptr;
        ASSERT_EQ(tarvo_menu_fields(&rows), 3u);
        EXPECT_EQ(std::string(rows[1].text), c.domain.substr(0, 29));
        EXPECT_EQ(std::string(rows[2].text), c.token.substr(0, 22));
        std::string domain = c.domain, token = c.token;
        (c.edited_row == 1 ? domain : token) = c.edited_row == 1 ? "other.example" : other;
        snprintf(rows[c.edited_row].text, rows[c.edited_row].text_size, "%s",
                 (c.edited_row == 1 ? domain : token).c_str());
        std::string log = stderr_of([] { EXPECT_TRUE(tarvo_menu_check()); });
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_EQ(log.find("may hold only"), std::string::npos) << log;
        EXPECT_EQ(log.find("not printable"), std::string::npos) << log;
        EXPECT_EQ(read_file(path), "{\n  \"domain\": \"" + domain + "\",\n  \"token\": \"" + token + "\"\n}\n");
        TarvoConfig now;
        tarvo_config_copy(&now);
        EXPECT_EQ(now.invalid, c.invalid);
        EXPECT_EQ(tarvo_config_status(), 0);
        char account_domain[64], code[12];
        EXPECT_FALSE(tarvo_account(account_domain, sizeof account_domain, code));
        // The next start: still flagged, never used.
        stderr_of([] { EXPECT_FALSE(tarvo_config_boot()); });
        EXPECT_FALSE(tarvo_is_on());
        tarvo_config_copy(&now);
        EXPECT_EQ(now.invalid, c.invalid);
        EXPECT_EQ(tarvo_config_status(), 0);
        EXPECT_FALSE(tarvo_account(account_domain, sizeof account_domain, code));
        // The player changes it: a usable value.
        ASSERT_EQ(tarvo_menu_fields(&rows), 3u);
        if (c.invalid == kTarvoDomainInvalid) rows[1].text[28] = 0;
        else snprintf(rows[2].text, rows[2].text_size, "%s", other.c_str());
        stderr_of([] { EXPECT_TRUE(tarvo_menu_check()); });
        tarvo_config_copy(&now);
        EXPECT_EQ(now.invalid, 0);
        EXPECT_EQ(tarvo_config_status(), 2);
    }
    // A file whose values fit leaves nothing cut behind for the tests after.
    write_file(path, json("localhost", kToken));
    stderr_of([&] { EXPECT_TRUE(tarvo_config_load(path.c_str())); });
}

// A domain holding a NUL is never taken as the part before it: not on
// loading, not after a save of another field, not at the next start.
TEST_F(TarvoConfigTest, ADomainHoldingANulStaysFlaggedAcrossSaves) {
    write_file(path, "{\"domain\": \"ok.example\\u0000.evil\", \"token\": \"" + kToken + "\"}");
    stderr_of([] { EXPECT_FALSE(tarvo_config_boot()); });
    const TarvoConfigField* rows = nullptr;
    ASSERT_EQ(tarvo_menu_fields(&rows), 3u);
    EXPECT_STREQ(rows[1].text, "ok.example");
    snprintf(rows[2].text, rows[2].text_size, "%s", "ZYXWVUTSRQPONMLKJIHGFE");
    std::string log = stderr_of([] { EXPECT_TRUE(tarvo_menu_check()); });
    EXPECT_NE(log.find("\"domain\" holds a NUL character"), std::string::npos) << log;
    EXPECT_NE(read_file(path).find("\"ok.example\xEF\xBF\xBD.evil\""), std::string::npos) << read_file(path);
    char account_domain[64], code[12];
    for (int start = 0; start < 2; start++) {
        TarvoConfig now;
        tarvo_config_copy(&now);
        EXPECT_EQ(now.invalid, kTarvoDomainInvalid);
        EXPECT_EQ(tarvo_config_status(), 0);
        EXPECT_FALSE(tarvo_account(account_domain, sizeof account_domain, code));
        stderr_of([] { EXPECT_FALSE(tarvo_config_boot()); });
        EXPECT_FALSE(tarvo_is_on());
    }
    write_file(path, json("localhost", kToken));
    stderr_of([&] { EXPECT_TRUE(tarvo_config_load(path.c_str())); });
}

// Workers copy the record while the menu commits: every copy holds one
// whole configuration with its own check.
TEST_F(TarvoConfigTest, CopiesNeverSeeAHalfCommittedEdit) {
    const TarvoConfigField* rows = nullptr;
    ASSERT_EQ(tarvo_menu_fields(&rows), 3u);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread worker([&] {
        while (!done.load()) {
            TarvoConfig c;
            tarvo_config_copy(&c);
            bool first = strcmp(c.domain, "first.example") == 0 && c.token == kToken && c.invalid == 0;
            bool second = strcmp(c.domain, "bad_host") == 0 && strcmp(c.token, "ZYXWVUTSRQPONMLKJIHGFE") == 0 &&
                          c.invalid == kTarvoDomainInvalid;
            bool empty = !c.domain[0] && !c.token[0];
            if (!first && !second && !empty) torn++;
        }
    });
    stderr_of([&] {
        for (int i = 0; i < 200; i++) {
            snprintf(rows[1].text, rows[1].text_size, "%s", i % 2 ? "bad_host" : "first.example");
            snprintf(rows[2].text, rows[2].text_size, "%s", i % 2 ? "ZYXWVUTSRQPONMLKJIHGFE" : kToken.c_str());
            tarvo_menu_check();
        }
    });
    done = true;
    worker.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST_F(TarvoConfigTest, FieldsAndPath) {
    TarvoConfigField rows[3];
    EXPECT_EQ(tarvo_config_fields(rows, 2), 0u);
    ASSERT_EQ(tarvo_config_fields(rows, 3), 3u);
    struct Want {
        const char* label;
        size_t size;
        bool masked;
        size_t max;
    } want[] = {{"TARVO", 0, false, 0}, {"Domain", 30, false, 29}, {"Token", 23, true, 22}};
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(rows[i].label, want[i].label);
        EXPECT_EQ(rows[i].text_size, want[i].size);
        EXPECT_EQ(rows[i].masked, want[i].masked);
        EXPECT_EQ(rows[i].max_chars, want[i].max);
        EXPECT_EQ(rows[i].flag, nullptr);
    }
    // The rows edit the menu's copy, never the record the workers read.
    EXPECT_NE(rows[1].text, tarvo_config_record()->domain);
    EXPECT_NE(rows[2].text, tarvo_config_record()->token);
    const TarvoConfigField* menu = nullptr;
    EXPECT_EQ(tarvo_menu_fields(&menu), 3u);
    ASSERT_NE(menu, nullptr);
    EXPECT_STREQ(menu[1].placeholder, "not set");
    setenv("RAVOVE_TARVO_CONFIG", "", 1);
    EXPECT_STREQ(tarvo_config_path(), "tarvo-config.json");
}

}  // namespace
