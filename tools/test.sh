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

# The fuzz build (clang, libFuzzer with AddressSanitizer), in the background:
# its output goes to build/fuzz-build.log, and its whole time is printed with
# the stages' as "fuzz build (in all)".
fuzz_build_pid=""
start_fuzz_build() {
    (
        at=$SECONDS
        rm -f build/fuzz-build.secs
        nice -n 10 env CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCORVALE_FUZZ=ON >/dev/null || {
            echo "configuring the fuzz build failed"
            exit 1
        }
        CCACHE_DEPEND=1 nice -n 10 cmake --build build-fuzz -j "$JOBS" || exit 1
        echo "$((SECONDS - at))" >build/fuzz-build.secs
    ) >build/fuzz-build.log 2>&1 &
    fuzz_build_pid=$!
}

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
    # The ThreadSanitizer tests leave a core idle at times (tests that wait on
    # a child, a server or a window): the fuzz build runs beside them at a
    # lower priority and fills those gaps.
    [ "${CORVALE_SKIP_FUZZ:-0}" != 1 ] && start_fuzz_build
    ctest --test-dir build-tsan --output-on-failure -j "$JOBS" 2>&1 | tee build-tsan/ctest.log
    [ "${PIPESTATUS[0]}" -eq 0 ] || fail=1
    count build-tsan/ctest.log
fi

if [ "${CORVALE_SKIP_FUZZ:-0}" != 1 ]; then
    # What is left of the fuzz build once the ThreadSanitizer tests are done
    # (all of it when those did not run).
    stage "fuzz build"
    [ -n "$fuzz_build_pid" ] || start_fuzz_build
    wait "$fuzz_build_pid"
    fuzz_build_status=$?
    cat build/fuzz-build.log
    [ "$fuzz_build_status" -eq 0 ] || stop "the fuzz build"
    stage_names+=("fuzz build (in all)")
    stage_secs+=("$(cat build/fuzz-build.secs)")
    stage "fuzz runs"
    mkdir -p build-fuzz/artifacts
    # The targets run side by side, each on one core for a bounded time.
    # libFuzzer writes what it finds into its first corpus folder: the seeds
    # are generated into a scratch folder so the source tree stays clean.
    # The module target starts from the fixture modules of the normal build.
    # The seeds of every target are made first, side by side.
    targets=()
    declare -A seeding=()
    for f in build-fuzz/tests/fuzz/*_fuzz; do
        [ -x "$f" ] || continue
        name=$(basename "$f")
        rm -rf "build-fuzz/corpus/$name"
        /usr/bin/python3 tests/fuzz/make_seeds.py "${name%_fuzz}" "build-fuzz/corpus/$name" \
            build/fixtures/modules >"build-fuzz/$name.log" 2>&1 &
        seeding[$!]=$f
    done
    for pid in "${!seeding[@]}"; do
        f=${seeding[$pid]}
        if wait "$pid"; then
            targets+=("$f")
        else
            echo "fuzz $(basename "$f"): FAILED (making its seeds)"; tail -40 "build-fuzz/$(basename "$f").log"
            failed=$((failed + 1)); fail=1
        fi
    done
    # libFuzzer runs every seed before its time limit counts (the translator's
    # seeds alone take about 40 s on a busy core): the targets with the most
    # seed bytes start first, so that none of them runs on alone at the end.
    mapfile -t targets < <(for f in "${targets[@]}"; do
        echo "$(du -sb "build-fuzz/corpus/$(basename "$f")" | cut -f1) $f"
    done | sort -rn | cut -d' ' -f2-)
    run_fuzz() {
        local f=$1 name work dict args
        name=$(basename "$f")
        work="build-fuzz/corpus/$name"
        args=(-max_total_time="${CORVALE_FUZZ_SECONDS:-20}" -rss_limit_mb=4096 -timeout=10
              -artifact_prefix="build-fuzz/artifacts/$name-" "$work")
        dict="tests/fuzz/${name%_fuzz}.dict"
        [ -f "$dict" ] && args=(-dict="$dict" "${args[@]}")
        "$f" "${args[@]}" >"build-fuzz/$name.log" 2>&1
    }
    # A new target starts as soon as one ends (not when a whole group has), so
    # every core stays busy until the last targets run.
    report() {
        local name=$1 status=$2
        if [ "$status" -eq 0 ]; then
            echo "fuzz $name: passed"; passed=$((passed + 1))
        else
            echo "fuzz $name: FAILED (input in build-fuzz/artifacts/)"; tail -40 "build-fuzz/$name.log"
            failed=$((failed + 1)); fail=1
        fi
    }
    declare -A running=()
    for f in "${targets[@]}"; do
        if [ "${#running[@]}" -ge "$JOBS" ]; then
            wait -n -p done_pid "${!running[@]}"
            report "${running[$done_pid]}" $?
            unset "running[$done_pid]"
        fi
        run_fuzz "$f" &
        running[$!]=$(basename "$f")
    done
    for pid in "${!running[@]}"; do
        wait "$pid"
        report "${running[$pid]}" $?
    done
fi

finish "$fail"
