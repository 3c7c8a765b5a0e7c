#!/usr/bin/env bash
# Installs what is needed, builds corvale and runs the whole test suite: the
# normal build with UndefinedBehaviorSanitizer and every test under it, the
# README's run command on a clean copy of the tree, the ThreadSanitizer build
# of every program whose tests run threads against each other, and short
# bounded runs of the fuzz targets. Prints how long each stage took, then
# "total: N passed, N failed, N skipped"; a stage that ran no test fails.
#
# CORVALE_JOBS limits the parallel jobs (default: every core).
# CORVALE_SKIP_UBSAN=1 builds the normal build without the sanitizer;
# CORVALE_SKIP_TSAN=1 and CORVALE_SKIP_FUZZ=1 leave those stages out.
set -uo pipefail
cd "$(dirname "$0")/.."
fail=0
passed=0
failed=0
skipped=0

# Stage times, printed together before the total line.
stage_names=()
stage_secs=()
stage_at=0
stage_name=""
stage() {
    local now=$SECONDS
    if [ -n "$stage_name" ]; then
        stage_names+=("$stage_name")
        stage_secs+=($((now - stage_at)))
    fi
    stage_name=$1
    stage_at=$now
}
finish() {
    stage ""
    local i
    for i in "${!stage_names[@]}"; do
        echo "stage ${stage_names[$i]}: ${stage_secs[$i]} s"
    done
    echo "total: $passed passed, $failed failed, $skipped skipped"
    exit "$1"
}
# A step that cannot go on ends the run, with the times so far.
stop() {
    echo "$1: FAILED"
    failed=$((failed + 1))
    finish 1
}

stage packages
bash tools/install-deps.sh || stop "installing the packages"
JOBS=${CORVALE_JOBS:-$(nproc)}

# One compiler cache for every build below and for the README check, which
# builds on a copy of the tree in a folder directly below this one: paths below
# this folder are hashed relative to the build folder, and the folder itself is
# not hashed, so the copy's build finds what the normal build compiled (its
# sources and build folder lie at the same depth). CMake takes the launchers
# (and the sanitizer, see below) from the environment, so the README's command
# runs as written.
export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER-ccache}
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=1
# The headers of a fresh clone (and of the README check's copy) were all just
# written: the cache must not pass them over for their new file times.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-time_macros,include_file_mtime,include_file_ctime}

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

# The normal build carries UndefinedBehaviorSanitizer (with the float-to-integer
# check), so every test runs under it without a second build of the tree.
# Benchmarks are built so that they keep compiling, but CI runs none of them.
stage "build"
sanitize=undefined
[ "${CORVALE_SKIP_UBSAN:-0}" = 1 ] && sanitize=""
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVALE_SANITIZE="$sanitize" >/dev/null ||
    stop "configuring the build"
cmake --build build -j "$JOBS" || stop "the build"

stage "tests"
ctest --test-dir build --output-on-failure -j "$JOBS" 2>&1 | tee build/ctest.log
[ "${PIPESTATUS[0]}" -eq 0 ] || fail=1
count build/ctest.log

# The README's run command, exactly as written, on a clean copy of the tree.
# Its build takes the normal build's sanitizer, so that it compiles the same
# objects and gets them from the compiler cache.
stage "readme check"
if CORVALE_SANITIZE="$sanitize" READMERUN_PARENT=$PWD bash tests/readme_run.sh; then
    passed=$((passed + 1))
else
    failed=$((failed + 1)); fail=1
fi

if [ "${CORVALE_SKIP_TSAN:-0}" != 1 ]; then
    # The programs listed in tests/CMakeLists.txt (CORVALE_CONCURRENCY_TESTS):
    # a ThreadSanitizer build registers only their tests.
    stage "thread sanitizer build"
    CC=clang-14 CXX=clang++-14 cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCORVALE_SANITIZE=thread -DCORVALE_BENCH=OFF >/dev/null || stop "configuring the thread sanitizer build"
    # No other build takes these objects from the cache: ccache's depend mode
    # spares the preprocessor run it makes ahead of each compile it has not seen.
    CCACHE_DEPEND=1 cmake --build build-tsan -j "$JOBS" --target concurrency_tests ||
        stop "the thread sanitizer build"
    stage "thread sanitizer tests"
    ctest --test-dir build-tsan --output-on-failure -j "$JOBS" 2>&1 | tee build-tsan/ctest.log
    [ "${PIPESTATUS[0]}" -eq 0 ] || fail=1
    count build-tsan/ctest.log
fi

if [ "${CORVALE_SKIP_FUZZ:-0}" != 1 ]; then
    stage "fuzz build"
    CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCORVALE_FUZZ=ON >/dev/null ||
        stop "configuring the fuzz build"
    CCACHE_DEPEND=1 cmake --build build-fuzz -j "$JOBS" || stop "the fuzz build"
    stage "fuzz runs"
    mkdir -p build-fuzz/artifacts
    # The targets run side by side, each on one core for a bounded time.
    targets=()
    for f in build-fuzz/tests/fuzz/*_fuzz; do
        [ -x "$f" ] && targets+=("$f")
    done
    run_fuzz() {
        local f=$1 name work dict args
        name=$(basename "$f")
        # libFuzzer writes what it finds into its first corpus folder: the seeds
        # are generated into a scratch folder so the source tree stays clean.
        # The module target starts from the fixture modules of the normal build.
        work="build-fuzz/corpus/$name"
        rm -rf "$work"
        /usr/bin/python3 tests/fuzz/make_seeds.py "${name%_fuzz}" "$work" build/fixtures/modules || return 2
        args=(-max_total_time="${CORVALE_FUZZ_SECONDS:-20}" -rss_limit_mb=4096 -timeout=10
              -artifact_prefix="build-fuzz/artifacts/$name-" "$work")
        dict="tests/fuzz/${name%_fuzz}.dict"
        [ -f "$dict" ] && args=(-dict="$dict" "${args[@]}")
        "$f" "${args[@]}" >"build-fuzz/$name.log" 2>&1
    }
    i=0
    while [ "$i" -lt "${#targets[@]}" ]; do
        pids=()
        for ((j = i; j < i + JOBS && j < ${#targets[@]}; j++)); do
            run_fuzz "${targets[$j]}" &
            pids+=($!)
        done
        for ((j = i; j < i + ${#pids[@]}; j++)); do
            name=$(basename "${targets[$j]}")
            if wait "${pids[$((j - i))]}"; then
                echo "fuzz $name: passed"; passed=$((passed + 1))
            else
                echo "fuzz $name: FAILED (input in build-fuzz/artifacts/)"; tail -40 "build-fuzz/$name.log"
                failed=$((failed + 1)); fail=1
            fi
        done
        i=$((i + ${#pids[@]}))
    done
fi

finish "$fail"
