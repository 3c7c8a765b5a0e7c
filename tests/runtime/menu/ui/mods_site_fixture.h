// The mod-hosting service's stand-in over HTTPS on loopback for the Mods
// tab's tests: two mods in its list ("Cool Mod##2" with three files and two
// screenshots, "Empty" with none), a category, a search answer, and the
// files server behind its downloads.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/plat_names.h"
#include "runtime/net/https_server.h"
#include "support/test_child.h"
#include "support/test_files.h"

// Profile page of mod 123: two screenshots, of which only shot.png is ever written, and three
// files sized 2048 bytes, 3 × 1024² bytes and 3 × 1024³ bytes, the last above 2^31.
inline const char* kCool = R"({
 "_sName": "Cool Mod##2", "_aSubmitter": {"_sName": "maker"}, "_aRootCategory": {"_sName": "Skins"},
 "_sLicense": "CC BY", "_nDownloadCount": 10, "_nLikeCount": 3, "_sText": "<p>Hello</p>",
 "_aPreviewMedia": {"_aImages": [{"_sBaseUrl": "BASE/img", "_sFile": "shot.png"},
                                 {"_sBaseUrl": "BASE/img", "_sFile": "missing.png"}]},
 "_aFiles": [{"_idRow": 555, "_sFile": "cool.zip", "_nFilesize": 2048, "_sDescription": "The red one"},
             {"_idRow": 556, "_sFile": "big.zip", "_nFilesize": 3145728},
             {"_idRow": 557, "_sFile": "huge.zip", "_nFilesize": 3221225472}]
})";
// Profile page of mod 456, with no files and no preview media.
inline const char* kEmpty = R"({"_sName": "Empty", "_aSubmitter": {"_sName": "nobody"}, "_aFiles": []})";

// The stand-in service with its answers, and the files server behind its downloads.
struct Site {
    TestCerts certs;
    TempDir api_root, files_root;
    PyServer files, api;
    std::string base;
    Site() {
        std::string script = std::string(CORVALE_SOURCE_DIR) + "/tests/runtime/mods/modsite_fixture.py";
        files.start({script, certs.dir / "server.pem", certs.dir / "server.key", files_root.path, "-"});
        // The API server gets the files server's address as its last argument, so the files server
        // has to be started first to have a port.
        api.start({script, certs.dir / "server.pem", certs.dir / "server.key", api_root.path,
                   "https://localhost:" + std::to_string(files.port)});
        base = "https://localhost:" + std::to_string(api.port);
        // Each answer is a file under api_root at the same path as the request it answers.
        write_file(api_root / "apiv11/Mod/Categories", R"([{"_idRow": 1, "_sName": "Skins", "_nItemCount": 4}])");
        // The index lists ids 123 and 456, matching the two profile pages written below, while the
        // search answer holds only 123.
        write_file(api_root / "apiv11/Mod/Index",
                   R"({"_aRecords": [{"_idRow": 123, "_sName": "Cool Mod##2", "_aSubmitter": {"_sName": "maker"}},
                       {"_idRow": 456, "_sName": "Empty", "_aSubmitter": {"_sName": "nobody"}}]})");
        write_file(api_root / "apiv11/Util/Search/Results",
                   R"({"_aRecords": [{"_idRow": 123, "_sName": "Cool Mod##2", "_aSubmitter": {"_sName": "maker"}}]})");
        std::string cool = kCool;
        // Each call replaces the first placeholder still left, so two calls cover both image URLs
        // in kCool.
        cool.replace(cool.find("BASE"), 4, base);
        cool.replace(cool.find("BASE"), 4, base);
        write_file(api_root / "apiv11/Mod/123/ProfilePage", cool);
        write_file(api_root / "apiv11/Mod/456/ProfilePage", kEmpty);
        // Run with the API root and the files root as arguments: it writes img/shot.png under the
        // first, and under the second a zip named 555 holding one entry, matching cool.zip's
        // _idRow; 556 and 557 get no file.
        std::string py =
            "import struct,sys,zlib,zipfile,os\n"
            "def ch(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
            "raw=b''.join(b'\\0'+b'\\x10\\x20\\x30\\xff'*3 for _ in range(2))\n"
            "png=b'\\x89PNG\\r\\n\\x1a\\n'+ch(b'IHDR',struct.pack('>IIBBBBB',3,2,8,6,0,0,0))+ch(b'IDAT',zlib.compress(raw))"
            "+ch(b'IEND',b'')\n"
            "os.makedirs(sys.argv[1]+'/img'); open(sys.argv[1]+'/img/shot.png','wb').write(png)\n"
            "os.makedirs(sys.argv[2]+'/files')\n"
            "with zipfile.ZipFile(sys.argv[2]+'/files/555','w') as f: f.writestr('Cool/romfs/Layout/a.szs','x')\n";
        write_file(files_root / "make.py", py);
        // Tests check ok before using the site; it needs the generator to exit with status 0, the
        // certificates, and a port from both servers.
        ok = run_program({PLAT_PYTHON, files_root / "make.py", api_root.path, files_root.path}).status == 0 &&
             certs.ok && api.port > 0 && files.port > 0;
    }
    bool ok = false;
    // In the child: the service's address and trust, and a data folder.
    void use(const TempDir& data) const {
        // Called in the child process: these variables point the client at the test CA and at
        // base.
        setenv("RAVOVE_HTTPS_CA", (certs.dir / "ca.pem").c_str(), 1);
        setenv("RAVOVE_HTTPS_NO_SYSTEM_ROOTS", "1", 1);
        setenv("RAVOVE_GAMEBANANA_URL", base.c_str(), 1);
        CHILD_CHECK(chdir(data.path.c_str()) == 0);
    }
};
