// The mod-hosting browser and installer against a stand-in service over HTTPS
// on loopback (JSON answers, downloads redirected to a second server,
// screenshots), plus the HTML-to-text rules.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "mods/mod_hosting.h"
#include "mods/usermods.h"
#include "platform/plat.h"
#include "platform/plat_names.h"
#include "runtime/net/https_server.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

TEST(ModHosting, HtmlToText) {
    struct Case {
        const char* html;
        size_t size;
        const char* text;
    } cases[] = {
        {"<p>Hi&nbsp;&amp; <b>bye</b></p><br>  x", 100, "Hi & bye\nx"},
        {"  lead\t\tand   runs  ", 100, "lead and runs"},
        {"a &lt;b&gt; &quot;q&quot; &#39;s&apos; &unknown; & end", 100, "a <b> \"q\" 's' &unknown; & end"},
        {"<LI>one<li>two</DIV>three<unclosed", 100, "one\ntwo\nthree"},
        {"abcdefghij", 6, "abcd"},
        {"", 10, ""},
    };
    for (const auto& c : cases) {
        char out[100];
        html_to_text(c.html, out, c.size);
        EXPECT_STREQ(out, c.text) << c.html;
    }
    char out[8] = "x";
    html_to_text(nullptr, out, sizeof out);
    EXPECT_STREQ(out, "");
}

// The stand-in service: serves the files below root.
struct ModSiteServer : PyServer {
    ModSiteServer(const TestCerts& certs, const std::string& root, const std::string& files_base) {
        start({std::string(CORVALE_SOURCE_DIR) + "/tests/runtime/mods/modsite_fixture.py", certs.dir / "server.pem",
               certs.dir / "server.key", root, files_base});
    }
};

// Waits (bounded) until done() holds.
template <typename F>
bool wait_for(F done) {
    for (int i = 0; i < 3000; i++) {
        if (done()) return true;
        usleep(10000);
    }
    return false;
}

const char* kProfile = R"({
 "_sName": "Cool Mod! 2", "_aSubmitter": {"_sName": "maker"}, "_aCategory": {"_sName": ""},
 "_aRootCategory": {"_sName": "Skins"}, "_sLicense": "<b>CC</b> BY", "_sVersion": "1.2",
 "_nDownloadCount": 10, "_nLikeCount": 3, "_tsDateAdded": 1700000000, "_bIsObsolete": false,
 "_nViewCount": 1e30, "_nPostCount": -1e300, "_tsDateModified": 1e300,
 "_sText": "<p>Hello</p><iframe src=\"https://www.youtube.com/embed/abc_DEF-1?x=1\"></iframe>",
 "_aTags": ["red", {"_sValue": "blue"}],
 "_aCredits": [{"_sGroupName": "Art", "_aAuthors": [{"_sName": "ann"}, {}]}, {"_aAuthors": [{"_sName": "bo"}]}],
 "_aLicenseChecklist": {"yes": ["share"], "ask": [], "no": ["sell", "claim"]},
 "_aPreviewMedia": {"_aImages": [
   {"_sBaseUrl": "BASE/img", "_sFile": "shot.png", "_sFile530": ""},
   {"_sBaseUrl": "http://localhost:1/img", "_sFile": "plain.png"},
   {"_sBaseUrl": "https://elsewhere.test/img", "_sFile": "shot.png"},
   {"_sBaseUrl": "BASE/img", "_sFile": "huge.png"}]},
 "_aFiles": [
   {"_idRow": 555, "_sFile": "cool_mod.zip", "_nFilesize": 1234},
   {"_idRow": 556, "_sFile": "variants.7z"},
   {"_idRow": 557, "_sFile": "../../x/evil.zip\u001b[2J\u0001"},
   {"_idRow": 999, "_sFile": "slow.zip"},
   {"_idRow": 1e30, "_sFile": "huge-id.zip", "_nFilesize": 1e300},
   {"_idRow": 12.5, "_sFile": "half-id.zip"},
   {"_idRow": -3, "_sFile": "negative-id.zip"}]
})";

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

