// What a player's folder or another local user may leave at a name the
// runtime writes on its own, for tests that check such a write neither hangs
// nor writes through: each case is put at the name, beside an outside file
// that must keep its bytes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "test_child.h"

struct InTheWay {
    const char* what;  // for the test's trace
    void (*put)(const std::string& name, const std::string& outside);
};

// A FIFO, a link to the outside file, an empty folder, a second name of the
// outside file (a hard link) and the longer leftover of a killed writer.
extern const std::vector<InTheWay> kInTheWay;

// What the outside file holds before and must hold after.
extern const char* const kOutsideBytes;

// Writes the outside file and puts the case at name (whatever stood there
// before is removed first; folders above name are made).
void put_in_the_way(const InTheWay& c, const std::string& name, const std::string& outside);

// The outside file keeps its bytes and name is no longer what was put there:
// a regular file with one name, or nothing. Answers whether a regular file
// stands at name: only then may the test read it (a FIFO left there by a
// write that failed would hold the read up).
bool expect_not_written_through(const InTheWay& c, const std::string& name, const std::string& outside);

// Runs fn in a forked child that ends within 60 s (a call that blocks ends it
// by SIGALRM, code 128 + 14), so that a hang fails the test instead of
// holding up the suite.
ForkedChild run_bounded(const std::function<int()>& fn);

// Whether this process may run a child as another user (it runs as root).
bool can_be_another_user();
// The unprivileged user (and group) such a child runs as.
constexpr unsigned kOtherUid = 65534;
// Runs fn in a forked child as kOtherUid, bounded as run_bounded: the
// caller makes the folders the child writes in that user's, and leaves
// root's files there (what a run under sudo that was killed leaves).
ForkedChild run_as_other_user(const std::function<int()>& fn);
