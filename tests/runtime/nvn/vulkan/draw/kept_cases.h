// The check of a record kept between calls with the inputs it was made of.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

// After the base inputs, each case's inputs (the base with one input
// changed) give the record made afresh from them, and the base inputs after
// them the base record again. Every case must change the record, so a
// compare that leaves an input out fails. A case has a name and a change
// applied to a copy of the base; made(in) makes the record, kept(in)
// answers the kept one by reference.
template <class In, class Case, size_t N, class Made, class Kept>
void expect_kept_follows(const In& base, const Case (&cases)[N], Made made, Kept kept) {
    const auto want_base = made(base);
    static In changed;  // inputs may be large
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        changed = base;
        c.change(changed);
        const auto want = made(changed);
        ASSERT_NE(memcmp(&want, &want_base, sizeof want), 0);  // the case changes the record
        kept(base);
        EXPECT_EQ(memcmp(&kept(base), &want_base, sizeof want), 0);
        EXPECT_EQ(memcmp(&kept(changed), &want, sizeof want), 0);
        EXPECT_EQ(memcmp(&kept(base), &want_base, sizeof want), 0);
    }
}