// The stand-in service with its answers and files, made once per process:
// the browser reads the service's address once (its first use), so a second
// pass of the test (--gtest_repeat) talks to the same servers.
struct ModSiteFixture {
    TestCerts certs;
    TempDir api_root, files_root;
    ModSiteServer files{certs, files_root.path, "-"};
    ModSiteServer api{certs, api_root.path, "https://localhost:" + std::to_string(files.port)};
    std::string base = "https://localhost:" + std::to_string(api.port);
    bool ok = false;

    ModSiteFixture() {
        if (!certs.ok || files.port <= 0 || api.port <= 0) return;
        TempDir data;
        write_file(api_root / "apiv11/Mod/Categories",
                   R"([{"_idRow": 1, "_sName": "Skins", "_nItemCount": 4}, {"_idRow": 2, "_sName": "Old",
                       "_nItemCount": 4, "_bIsObsolete": true}, {"_idRow": 3, "_sName": "Empty", "_nItemCount": 0},
                       {"_idRow": 1e30, "_sName": "Huge id", "_nItemCount": 4},
                       {"_idRow": 4, "_sName": "Negative", "_nItemCount": -1e30}])");
        write_file(api_root / "apiv11/Mod/Index",
                   R"({"_aRecords": [{"_idRow": 123, "_sName": "Cool Mod! 2", "_aSubmitter": {"_sName": "maker"},
                       "_aRootCategory": {"_sName": "Skins"}}, {"_idRow": 7, "_sModelName": "Wip", "_sName": "no"},
                       {"_idRow": 8, "_sModelName": "Mod", "_sName": "Other"},
                       {"_idRow": 1e30, "_sName": "Huge id"}, {"_idRow": 0.5, "_sName": "Half id"}]})");
        write_file(api_root / "apiv11/Util/Search/Results", R"({"_aRecords": []})");
        write_file(api_root / "apiv11/Mod/123/ProfilePage", replace_all(kProfile, "BASE", base));
        std::string py =
            "import io,struct,sys,zlib,zipfile\n"
            "def png(w,h,rows=True):\n"
            "  def ch(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
            "  raw=b''.join(b'\\0'+b'\\x10\\x20\\x30\\xff'*w for _ in range(h)) if rows else b''\n"
            "  return b'\\x89PNG\\r\\n\\x1a\\n'+ch(b'IHDR',struct.pack('>IIBBBBB',w,h,8,6,0,0,0))+ch(b'IDAT',zlib.compress(raw))+ch(b'IEND',b'')\n"
            "api,files=sys.argv[1],sys.argv[2]\n"
            "import os; os.makedirs(api+'/img',exist_ok=True); os.makedirs(files+'/files',exist_ok=True)\n"
            "open(api+'/img/shot.png','wb').write(png(3,2))\n"
            "open(api+'/img/plain.png','wb').write(png(3,2))\n"
            "open(api+'/img/huge.png','wb').write(png(60000,60000,False))\n"
            "def z(name,entries):\n"
            "  with zipfile.ZipFile(files+'/files/'+name,'w') as f:\n"
            "    for n in entries: f.writestr(n,n)\n"
            "z('555',['MyMod/romfs/Layout/a.szs'])\n"
            "z('556',['Top/Red/romfs/x.bin','Top/Blue/romfs/x.bin'])\n"
            "z('557',['romfs/e.bin'])\n"
            "open(files+'/files/999.slow','w').write('')\n";
        write_file(data / "make.py", py);
        ok = run_program({PLAT_PYTHON, data / "make.py", api_root.path, files_root.path}).status == 0;
    }
};

const ModSiteFixture& site_fixture() {
    static ModSiteFixture f;
    return f;
}

