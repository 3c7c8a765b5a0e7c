// Fixture files and the outside RomFS tool for the RomFS tests; temporary
// folders and files come from support/test_files.h.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_child.h"
#include "support/test_files.h"

namespace romfs_test {

// The folder where the build installs the npm RomFS package, and the script
// that drives it.
const std::string kNpmDir = std::string(CORVALE_BINARY_DIR) + "/npm";
const std::string kCheckScript = std::string(CORVALE_SOURCE_DIR) + "/tests/runtime/services/fs/romfs_check.mjs";

typedef std::map<std::string, std::string> Files;  // relative path -> bytes

// The files below root (folders made as needed).
inline void write_tree(const std::string& root, const Files& files) {
    make_folder(root);
    for (const auto& [rel, bytes] : files) write_file(root + "/" + rel, bytes);
}

inline void require_npm_package() {
    struct stat st;
    ASSERT_EQ(stat((kNpmDir + "/node_modules/@tootallnate/romfs/package.json").c_str(), &st), 0)
        << "the npm package @tootallnate/romfs is not installed in " << kNpmDir
        << " (the build's npm install failed)";
}

// Bytes that differ by position and by seed, so misplaced data shows.
inline std::string pattern(size_t size, uint32_t seed) {
    std::string s(size, 0);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 24);
    }
    return s;
}

// Runs the check script with node; its standard output.
inline std::string node(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"node", kCheckScript};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramResult r = run_program(argv);
    EXPECT_EQ(r.status, 0) << "node " << args[0] << " failed";
    return r.out;
}

}  // namespace romfs_test
