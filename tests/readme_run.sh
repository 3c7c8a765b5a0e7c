#!/usr/bin/env bash
# Runs the README's run command exactly as written, in a copy of the source
# tree with no build folder, on an X server of its own (Xvfb; CI has no
# display), READMERUN_TIMES times (default 20; the first run builds, the
# second finds everything built; from the third on only the command's last
# part, which starts the program, runs again: re-configuring the tree each
# time took more than the program's own run and tests nothing new). Each run
# must end with status 0 and no crash report, with the log's milestones in
# order, one terminal line at start and one at exit, and, while the fixture
# game shows its frame, the window must show its picture: a red left half,
# blue and cyan above green and yellow on the right (the texture's first rows
# at the bottom), colours where the game put them. Prints "readme run: passed" or "readme run: FAILED" and exits 0 or 1.
# The copy is made in a new folder "build-readme-*" below READMERUN_PARENT
# (default /tmp) and removed at the end.
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
times=${READMERUN_TIMES:-20}
cmd=$(awk '/^## Run/ { f = 1; next } f && /^    / { sub(/^    /, ""); print; exit }' "$src/README.md")
if [ -z "$cmd" ]; then
    echo "readme run: FAILED (no run command in README.md)"
    exit 1
fi
# The command's last part: what starts the program.
start_cmd=${cmd##*&& }
work=$(mktemp -d "${READMERUN_PARENT:-/tmp}/build-readme-XXXXXX")
xpid=
cleanup() {
    [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
# One cp for all the files (one per file took half a minute on a busy machine);
# a file deleted but not yet staged is left out.
(cd "$src" && git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
    if [ -e "$f" ]; then printf '%s\0' "$f"; fi
done | xargs -0 -r cp --parents -P -t "$work/") || {
    echo "readme run: FAILED (could not copy the source tree)"
    exit 1
}

# The X server; the check reads its screen through Xlib.
Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xpid=$!
display=
for _ in $(seq 100); do
    display=$(head -1 "$work/display")
    [ -n "$display" ] && break
    sleep 0.1
done
display=":$display"
if [ "$display" = ":" ]; then
    echo "readme run: FAILED (Xvfb did not start)"
    cat "$work/xvfb.log"
    exit 1
fi

# Watches the screen until the command's process ends; prints "seen" once a
# screen showed the picture, else what the last screen held.
watch_screen() {
    /usr/bin/python3 - "$display" "$1" <<'EOF'
import ctypes, os, sys, time

display, pid = sys.argv[1].encode(), int(sys.argv[2])
x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                          ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x11.XDestroyImage.argtypes = [ctypes.c_void_p]


class XImage(ctypes.Structure):  # the leading fields of Xlib's XImage
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


# The colours the game put on the screen, by which channels are full (the
# others empty).
COLOURS = {(1, 0, 0): "red", (0, 1, 0): "green", (1, 1, 0): "yellow", (0, 0, 1): "blue", (0, 1, 1): "cyan"}
dpy = x11.XOpenDisplay(display)
if not dpy:
    print("cannot open the display")
    sys.exit(0)
root = x11.XDefaultRootWindow(dpy)


def screen():
    p = x11.XGetImage(dpy, root, 0, 0, 1600, 900, 0xFFFFFFFF, 2)  # ZPixmap
    if not p:
        return None
    im = XImage.from_address(p)
    got = None
    if im.bits_per_pixel == 32 and im.byte_order == 0:  # BGRX, least significant byte first
        got = ctypes.string_at(im.data, im.bytes_per_line * im.height), im.width, im.height, im.bytes_per_line
    x11.XDestroyImage(p)
    return got


def judge():
    got = screen()
    if not got:
        return False, "no 32-bit screen image"
    pixels, width, height, line = got
    step = 6  # every 6th pixel of every 6th row
    stats = {name: [0, 0, 0] for name in COLOURS.values()}
    for y in range(0, height, step):
        row = pixels[y * line:(y + 1) * line]
        for x in range(0, width * 4, step * 4):
            b, g, r = row[x], row[x + 1], row[x + 2]
            if max(r, g, b) < 200 or 60 <= r <= 200 or 60 <= g <= 200 or 60 <= b <= 200:
                continue
            name = COLOURS.get((int(r > 200), int(g > 200), int(b > 200)))
            if name:
                s = stats[name]
                s[0] += 1
                s[1] += x // 4
                s[2] += y
    n = {k: v[0] for k, v in stats.items()}
    text = " ".join("%s %d" % (k, v) for k, v in n.items())
    if min(n.values()) < 20:
        return False, "colours missing: " + text
    cx = {k: v[1] / v[0] for k, v in stats.items()}
    cy = {k: v[2] / v[0] for k, v in stats.items()}
    # The red half holds four times the texels of each quarter colour.
    if not all(2.5 * n[k] < n["red"] < 6 * n[k] for k in ("green", "yellow", "blue", "cyan")):
        return False, "areas wrong: " + text
    right_of_red = all(cx[k] > cx["red"] for k in ("green", "yellow", "blue", "cyan"))
    # The texture's first rows (green, yellow) are the picture's bottom: the
    # game's window has its origin at the lower left.
    if not (right_of_red and cx["green"] < cx["yellow"] and cx["blue"] < cx["cyan"]
            and cy["blue"] < cy["green"] and cy["cyan"] < cy["yellow"]):
        return False, "colours misplaced: " + " ".join("%s (%.0f,%.0f)" % (k, cx[k], cy[k]) for k in cx)
    return True, text


last = "no screen"
while True:
    alive = os.path.exists("/proc/%d" % pid)
    ok, last = judge()
    if ok:
        print("seen")
        sys.exit(0)
    if not alive:
        break
    time.sleep(0.1)
print(last)
EOF
}

log="$work/build/corvale_log/corvale.log"
fail() {
    echo "readme run: FAILED (run $run: $1)"
    tail -30 "$work/run.out"
    [ -f "$log" ] && tail -40 "$log"
    exit 1
}
for run in $(seq "$times"); do
    rm -f "$log"
    this_cmd=$cmd
    [ "$run" -gt 2 ] && this_cmd=$start_cmd
    # A run that hangs (a window waiting for a player) ends after 30 minutes and fails.
    (cd "$work" && DISPLAY="$display" exec timeout -k 10 1800 bash -c "$this_cmd") >"$work/run.out" 2>&1 &
    pid=$!
    seen=$(watch_screen "$pid")
    wait "$pid"
    status=$?
    [ "$status" -eq 0 ] || fail "the command exited with $status: $this_cmd"
    [ -f "$log" ] || fail "no log at build/corvale_log/corvale.log"
    ! grep -q 'FATAL' "$log" || fail "a FATAL line in the log"
    ! grep -q 'host backtrace' "$log" || fail "a crash report in the log"
    at=0
    for line in "[guest] tour done" "[guest] save count $((run - 1))" "[guest] save wrote $run" \
        "[guest] fixture: second thread" "[guest] fixture: done"; do
        n=$(grep -n -F -x -- "$line" "$log" | head -1 | cut -d: -f1)
        [ -n "$n" ] || fail "no line \"$line\" in the log"
        [ "$n" -gt "$at" ] || fail "\"$line\" out of order in the log"
        at=$n
    done
    grep -q -E '^\[guest\] show frames=[1-9]' "$log" || fail "the game showed no frame"
    [ "$(grep -c '^corvale: running ' "$work/run.out")" -eq 1 ] || fail "not one start line on the terminal"
    grep -q -E '^corvale: [1-9][0-9]* frames presented, exit status 0$' "$work/run.out" ||
        fail "no exit line on the terminal"
    [ "$seen" = seen ] || fail "the window never showed the game's picture ($seen)"
done
echo "readme run: passed ($times runs)"