TEST(ModHosting, BrowseDetailsScreenshotsAndInstall) {
    const ModSiteFixture& site = site_fixture();
    ASSERT_TRUE(site.ok);
    const TempDir &api_root = site.api_root, &files_root = site.files_root;
    const std::string& base = site.base;
    TempDir outer;
    TempDir data(outer.path.c_str());  // its parent is private too: "../x" must stay absent
    const TestCerts& certs = site.certs;

    setenv("RAVOVE_HTTPS_CA", (certs.dir / "ca.pem").c_str(), 1);
    setenv("RAVOVE_HTTPS_NO_SYSTEM_ROOTS", "1", 1);
    setenv("RAVOVE_GAMEBANANA_URL", (base + "/").c_str(), 1);
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(data.path.c_str()), 0);
    ASSERT_TRUE(modsite_available());

    // Browsing: one record of another model dropped; categories without the
    // obsolete and the empty one.
    char text[200];
    modsite_list_request(nullptr);
    ASSERT_TRUE(wait_for([&] { return modsite_status(nullptr, 0) != 1; }));
    static ModSiteMod rows[100];
    ASSERT_EQ(modsite_list_copy(rows, 100), 2);
    EXPECT_EQ(rows[0].id, 123);
    EXPECT_STREQ(rows[0].submitter, "maker");
    EXPECT_STREQ(rows[1].name, "Other");
    ModSiteCategory cats[32];
    ASSERT_TRUE(wait_for([&] { return modsite_categories_copy(cats, 32) > 0; }));
    ASSERT_EQ(modsite_categories_copy(cats, 32), 1);
    EXPECT_STREQ(cats[0].name, "Skins");

    // A search is percent-encoded; no records is "nothing found".
    modsite_list_request("a b&c");
    ASSERT_TRUE(wait_for([&] { return modsite_status(nullptr, 0) != 1; }));
    EXPECT_EQ(modsite_status(text, sizeof text), 0);
    EXPECT_STREQ(text, "nothing found");
    EXPECT_NE(read_file(api_root / "requests.log").find("&_sSearchString=a%20b%26c&"), std::string::npos);

    // Details.
    modsite_details_request(123);
    static ModSiteMod m;
    ASSERT_TRUE(wait_for([&] { return modsite_details_get(123, &m); }));
    EXPECT_STREQ(m.category, "Skins");
    EXPECT_STREQ(m.license, "CC BY");
    EXPECT_STREQ(m.video, "https://youtu.be/abc_DEF-1");
    EXPECT_STREQ(m.text, "Hello");
    EXPECT_STREQ(m.tags, "red, blue");
    EXPECT_STREQ(m.credits, "Art: ann, ?\nCredits: bo");
    EXPECT_STREQ(m.permissions, "Allowed: share\nNot allowed: sell; claim");
    EXPECT_EQ(m.image_count, 4);
    // Numbers out of range are clamped, ids that are no whole positive
    // number refused (those files left out), never cast as they are.
    EXPECT_EQ(m.file_count, 4);
    EXPECT_EQ(m.file_sizes[0], 1234u);
    EXPECT_EQ(m.views, INT32_MAX);
    EXPECT_EQ(m.posts, 0);
    EXPECT_EQ(m.downloads, 10);
    EXPECT_EQ(m.modified, (int64_t)1 << 62);
    EXPECT_EQ(m.added, 1700000000);
    modsite_list_request("");
    ASSERT_TRUE(wait_for([&] { return modsite_status(nullptr, 0) != 1; }));
    ASSERT_EQ(modsite_list_copy(rows, 1), 1);
    EXPECT_EQ(rows[0].has_details, 1);  // the list row comes from the cache now

    // Details the service does not have (404) are asked for once, however
    // often the menu asks while the fetch runs and after it failed (every
    // frame while the row is lit). Each list round gives the details' worker
    // time to take what was asked before it.
    auto log_count = [&](const std::string& what) {
        std::string log = read_file(api_root / "requests.log");
        int n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
        return n;
    };
    auto list_round = [&] {
        modsite_list_request("");
        return wait_for([&] { return modsite_status(nullptr, 0) != 1; });
    };
    static int32_t missing_id = 124;  // another one in each pass: a failure is kept for a while
    const int32_t id = missing_id++;
    const std::string missing = "/Mod/" + std::to_string(id) + "/ProfilePage";
    int before = log_count(missing);
    modsite_details_request(id);
    ASSERT_TRUE(wait_for([&] { return log_count(missing) > before; }));
    for (int i = 0; i < 3; i++) {
        for (int k = 0; k < 10; k++) modsite_details_request(id);
        ASSERT_TRUE(list_round());
        ASSERT_TRUE(list_round());
    }
    EXPECT_FALSE(modsite_details_get(id, &m));
    EXPECT_EQ(log_count(missing), before + 1);

    // Screenshots: https from the service only, and not too large to decode.
    int32_t w = 0, h = 0;
    const int32_t want_width[] = {3, -1, -1, -1};
    for (int32_t i = 0; i < 4; i++) {
        modsite_screenshot_get(123, i, &w, &h);
        ASSERT_TRUE(wait_for([&] {
            modsite_screenshot_get(123, i, &w, &h);
            return w != 0;
        }));
        EXPECT_EQ(w, want_width[i]) << i;
    }
    const uint8_t* px = modsite_screenshot_get(123, 0, &w, &h);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(px[0], 0x10);
    EXPECT_EQ(px[3], 0xff);
    // The large one was fetched and refused by its size before decoding.
    EXPECT_NE(read_file(api_root / "requests.log").find("/img/huge.png"), std::string::npos);

    // Install: the download is redirected to the second server.
    auto install = [&](int32_t file, bool on) {
        modsite_install_start(123, file, on);
        EXPECT_TRUE(wait_for([&] { return modsite_install_status(nullptr, nullptr, nullptr, 0) != 1; }));
        return modsite_install_status(nullptr, nullptr, text, sizeof text);
    };
    EXPECT_EQ(install(0, true), 0);
    EXPECT_STREQ(text, "Installed and on: it shows from the next start");
    EXPECT_EQ(read_file("mods/gb123-cool-mod-2/romfs/Layout/a.szs"), "MyMod/romfs/Layout/a.szs");
    EXPECT_NE(read_file("mods/gb123-cool-mod-2/mod.info").find("url=" + base + "/mods/123\n"), std::string::npos);
    EXPECT_FALSE(exists("mods/.download"));
    EXPECT_NE(read_file(files_root / "requests.log").find("/files/555"), std::string::npos);

    EXPECT_EQ(install(1, true), 0);
    EXPECT_STREQ(text, "Installed: 2 versions (the first is on; switch under Installed)");
    EXPECT_TRUE(exists("mods/gb123-cool-mod-2-blue/romfs/x.bin"));
    EXPECT_TRUE(exists("mods/gb123-cool-mod-2-red/romfs/x.bin"));

    // A hostile file name gives no extension, nothing lands outside, and the
    // log shows the name with its control bytes as "?".
    std::string log = stderr_of([&] { EXPECT_EQ(install(2, false), 0); });
    EXPECT_NE(log.find("[gamebanana] installing Cool Mod! 2 (123) file ../../x/evil.zip?[2J? (0 bytes)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_EQ(log.find('\x01'), std::string::npos) << log;
    EXPECT_FALSE(exists("x"));
    EXPECT_FALSE(exists("../x"));
    EXPECT_EQ(install(7, false), 2);
    EXPECT_STREQ(text, "Not installed: it has no files to download");

    // Cancelled mid-download; a second start while it runs is ignored.
    // Meanwhile the list and details are had as ever: the download holds
    // none of the browser's other requests.
    modsite_install_start(123, 3, true);
    ASSERT_TRUE(wait_for([&] {
        modsite_install_status(nullptr, nullptr, text, sizeof text);
        return strncmp(text, "Downloading", 11) == 0;
    }));
    ASSERT_TRUE(list_round());
    EXPECT_EQ(modsite_status(nullptr, 0), 0);
    const std::string other_missing = "/Mod/" + std::to_string(missing_id++) + "/ProfilePage";
    modsite_details_request(missing_id - 1);
    EXPECT_TRUE(wait_for([&] { return log_count(other_missing) == 1; }));
    EXPECT_EQ(modsite_install_status(nullptr, nullptr, nullptr, 0), 1);
    modsite_install_start(124, 0, true);
    modsite_cancel();
    ASSERT_TRUE(wait_for([&] { return modsite_install_status(nullptr, nullptr, nullptr, 0) != 1; }));
    int32_t reported = 0;
    EXPECT_EQ(modsite_install_status(&reported, nullptr, text, sizeof text), 2);
    EXPECT_EQ(reported, 123);
    EXPECT_STREQ(text, "Not installed: cancelled");
    EXPECT_FALSE(exists("mods/.download"));
    EXPECT_EQ(chdir(old_cwd), 0);
}

}  // namespace
