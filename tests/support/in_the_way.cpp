/*
 * Sets up the things a name can already be when the runtime writes there, and checks afterwards
 * that the write went to a fresh plain file. The other file behind a link keeps its bytes in
 * either case. put_in_the_way prepares one case, and expect_not_written_through judges it after
 * the runtime has run. Runs go through forked children with a 60-second alarm, optionally as
 * another user.
 */
#include "in_the_way.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_files.h"

const char* const kOutsideBytes = "the player's own file, never written by the runtime\n";

const std::vector<InTheWay> kInTheWay = {
    {"a FIFO", [](const std::string& name, const std::string&) { EXPECT_EQ(mkfifo(name.c_str(), 0644), 0); }},
    {"a link to a file elsewhere",
     [](const std::string& name, const std::string& outside) { EXPECT_EQ(symlink(outside.c_str(), name.c_str()), 0); }},
    {"a folder", [](const std::string& name, const std::string&) { EXPECT_EQ(mkdir(name.c_str(), 0755), 0); }},
    {"a second name of a file elsewhere",
     [](const std::string& name, const std::string& outside) { EXPECT_EQ(link(outside.c_str(), name.c_str()), 0); }},
    {"a killed writer's longer leftover",
     [](const std::string& name, const std::string&) { write_file(name, std::string(70000, 'L') + "\n"); }},
};

void put_in_the_way(const InTheWay& c, const std::string& name, const std::string& outside) {
    write_file(outside, kOutsideBytes);
    size_t slash = name.rfind('/');
    if (slash != std::string::npos && slash > 0) make_folder(name.substr(0, slash));
    // Clears whatever an earlier case left at the name: unlink removes files, links and FIFOs, and
    // rmdir removes an empty folder.
    if (unlink(name.c_str()) != 0) rmdir(name.c_str());
    c.put(name, outside);
}

bool expect_not_written_through(const InTheWay& c, const std::string& name, const std::string& outside) {
    SCOPED_TRACE(c.what);
    struct stat st;
    if (lstat(outside.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        EXPECT_EQ(read_file(outside), kOutsideBytes) << outside;
    else
        ADD_FAILURE() << outside << " is no longer a regular file";
    // Returns false when the name is gone, and true only when a regular file stands there.
    if (lstat(name.c_str(), &st) != 0) return false;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name << " mode " << std::oct << st.st_mode;
    EXPECT_EQ(st.st_nlink, 1u) << name;
    return S_ISREG(st.st_mode);
}

ForkedChild run_bounded(const std::function<int()>& fn) {
    return run_forked([&] {
        // A child that hangs is ended by SIGALRM after 60 seconds instead of stalling the test
        // run.
        alarm(60);
        return fn();
    });
}

bool can_be_another_user() { return geteuid() == 0; }

ForkedChild run_as_other_user(const std::function<int()>& fn) {
    return run_forked([&] {
        alarm(60);
        // Supplementary groups and the group are dropped before the user, since after setuid the
        // process can no longer change them; code 99 marks this failure.
        if (setgroups(0, nullptr) != 0 || setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) {
            perror("cannot become the other user");
            return 99;
        }
        return fn();
    });
}
