#!/usr/bin/env bash
# Installs what is needed, builds corvale and runs the whole test suite:
# the normal build, the README's run command on a clean copy of the tree,
# every test again under UndefinedBehaviorSanitizer,
# the ThreadSanitizer build of the kernel's thread and synchronisation tests,
# and short bounded runs of the fuzz targets.
set -uo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh || exit 1
JOBS=$(nproc)
fail=0
passed=0
failed=0

count() {  # reads ctest's summary line from a log
    local log=$1 p f
    p=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
    if [ -n "$p" ]; then
        f=$(echo "$p" | awk '{print $1}')
        p=$(echo "$p" | awk '{print $6}')
        passed=$((passed + p - f))
        failed=$((failed + f))
    fi
}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build build -j "$JOBS" || exit 1
ctest --test-dir build --output-on-failure -j "$JOBS" 2>&1 | tee build/ctest.log
[ "${PIPESTATUS[0]}" -eq 0 ] || fail=1
count build/ctest.log

# The README's run command, exactly as written, on a clean copy of the tree.
if bash tests/readme_run.sh; then
    passed=$((passed + 1))
else
    failed=$((failed + 1)); fail=1
fi

if [ "${CORVALE_SKIP_UBSAN:-0}" != 1 ]; then
    cmake -S . -B build-ubsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVALE_SANITIZE=undefined \
        -DCORVALE_BENCH=OFF >/dev/null || exit 1
    cmake --build build-ubsan -j "$JOBS" || exit 1
    ctest --test-dir build-ubsan --output-on-failure -j "$JOBS" 2>&1 | tee build-ubsan/ctest.log
    [ "${PIPESTATUS[0]}" -eq 0 ] || fail=1
    count build-ubsan/ctest.log
fi

if [ "${CORVALE_SKIP_TSAN:-0}" != 1 ]; then
    # The kernel's thread and synchronisation tests under ThreadSanitizer: only
    # their programs are built, so this stays short.
    CC=clang-14 CXX=clang++-14 cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCORVALE_SANITIZE=thread -DCORVALE_BENCH=OFF >/dev/null || exit 1
    cmake --build build-tsan -j "$JOBS" --target kernel_objects_test kernel_threads_test kernel_wait_test \
        kernel_svc_test || exit 1
    ctest --test-dir build-tsan -L core -R '^Kernel' --output-on-failure -j "$JOBS" 2>&1 | tee build-tsan/ctest.log
    [ "${PIPESTATUS[0]}" -eq 0 ] || fail=1
    count build-tsan/ctest.log
fi

if [ "${CORVALE_SKIP_FUZZ:-0}" != 1 ]; then
    CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCORVALE_FUZZ=ON >/dev/null || exit 1
    cmake --build build-fuzz -j "$JOBS" || exit 1
    for f in build-fuzz/tests/fuzz/*_fuzz; do
        [ -x "$f" ] || continue
        name=$(basename "$f")
        # libFuzzer writes what it finds into its first corpus folder: the seeds
        # are generated into a scratch folder so the source tree stays clean.
        work="build-fuzz/corpus/$name"
        rm -rf "$work"
        /usr/bin/python3 tests/fuzz/make_seeds.py "${name%_fuzz}" "$work" || exit 1
        args=(-max_total_time="${CORVALE_FUZZ_SECONDS:-20}" -rss_limit_mb=4096 "$work")
        if "$f" "${args[@]}" >"build-fuzz/$name.log" 2>&1; then
            echo "fuzz $name: passed"; passed=$((passed + 1))
        else
            echo "fuzz $name: FAILED"; tail -40 "build-fuzz/$name.log"; failed=$((failed + 1)); fail=1
        fi
    done
fi

echo "total: $passed passed, $failed failed"
exit $fail
