#!/usr/bin/env python3
"""Finds files the tests left in the source and build trees.

usage: files_left.py before|after STATE SOURCE_DIR BUILD_DIR

"before" notes every name below the two folders (links not followed) with
its type, size and modification time in STATE; "after" lists them again and
fails, naming each one, when a name is new or a file was written since.
Tests write only into their own temporary folders: anything else they leave
(a settings file in the working folder, a cache beside the program) shows up
here. Not looked at: ".git", other build trees in the source folder (a
folder holding CMakeCache.txt: another build may run meanwhile), and CTest's
own output in the build tree ("Testing", and the copy of its output that
tools/test.sh writes to "ctest.log").
"""
import json
import os
import stat
import sys


def listing(source, build, state):
    names = {}
    for top in (source, build):
        for root, dirs, files in os.walk(top):
            if root == build:
                dirs[:] = [d for d in dirs if d != "Testing"]
                files = [f for f in files if f != "ctest.log"]
            elif top == source:
                dirs[:] = [d for d in dirs if d != ".git" and
                           not os.path.exists(os.path.join(root, d, "CMakeCache.txt"))]
            for name in dirs + files:
                path = os.path.join(root, name)
                if path == state:
                    continue
                try:
                    st = os.lstat(path)
                except FileNotFoundError:
                    continue
                kind = "folder" if stat.S_ISDIR(st.st_mode) else "file"
                names[path] = [kind, 0 if kind == "folder" else st.st_size,
                               0 if kind == "folder" else st.st_mtime_ns]
    return names


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in ("before", "after"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    mode = sys.argv[1]
    state, source, build = (os.path.realpath(a) for a in sys.argv[2:])
    now = listing(source, build, state)
    if mode == "before":
        os.makedirs(os.path.dirname(state), exist_ok=True)
        with open(state, "w") as f:
            json.dump(now, f)
        print("noted %d names below %s and %s" % (len(now), source, build))
        return 0
    with open(state) as f:
        was = json.load(f)
    left = sorted(p for p, v in now.items() if p not in was or (v[0] == "file" and v != was[p]))
    for p in left:
        print("left by a test: %s (%s)" % (p, "written" if p in was else "new"))
    print("%d names left by the tests" % len(left))
    return 1 if left else 0


if __name__ == "__main__":
    sys.exit(main())
