#!/usr/bin/env python3
"""Writes the hostile and ordinary archives of the unpacker's tests into a folder.

usage: make_archives.py OUT_DIR ABS_TARGET
ABS_TARGET is an absolute path an entry names; the test checks nothing appears there.
"""
import io
import os
import subprocess
import sys
import tarfile
import zipfile

out, abs_target = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
LONG = "n" * 2000


def tar_add(tf, name, data=b"", kind=tarfile.REGTYPE, linkname="", major=0, minor=0):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = 0o4755 if kind == tarfile.REGTYPE else 0o755
    info.uid = info.gid = 4242
    info.linkname = linkname
    info.devmajor, info.devminor = major, minor
    if kind == tarfile.REGTYPE:
        info.size = len(data)
        tf.addfile(info, io.BytesIO(data))
    else:
        tf.addfile(info)


HOSTILE = ["../evil", "a/../../b", abs_target, "C:x", "bad\x01name", LONG]

with tarfile.open(os.path.join(out, "names.tar"), "w", format=tarfile.PAX_FORMAT) as tf:
    for n in HOSTILE:
        tar_add(tf, n, b"hostile")
    tar_add(tf, "dir\\sub\\f.txt", b"nested")
    tar_add(tf, "ok.txt", b"ok")
    tar_add(tf, "etc-link", kind=tarfile.SYMTYPE, linkname="/etc")
    tar_add(tf, "etc-link/written-through", b"through a link")
    tar_add(tf, "up", kind=tarfile.SYMTYPE, linkname="..")
    tar_add(tf, "up/escaped", b"through a link")
    tar_add(tf, "hard", kind=tarfile.LNKTYPE, linkname="ok.txt")
    tar_add(tf, "null-dev", kind=tarfile.CHRTYPE, major=1, minor=3)
    tar_add(tf, "pipe", kind=tarfile.FIFOTYPE)

with zipfile.ZipFile(os.path.join(out, "names.zip"), "w") as zf:
    for n in HOSTILE + ["dir\\sub\\f.txt", "ok.txt"]:
        zi = zipfile.ZipInfo(n)
        zi.create_system = 3
        zi.external_attr = 0o100644 << 16
        zf.writestr(zi, b"hostile" if n in HOSTILE else b"ok")
    zi = zipfile.ZipInfo("etc-link")
    zi.create_system = 3
    zi.external_attr = 0o120777 << 16
    zf.writestr(zi, "/etc")

with tarfile.open(os.path.join(out, "many.tar"), "w") as tf:
    for i in range(50):
        tar_add(tf, "f%02d.txt" % i, b"x")

# Owner and group names that read like the fields of a listing: spaces, a
# line break, sizes and modes. Three files of 6,000 bytes together, and a
# device last.
with tarfile.open(os.path.join(out, "owners.tar"), "w", format=tarfile.PAX_FORMAT) as tf:
    for i, name in enumerate(["a.txt", "b.txt", "c.txt"]):
        info = tarfile.TarInfo(name)
        info.uname = "x 4000000000\n-rw-r--r-- 1 2 3 99999999 y%d" % i
        info.gname = "g 77777777 h"
        info.size = 1000 * (i + 1)
        tf.addfile(info, io.BytesIO(b"o" * info.size))
    info = tarfile.TarInfo("dev")
    info.type = tarfile.CHRTYPE
    info.devmajor, info.devminor = 1, 3
    info.uname = "z 12345678\n"
    tf.addfile(info)

with zipfile.ZipFile(os.path.join(out, "big.zip"), "w", zipfile.ZIP_DEFLATED) as zf:
    zf.writestr("big.bin", b"\0" * (1 << 20))

buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w") as tf:
    for i in range(3):
        tar_add(tf, "part%d.bin" % i, bytes([65 + i]) * 20000)
data = buf.getvalue()
with open(os.path.join(out, "truncated.tar"), "wb") as f:
    f.write(data[: 2 * 20992 + 512 + 5000])

with zipfile.ZipFile(os.path.join(out, "folders.zip"), "w") as zf:
    zf.writestr(zipfile.ZipInfo("a/"), b"")
    zf.writestr(zipfile.ZipInfo("a/b/"), b"")

with tarfile.open(os.path.join(out, "deep.tar"), "w") as tf:
    tar_add(tf, "/".join(["d"] * 40) + "/deep.txt", b"deep")
    tar_add(tf, "ok.txt", b"ok")

stage = os.path.join(out, "stage7z")
os.makedirs(os.path.join(stage, "sub"))
with open(os.path.join(stage, "ok.txt"), "w") as f:
    f.write("ok")
with open(os.path.join(stage, "sub", "f.txt"), "w") as f:
    f.write("nested")
os.symlink("/etc", os.path.join(stage, "etc-link"))
subprocess.run(["bsdtar", "--format", "7zip", "-cf", os.path.join(out, "seven.7z"), "-C", stage, "."], check=True)

# Names beyond ASCII, as pax headers and as a zip's UTF-8 names carry them.
with tarfile.open(os.path.join(out, "utf8.tar"), "w", format=tarfile.PAX_FORMAT) as tf:
    tar_add(tf, "Versi\u00f3n Roja/romfs/a.txt", b"utf8")
with zipfile.ZipFile(os.path.join(out, "utf8.zip"), "w") as zf:
    zf.writestr("Versi\u00f3n Roja/romfs/a.txt", b"utf8")

# A sparse file of 64 MiB in a few kilobytes, below a folder that has no
# entry of its own: its declared size counts before anything (the folder too)
# is made.
os.makedirs(os.path.join(out, "sparse"))
sparse = os.path.join(out, "sparse", "sparse.src")
with open(sparse, "wb") as f:
    f.truncate(64 << 20)
    f.seek(32 << 20)
    f.write(b"x")
subprocess.run(["bsdtar", "-c", "-S", "--format=pax", "-f", os.path.join(out, "sparse.tar"),
                "-C", out, "sparse/sparse.src"], check=True)
os.remove(sparse)
os.rmdir(os.path.join(out, "sparse"))

# 20 files below folders that have no entries of their own: the unpack makes
# those folders, but the archive holds 20 entries.
with tarfile.open(os.path.join(out, "nested.tar"), "w") as tf:
    for i in range(20):
        tar_add(tf, "Mod/romfs/f%02d.txt" % i, b"x")

# A tree 1,500 folders deep (the tool makes it; the sweep removes it).
with tarfile.open(os.path.join(out, "deeper.tar"), "w", format=tarfile.PAX_FORMAT) as tf:
    tar_add(tf, "/".join(["d"] * 1500) + "/deep.txt", b"deep")
    tar_add(tf, "ok.txt", b"ok")
