// The setup's validators on real files in a temporary folder, FIFOs among
// them (a check must never wait on one), and the validator cache on a clock
// the test sets.
#include "online/tarvo_config.h"
#include "setup/setup_validators.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <unistd.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "setup/setup_values.h"
#include "support/setup_fixtures.h"
#include "support/test_child.h"
#include "support/test_files.h"

namespace {

// A plain copy of a SetupCheckResult, so expectations can compare std::string and vectors after
// the C result has been released.
struct Verdict {
    bool ok, warning;
    std::string summary;
    std::vector<std::string> lines;
};

// Calls the validator on a zeroed result and copies ok and warning (any nonzero value counts as
// true), the summary and the text of each of the line_count lines. Only then does it call
// setup_result_clear, because the lines are read out of r itself.
Verdict run(SetupValidator fn, const std::string& path) {
    SetupCheckResult r = {};
    fn(path.c_str(), &r);
    Verdict v{r.ok != 0, r.warning != 0, r.summary, {}};
    for (uint32_t i = 0; i < r.line_count; i++) v.lines.push_back(r.lines[i].text);
    setup_result_clear(&r);
    return v;
}

// The summary and every line, joined by newlines, so one search covers all of a verdict's text:
// summary "S" with lines "a" and "b" gives "S\na\nb".
std::string joined(const Verdict& v) {
    std::string all = v.summary;
    for (const std::string& l : v.lines) all += "\n" + l;
    return all;
}

// The cases pin the build id rules: trailing zero bytes are dropped while an inner 00 stays
// ("abcd00ef"), an all-zero id fails, 96 bytes are enough and 95 are not, and changing the first
// four bytes fails.
TEST(SetupValidators, BuildIdOfAModule) {
    TempDir tmp;
    std::string full = nso_header("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        const char* hex;
    };
    const Case cases[] = {
        {"a whole id", full, true, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
        {"trailing zero bytes dropped", nso_header("abcd00ef"), true, "abcd00ef"},
        {"an all-zero id", nso_header(""), false, ""},
        {"exactly 96 bytes", full.substr(0, 96), true,
         "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
        {"95 bytes", full.substr(0, 95), false, ""},
        {"no magic", "NSO1" + full.substr(4), false, ""},
    };
    for (const Case& c : cases) {
        write_file(tmp / "m", c.bytes);
        // Pre-filled with "junk", so the empty expectation on a failure shows that the buffer is
        // emptied even when the call returns false.
        char hex[96] = "junk";
        EXPECT_EQ(nso_build_id_hex((tmp / "m").c_str(), hex, sizeof hex), c.ok) << c.name;
        EXPECT_STREQ(hex, c.hex) << c.name;
    }
    char hex[96];
    EXPECT_FALSE(nso_build_id_hex((tmp / "missing").c_str(), hex, sizeof hex));
    // A plain open of a FIFO for reading blocks until a writer appears, so this check would hang
    // the test if the function opened the path without guarding against that.
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(nso_build_id_hex((tmp / "fifo").c_str(), hex, sizeof hex));  // never waits for a writer
}

// Every candidate shape gets its own folder: a dump directly in the folder, one level down, two
// levels down, capitalised ExeFS and RomFS, a bare main with no romfs, other build ids, and files
// judged by their extension alone.
TEST(SetupValidators, GameSources) {
    TempDir tmp;
    const std::string ok_line = std::string("OK  build id matches the 3.0.3 release (") + kGameBuildIdSupported + ")";
    make_game_dump(tmp / "own", kGameBuildIdSupported);
    make_game_dump(tmp / "down/Game", kGameBuildIdSupported);
    // A hidden dump with a different build id next to Game: the "one folder down" case expects
    // Game to be reported, so hidden folders never count as candidates.
    make_game_dump(tmp / "down/.hidden", "0102");  // never a candidate
    make_game_dump(tmp / "deep/a/b", kGameBuildIdSupported);
    write_file(tmp / "caps/ExeFS/main", nso_header(kGameBuildIdSupported));
    make_folder(tmp / "caps/RomFS");
    write_file(tmp / "flat/main", nso_header(kGameBuildIdSupported));
    make_game_dump(tmp / "base", kGameBuildIdBase);
    make_game_dump(tmp / "other", "0123456789");
    write_file(tmp / "noromfs/exefs/main", nso_header(kGameBuildIdSupported));
    // The .keep file makes the folder exist before mkfifo places main inside it.
    write_file(tmp / "fifomain/.keep", "");
    ASSERT_EQ(mkfifo((tmp / "fifomain/main").c_str(), 0600), 0);
    write_file(tmp / "game.NSP", "pfs0");
    write_file(tmp / "game.Xci", "head");
    write_file(tmp / "game.zip", "zip");
    // A FIFO whose name ends in .nsp counts as "not found" rather than as an NSP, so the file's
    // type is checked before its extension.
    ASSERT_EQ(mkfifo((tmp / "pipe.nsp").c_str(), 0600), 0);
    const std::string matched = std::string(kGameTitle) + " 3.0.3 - matched";
    struct Case {
        const char* name;
        std::string path;
        bool ok, warning;
        std::string summary;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"its own candidate", tmp / "own", true, false, matched,
         {"folder:  " + (tmp / "own"), std::string("game code:  exefs/main  (build id ") + kGameBuildIdSupported + ")",
          ok_line, "OK  romfs folder found next to it"}},
        {"one folder down", tmp / "down", true, false, matched,
         {"folder:  " + (tmp / "down/Game"),
          std::string("game code:  Game/exefs/main  (build id ") + kGameBuildIdSupported + ")", ok_line,
          "OK  romfs folder found next to it"}},
        {"deeper", tmp / "deep", true, false, "searched for exefs and romfs when set up",
         {"no exefs/main found here or one folder down; setup will search deeper"}},
        {"ExeFS and RomFS", tmp / "caps", true, false, matched,
         {"folder:  " + (tmp / "caps"), std::string("game code:  ExeFS/main  (build id ") + kGameBuildIdSupported + ")",
          ok_line, "OK  romfs folder found next to it"}},
        {"main in the folder itself", tmp / "flat", true, true, matched,
         {"folder:  " + (tmp / "flat"), std::string("game code:  main  (build id ") + kGameBuildIdSupported + ")",
          ok_line, "!  no romfs folder next to it"}},
        {"the base release", tmp / "base", true, true, "version 1.0.0 - also add the 3.0.3 update",
         {"folder:  " + (tmp / "base"), std::string("game code:  exefs/main  (build id ") + kGameBuildIdBase + ")",
          std::string("!  this is the 1.0.0 base game; 3.0.3 expects build id ") + kGameBuildIdSupported,
          "OK  romfs folder found next to it"}},
        {"another release", tmp / "other", true, true, "another version - 3.0.3 is needed",
         {"folder:  " + (tmp / "other"), "game code:  exefs/main  (build id 0123456789)",
          std::string("!  build id doesn't match the 3.0.3 release (") + kGameBuildIdSupported + ")",
          "OK  romfs folder found next to it"}},
        {"a FIFO where the module is", tmp / "fifomain", true, false, "searched for exefs and romfs when set up",
         {"no exefs/main found here or one folder down; setup will search deeper"}},
        {".NSP in capitals", tmp / "game.NSP", true, false, "NSP / XCI - decrypted with prod.keys when set up", {}},
        {".Xci", tmp / "game.Xci", true, false, "NSP / XCI - decrypted with prod.keys when set up", {}},
        {"another file", tmp / "game.zip", false, false,
         "not an NSP / XCI file: add that, or the folder with the decrypted game (exefs and romfs)", {}},
        {"a FIFO named .nsp", tmp / "pipe.nsp", false, false, "not found", {}},
        {"missing", tmp / "nothing", false, false, "not found", {}},
    };
    // The lines are compared as a whole vector, so their order and their count both matter.
    for (const Case& c : cases) {
        Verdict v = run(setup_check_game_source, c.path);
        EXPECT_EQ(v.ok, c.ok) << c.name;
        EXPECT_EQ(v.warning, c.warning) << c.name;
        EXPECT_EQ(v.summary, c.summary) << c.name;
        EXPECT_EQ(v.lines, c.lines) << c.name;
    }
}

TEST(SetupValidators, KeysAndFirmware) {
    TempDir tmp;
    // Every case checks that the first 8 characters of this key value appear nowhere in the
    // verdict's summary or lines.
    const std::string secret = "5f214d9d7243c6b3ade6fa944c5b929b";
    write_file(tmp / "prod.keys", "header_key = " + secret + secret + "\nmaster_key_00 = " + secret + "\n");
    // Leading blanks, no spaces around '=', and master_key_0a: an index holding a letter still
    // counts as a master key.
    write_file(tmp / "spaced.keys", "  header_key=" + secret + "\n\tmaster_key_0a=" + secret + "\n");
    // header_key alone is not enough: a master key is needed as well.
    write_file(tmp / "half.keys", "header_key = " + secret + "\n");
    // A first line longer than a line is read in pieces: its rest must not count as a line.
    write_file(tmp / "long.keys", "x=" + std::string(600, 'a') + "master_key_00 = 1\nheader_key = 1\n");
    // Its rest may even begin like a key: 511 characters, then "master_key_00 = 1".
    write_file(tmp / "split.keys", "x=" + std::string(509, 'a') + "master_key_00 = 1\nheader_key = 1\n");
    std::string many;
    for (int i = 0; i < 4000; i++) many += "other_" + std::to_string(i) + " = 0\n";
    write_file(tmp / "late.keys", many + "header_key = 1\nmaster_key_00 = 1\n");
    // Only the first 2 MiB are read: keys after a longer first line are not looked at.
    write_file(tmp / "far.keys", std::string((2 << 20) + 10, 'k') + "\nheader_key = 1\nmaster_key_00 = 1\n");
    ASSERT_EQ(mkfifo((tmp / "fifo.keys").c_str(), 0600), 0);
    // Three NCA files with differently cased extensions and one readme: the expected "3 system
    // files" shows that the extension is matched without regard to case and that other files are
    // not counted.
    write_file(tmp / "fw/0100.nca", "");
    write_file(tmp / "fw/0200.NCA", "");
    write_file(tmp / "fw/0300.Nca", "");
    write_file(tmp / "fw/readme.txt", "");
    write_file(tmp / "empty/readme.txt", "");
    // A folder with a single file, for the singular "1 system file".
    write_file(tmp / "fw1/0100.nca", "");
    struct Case {
        const char* name;
        SetupValidator fn;
        std::string path;
        bool ok;
        const char* summary;
    };
    const char* const not_keys = "doesn't look like a prod.keys (no header_key / master keys)";
    const Case cases[] = {
        {"keys", setup_check_prod_keys, tmp / "prod.keys", true, "keys file found (read in place, never copied)"},
        {"keys with blanks", setup_check_prod_keys, tmp / "spaced.keys", true,
         "keys file found (read in place, never copied)"},
        {"no master keys", setup_check_prod_keys, tmp / "half.keys", false, not_keys},
        {"an overlong line", setup_check_prod_keys, tmp / "long.keys", false, not_keys},
        {"an overlong line whose rest looks like a key", setup_check_prod_keys, tmp / "split.keys", false, not_keys},
        {"past 4000 lines", setup_check_prod_keys, tmp / "late.keys", false, not_keys},
        {"past the first 2 MiB", setup_check_prod_keys, tmp / "far.keys", false, not_keys},
        {"a FIFO", setup_check_prod_keys, tmp / "fifo.keys", false, "not found"},
        {"a folder", setup_check_prod_keys, tmp / "fw", false, "not found"},
        {"keys not chosen", setup_check_prod_keys, "", false, "needed for the fonts"},
        {"firmware", setup_check_firmware, tmp / "fw", true, "3 system files"},
        {"firmware of one file", setup_check_firmware, tmp / "fw1", true, "1 system file"},
        {"no NCA files", setup_check_firmware, tmp / "empty", false,
         "no NCA files in this folder (choose the folder with the firmware's .nca files)"},
        {"firmware missing", setup_check_firmware, tmp / "none", false, "not found"},
        {"firmware not chosen", setup_check_firmware, "", false, "needed: the console's fonts come from it"},
    };
    // Only ok and the summary are compared here; joined() lets the key check cover the lines as
    // well.
    for (const Case& c : cases) {
        Verdict v = run(c.fn, c.path);
        EXPECT_EQ(v.ok, c.ok) << c.name;
        EXPECT_EQ(v.summary, c.summary) << c.name;
        EXPECT_EQ(joined(v).find(secret.substr(0, 8)), std::string::npos) << c.name;
    }
}

TEST(SetupValidators, CourseServerConfiguration) {
    TempDir tmp;
    const std::string site = kCourseServerSite;
    const std::string token22 = "abcdefghijklmnopqrstuv";
    // Spaces are inserted two characters before the end of the text. The count is computed from
    // the size before the insert, so the result is exactly kTarvoConfigMaxBytes long (2046 by the
    // case name), and padded + " " is one byte over that limit.
    std::string padded = tarvo_config_json("tarvo.example.net", token22);
    padded.insert(padded.size() - 2, std::string(kTarvoConfigMaxBytes - padded.size(), ' '));
    struct Case {
        const char* name;
        std::string text;  // the file's bytes; "<folder>" makes a folder
        bool ok;
        std::string summary;
    };
    // The domain limit is 29: 25 letters plus ".net" passes, 26 plus ".net" fails. The token
    // length is counted after unescaping, so \" makes the escaped token exactly 22 characters,
    // while \t also gives 22 but is still rejected as a control character.
    const Case cases[] = {
        {"usable", tarvo_config_json("tarvo.example.net", token22), true, "config found: tarvo.example.net, token set"},
        {"a domain of 29", tarvo_config_json(std::string(25, 'd') + ".net", token22), true,
         "config found: " + std::string(25, 'd') + ".net, token set"},
        {"a domain of 30", tarvo_config_json(std::string(26, 'd') + ".net", token22), false,
         "the domain is longer than the game's own slot allows (29 characters)"},
        {"a domain with a blank", tarvo_config_json("tarvo example.net", token22), false,
         "the domain may hold only letters, digits, '-' and '.'"},
        {"a token of 21", tarvo_config_json("t.net", token22.substr(1)), false,
         "the token isn't 22 characters: export the config again from " + site},
        {"a token of 23", tarvo_config_json("t.net", token22 + "w"), false,
         "the token isn't 22 characters: export the config again from " + site},
        {"an escaped token of 22 characters",
         "{\"domain\":\"t.net\",\"token\":\"abcdefghijklmnopqrst\\\"u\"}", true, "config found: t.net, token set"},
        {"a token of 22 with a control character", "{\"domain\":\"t.net\",\"token\":\"abcdefghijklmnopqrst\\tu\"}", false,
         "the token isn't 22 characters: export the config again from " + site},
        {"no token", "{\"domain\":\"t.net\"}", false, "no domain or no token in it: export the config again from " + site},
        {"a domain with a NUL", tarvo_config_json("ok.example\\u0000.evil", token22), false,
         "the domain or the token holds a NUL character: export the config again from " + site},
        {"a token with a NUL", tarvo_config_json("t.net", token22.substr(0, 16) + "\\u0000evil"), false,
         "the domain or the token holds a NUL character: export the config again from " + site},
        {"the key only inside another value", "{\"note\":\"\\\"domain\\\": \\\"t.net\\\"\",\"token\":\"" + token22 + "\"}",
         false, "no domain or no token in it: export the config again from " + site},
        {"2046 bytes, the most the boot reads", padded, true, "config found: tarvo.example.net, token set"},
        {"2047 bytes", padded + " ", false, "doesn't look like a TARVO config (export it again from " + site + ")"},
        {"empty", "", false, "doesn't look like a TARVO config (export it again from " + site + ")"},
        {"not JSON", "domain=t.net", false, "doesn't look like a TARVO config (export it again from " + site + ")"},
        {"a folder", "<folder>", false, "a folder: choose the tarvo-config.json file"},
    };
    // A fresh file name per case (c0, c1, ...), so a folder made for one case never sits where a
    // later case writes a file.
    int n = 0;
    for (const Case& c : cases) {
        std::string path = tmp / ("c" + std::to_string(n++));
        // The "<folder>" sentinel makes a directory instead of a file.
        if (c.text == "<folder>") make_folder(path);
        else write_file(path, c.text);
        Verdict v = run(setup_check_tarvo_config, path);
        EXPECT_EQ(v.ok, c.ok) << c.name;
        EXPECT_EQ(v.summary, c.summary) << c.name;
        // Not even the first 10 characters of the token may be echoed in the summary.
        EXPECT_EQ(v.summary.find(token22.substr(0, 10)), std::string::npos) << c.name;
    }
    // Three extra paths: a missing file, no path chosen at all, and a FIFO, which reports "not
    // found" rather than blocking.
    EXPECT_EQ(run(setup_check_tarvo_config, tmp / "none").summary, "not found");
    EXPECT_EQ(run(setup_check_tarvo_config, "").summary, "needed: the config exported from " + site);
    ASSERT_EQ(mkfifo((tmp / "fifo.json").c_str(), 0600), 0);
    EXPECT_EQ(run(setup_check_tarvo_config, tmp / "fifo.json").summary, "not found");
}

// A validator that counts its runs and names the path and the run in its summary.
int g_runs = 0;
// Every call raises g_runs, which counts across all keys, so a summary such as "/a #3" says which
// run produced it. The one added line lets cached() confirm that the result it read is a finished
// one.
void counting(const char* path, SetupCheckResult* r) {
    g_runs++;
    snprintf(r->summary, sizeof r->summary, "%s #%d", path, g_runs);
    setup_result_add_line(r, 2, "line of %s", path);
}

// The result once the run the call asked for (if any) has ended.
std::string cached(char letter, const std::string& path, double now) {
    // Static, so the result one call fills in is still there for the next. The first
    // setup_check_cached may start a run, setup_checks_wait lets it finish, and the second call
    // reads the finished entry for the same key.
    static SetupCheckResult out = {};
    setup_check_cached(letter, path.c_str(), counting, &out, now);
    CHILD_CHECK(setup_checks_wait(60.0));
    setup_check_cached(letter, path.c_str(), counting, &out, now);
    CHILD_CHECK(out.line_count == 1u);
    return out.summary;
}

// In a forked copy of the test, so that every run starts from an empty cache.
TEST(SetupValidators, CacheRunsAPathAtMostEveryTwoSeconds) {
    // Trace: the run at 100.0 is #1; at 101.0 and 102.0 it is still fresh, so a result counts as
    // stale only after more than 2 s. 'k' has its own entry (#2), and 102.5 reruns 'g' (#3).
    // Sixty-three 'o' keys bring g_runs to 66 and the entries to 65. The 66th key empties the
    // cache and runs (#67), so 'k' then misses and runs again (#68).
    ForkedChild child = run_forked([] {
        CHILD_CHECK(cached('g', "/a", 100.0) == "/a #1");
        CHILD_CHECK(cached('g', "/a", 101.0) == "/a #1");
        CHILD_CHECK(cached('g', "/a", 102.0) == "/a #1");  // exactly 2 s: still the old result
        CHILD_CHECK(cached('k', "/a", 102.0) == "/a #2");  // another validator, its own entry
        CHILD_CHECK(cached('g', "/a", 102.5) == "/a #3");
        CHILD_CHECK(cached('k', "/a", 103.0) == "/a #2");
        // 65 entries are held; the miss after that empties the cache first.
        for (int i = 0; i < 63; i++) cached('o', "/p" + std::to_string(i), 103.0);
        CHILD_CHECK(g_runs == 66);
        CHILD_CHECK(cached('g', "/a", 103.0) == "/a #3");  // still held
        cached('o', "/one-more", 103.0);                   // the 66th key
        CHILD_CHECK(g_runs == 67);
        CHILD_CHECK(cached('k', "/a", 103.0) == "/a #68");  // emptied: run again
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
}

// A validator that takes its time (here: until the test lets it end) never
// holds up the caller: the screen's frames go on, showing "checking..." and
// then the last result while a run is on its way.
std::atomic<bool> g_release{false};
std::atomic<int> g_slow_runs{0};
// Polls g_release every 1 ms, up to 10000 times, so it waits 10 s at most. If it is never
// released, its summary reads "held up the caller", which fails the test's strcmp checks.
void slow(const char* path, SetupCheckResult* r) {
    g_slow_runs++;
    for (int i = 0; i < 10000 && !g_release.load(); i++) usleep(1000);  // bounded: 10 s at most
    snprintf(r->summary, sizeof r->summary, "%s %s", path, g_release.load() ? "checked" : "held up the caller");
}

TEST(SetupValidators, CacheRunsValidatorsOffTheCallersThread) {
    ForkedChild child = run_forked([] {
        SetupCheckResult out = {};
        // No result exists yet for this key, so the call returns at once with "checking..." while
        // slow runs on another thread. Running it on the caller's thread would block here until
        // the 10 s bound and then report "held up the caller".
        setup_check_cached('k', "/slow", slow, &out, 10.0);
        CHILD_CHECK(strcmp(out.summary, "checking...") == 0);
        CHILD_CHECK(out.checking == 1 && out.ok == 0);
        g_release.store(true);
        CHILD_CHECK(setup_checks_wait(60.0));
        // Called 0.5 s after the run started, so no new run begins and the finished result is
        // read.
        setup_check_cached('k', "/slow", slow, &out, 10.5);
        CHILD_CHECK(strcmp(out.summary, "/slow checked") == 0);
        CHILD_CHECK(out.checking == 0);
        // A run again after 2 s: the last result is shown while it is on its way.
        g_release.store(false);
        // At 13.0, 3 s after the last run, a new run starts, but the summary keeps the previous
        // result rather than going back to "checking...".
        setup_check_cached('k', "/slow", slow, &out, 13.0);
        CHILD_CHECK(strcmp(out.summary, "/slow checked") == 0);
        g_release.store(true);
        CHILD_CHECK(setup_checks_wait(60.0));
        // The automatic run's wait lasts until a run already under way has
        // ended, not only until none is waiting to start.
        g_release.store(false);
        // Waits, for 10 s at most, until the /later run has actually begun, so setup_checks_wait
        // is called while a run is in progress rather than still queued.
        int runs = g_slow_runs.load();
        setup_check_cached('k', "/later", slow, &out, 20.0);
        for (int i = 0; i < 10000 && g_slow_runs.load() == runs; i++) usleep(1000);
        CHILD_CHECK(g_slow_runs.load() > runs);
        // Releases the run 100 ms into the wait. setup_checks_wait has to return only after that
        // run has ended; otherwise the next call would not read "/later checked".
        std::thread releaser([] {
            usleep(100000);
            g_release.store(true);
        });
        CHILD_CHECK(setup_checks_wait(60.0));
        setup_check_cached('k', "/later", slow, &out, 20.5);
        releaser.join();
        CHILD_CHECK(strcmp(out.summary, "/later checked") == 0);
        setup_result_clear(&out);
        return 0;
    });
    // The child's output is printed when any CHILD_CHECK inside it failed.
    EXPECT_EQ(child.code, 0) << child.out;
}

}  // namespace
