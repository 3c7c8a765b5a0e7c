#!/usr/bin/env bash
# Installs what is needed, builds corvale and runs the whole test suite:
# the normal build, the README's run command on a clean copy of the tree,
# every test again under UndefinedBehaviorSanitizer, the ThreadSanitizer
# build of every program whose tests run threads against each other, and
# short bounded runs of the fuzz targets. Ends with
# "total: N passed, N failed, N skipped"; a stage that ran no test fails.
set -uo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh || exit 1
JOBS=$(nproc)
fail=0
passed=0
failed=0
skipped=0

# Adds up one ctest log: ctest counts a skipped test as not failed, so the
# skipped ones ("***Skipped") are taken out of the passed ones. A log with no
# test in it fails the stage.
count() {
    local log=$1 line total f s
    line=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
    total=$(echo "$line" | awk '{print $6}')
    if [ -z "$line" ] || [ "${total:-0}" -eq 0 ]; then
        echo "$log: no test ran"
        failed=$((failed + 1))
        fail=1
        return
    fi
    f=$(echo "$line" | awk '{print $1}')
    s=$(grep -c '\*\*\*Skipped' "$log")
    passed=$((passed + total - f - s))
    failed=$((failed + f))
    skipped=$((skipped + s))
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
    # The programs listed in tests/CMakeLists.txt (CORVALE_CONCURRENCY_TESTS):
    # a ThreadSanitizer build registers only their tests.
    CC=clang-14 CXX=clang++-14 cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCORVALE_SANITIZE=thread -DCORVALE_BENCH=OFF >/dev/null || exit 1
    cmake --build build-tsan -j "$JOBS" --target concurrency_tests || exit 1
    ctest --test-dir build-tsan --output-on-failure -j "$JOBS" 2>&1 | tee build-tsan/ctest.log
    [ "${PIPESTATUS[0]}" -eq 0 ] || fail=1
    count build-tsan/ctest.log
fi

if [ "${CORVALE_SKIP_FUZZ:-0}" != 1 ]; then
    CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCORVALE_FUZZ=ON >/dev/null || exit 1
    cmake --build build-fuzz -j "$JOBS" || exit 1
    mkdir -p build-fuzz/artifacts
    for f in build-fuzz/tests/fuzz/*_fuzz; do
        [ -x "$f" ] || continue
        name=$(basename "$f")
        # libFuzzer writes what it finds into its first corpus folder: the seeds
        # are generated into a scratch folder so the source tree stays clean.
        # The module target starts from the fixture modules of the normal build.
        work="build-fuzz/corpus/$name"
        rm -rf "$work"
        /usr/bin/python3 tests/fuzz/make_seeds.py "${name%_fuzz}" "$work" build/fixtures/modules || exit 1
        args=(-max_total_time="${CORVALE_FUZZ_SECONDS:-20}" -rss_limit_mb=4096 -timeout=10
              -artifact_prefix="build-fuzz/artifacts/$name-" "$work")
        dict="tests/fuzz/${name%_fuzz}.dict"
        [ -f "$dict" ] && args=(-dict="$dict" "${args[@]}")
        if "$f" "${args[@]}" >"build-fuzz/$name.log" 2>&1; then
            echo "fuzz $name: passed"; passed=$((passed + 1))
        else
            echo "fuzz $name: FAILED (input in build-fuzz/artifacts/)"; tail -40 "build-fuzz/$name.log"
            failed=$((failed + 1)); fail=1
        fi
    done
fi

echo "total: $passed passed, $failed failed, $skipped skipped"
exit $fail
