#!/usr/bin/env bash
# Installs what is needed, builds the test build (AddressSanitizer +
# UndefinedBehaviorSanitizer, warnings as errors) and runs every test, while
# building the ThreadSanitizer build, and then runs the unit tests under it. Tests
# labelled netns and e2e need root (they create their own network namespaces).
#
#   TARNWICK_TEST_LABELS  labels of the Sanitize run (default unit|netns|e2e)
#   TARNWICK_TSAN=0       skips the ThreadSanitizer run
#   TARNWICK_TSAN_PROGRAMS  test programs of the ThreadSanitizer run, built and run
#                         (default: the concurrency-heavy ones; "all": every unit test)
#   TARNWICK_TSAN_TESTS   ctest -R regex of the ThreadSanitizer run instead (within the built programs)
#
# CTest names a unit test program by its name (its cases run in one process) and
# each case of a netns or e2e program "<program>.<Suite>.<Case>".
set -euo pipefail
cd "$(dirname "$0")/.."

# Each part is timed; the times are printed at the end (and when a part fails).
timings=()
phase() {
  local name="$1" start=$SECONDS status=0
  shift
  "$@" || status=$?
  timings+=("$(printf '%-16s %5ds' "$name" $((SECONDS - start)))")
  if ((status != 0)); then
    echo "test.sh: $name failed (exit $status)" >&2
    printf '%s\n' "${timings[@]}"
    exit "$status"
  fi
}

phase install-deps bash scripts/install-deps.sh
jobs="$(nproc)"
launcher=()
if command -v ccache >/dev/null; then
  # One compiler cache for every checkout on the machine: paths below the project
  # root are hashed relative to it and the working directory is not hashed, so a
  # fresh clone in another folder hits what an earlier build left. The cache only
  # speeds; a cold machine builds everything.
  export CCACHE_DIR="${TARNWICK_CCACHE_DIR:-/var/cache/tarnwick-ccache}"
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-12G}"
  # A hit checks every header the unit read (the precompiled header alone is
  # ~180 MB): hashes kept by inode make that a lookup, ~1.1 s to ~0.2 s a hit.
  export CCACHE_INODECACHE=true
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

build=build/sanitize
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DTARNWICK_BENCHMARKS=OFF -DTARNWICK_WERROR=ON \
  "${launcher[@]}"
phase sanitize-build cmake --build "$build" -j "$jobs"

tsan_build_pid=""
if [[ "${TARNWICK_TSAN:-1}" != 0 ]]; then
  tsan=build/tsan
  cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Tsan -DTARNWICK_BENCHMARKS=OFF -DTARNWICK_WERROR=ON \
    "${launcher[@]}"
  # A ThreadSanitizer build and run of every unit test ("all") takes too
  # long for a 2-core CI machine: it builds as much as the sanitizer build
  # (~3.5 times the default selection's compile time, ~21 instead of ~6 min,
  # about 43 min for the whole cold run against a 30 min budget). By default it
  # covers the programs whose code shares data between threads: the runtime, the
  # receive and send pipelines, the network, the snapshot pointer, the replay
  # guard, the relay and the TAP pipeline. The gRPC programs run clean under it
  # with the suppressions (config_channel_test and control_server_scenario_test
  # would add about a minute, daemon_lib_tests ~2 min): they stay out while the
  # cold run is this close to its budget.
  programs="${TARNWICK_TSAN_PROGRAMS:-runtime_tests receive_pipeline_test receive_errors_test send_test \
network_sync_test network_watch_test network_orb_bus_test snapshot_ptr_test replay_window_test orb_test desktop_pipeline_test \
core_topology_test core_topology_tasks_test core_topology_paths_test core_p2p_agent_test core_p2p_manager_test \
core_p2p_server_test core_p2p_upnp_test}"
  if [[ "$programs" == all ]]; then
    targets=(all)
    selection=.
  else
    read -r -a targets <<<"$programs"
    selection="^($(IFS='|'; echo "${targets[*]}"))(\.|\$)"
  fi
  # The tests below wait on timers and processes much of the time: the
  # ThreadSanitizer build runs meanwhile at the lowest priority, so it takes
  # mostly the CPU time the tests leave idle (on two cores the tests took 169 ->
  # 198 s beside it, the build's rest after them 319 -> 212 s). Its output
  # follows the tests' (tsan-build is the part of it left after them).
  tsan_log="$tsan/build.log"
  # It gets a process group of its own (job control), so that a failed run stops
  # its compilers too, but stays in this session: the scheduler weighs nice
  # values only within a session's group (a new session would get an equal share).
  set -m
  nice -n 19 cmake --build "$tsan" -j "$jobs" --target "${targets[@]}" >"$tsan_log" 2>&1 &
  tsan_build_pid=$!
  set +m
  trap 'if [[ -n "$tsan_build_pid" ]]; then kill -- -"$tsan_build_pid" 2>/dev/null || true; fi' EXIT
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
labels="${TARNWICK_TEST_LABELS:-unit|netns|e2e}"
# One test per core, the longest first (their COST, see tarnwick_test), so
# that no forty-second case starts last. Two per core ran the tests about as
# fast on two quiet cores (376 s against 389 s) but left the ThreadSanitizer
# build, which runs at the lowest priority beside them, too little idle time:
# its rest after the tests grew from 84 to 212 s, two minutes more in all.
# ctest prints its summary line ("100% tests passed, 0 tests failed out of N")
# and exits non-zero when a test fails or when the selection matches no test.
phase sanitize-tests ctest --test-dir "$build" -L "$labels" --no-tests=error --output-on-failure \
  -j "$jobs" --timeout 300

if [[ -n "$tsan_build_pid" ]]; then
  tsan_build_rest() {
    local status=0
    wait "$tsan_build_pid" || status=$?
    tsan_build_pid=""
    cat "$tsan_log"
    return "$status"
  }
  phase tsan-build tsan_build_rest
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
  # The fuzz run is a clang build of its own, not a TSan program.
  selection="${TARNWICK_TSAN_TESTS:-$selection}"
  phase tsan-tests ctest --test-dir "$tsan" -L unit -E protocol_fuzz_decoders -R "$selection" \
    --no-tests=error --output-on-failure -j "$jobs" --timeout 600
fi
printf '%s\n' "${timings[@]}"
