#!/usr/bin/env bash
# Sets up, builds and runs every test: a plain build, then the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded tests under
# ThreadSanitizer. Stops at the first failing run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=${QZR_JOBS:-$(nproc)}
variants=${QZR_TEST_VARIANTS:-"plain address thread"}

# The tests use the board server's fixed port 4012 on loopback: where the
# system allows it they run in a network namespace of their own, so test runs
# of several work trees (or a board server already running) never collide.
netns=0
if [ "${QZR_TEST_NETNS:-1}" = 1 ] && unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
  netns=1
fi
# Tests labelled gui draw real widgets: every run gets a private Xvfb display,
# started inside the namespace.
run_tests() {
  if [ $netns = 1 ]; then
    unshare -n sh -c 'ip link set lo up && exec "$@"' sh scripts/with-xvfb.sh "$@"
  else
    scripts/with-xvfb.sh "$@"
  fi
}

# The sanitizer passes build no benchmark, and the ThreadSanitizer pass only
# what the tests labelled threads run.
variant_settings() {
  case $1 in
    plain)   dir=build;      flags=(-DQZR_SANITIZE= -DQZR_BENCHMARKS=ON); target=all; select=() ;;
    address) dir=build-asan; flags=(-DQZR_SANITIZE=address -DQZR_BENCHMARKS=OFF); target=all; select=() ;;
    thread)  dir=build-tsan; flags=(-DQZR_SANITIZE=thread -DQZR_BENCHMARKS=OFF); target=qzr_threads_tests
             select=(-L threads) ;;
    *) echo "unknown test variant $1" >&2; exit 2 ;;
  esac
}
build_variant() {
  variant_settings "$1"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs" --target "$target"
}
test_variant() {
  variant_settings "$1"
  # use_sigaltstack=0: the OpenCL driver's compiler gives each thread that
  # calls it an alternate signal stack from malloc, which AddressSanitizer
  # would unmap as its own when the thread ends, and abort.
  # intercept_tls_get_addr=0: the runtime guesses where glibc keeps a thread's
  # block of a loaded library's thread-local data; with this glibc the guess
  # now and then gives a range that is not memory, and the leak check dies on
  # it at exit ("Tracer caught signal 11"). The blocks are still scanned: they
  # are heap blocks reached from the thread's own data.
  run_tests env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:use_sigaltstack=0:intercept_tls_get_addr=0 \
  LSAN_OPTIONS=suppressions=$PWD/cmake/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/cmake/tsan.supp \
    ctest --test-dir "$dir" -j"$jobs" --output-on-failure --no-tests=error "${select[@]}"
}

# With 8 processors or more, while one pass's tests run, the next pass builds
# beside them at a lower priority: it takes the processors the tests leave
# idle, not theirs. Its output follows the tests'. With fewer, the passes run
# one after another: the tests that stream from the board work for as long as
# they run, and beside a build they run longer and cost more processor time
# than the build gains (on 2 processors the whole command took 78 minutes so).
overlap=0
[ "$jobs" -ge 8 ] && overlap=1
read -r -a order <<< "$variants"
for v in "${order[@]}"; do variant_settings "$v"; done
echo "=== ${order[0]} build"
build_variant "${order[0]}"
next_pid=
next_log=
trap '[ -z "$next_pid" ] || kill -- -"$next_pid" 2>/dev/null || true; rm -f "$next_log"' EXIT
for i in "${!order[@]}"; do
  v=${order[$i]}
  next=${order[$((i + 1))]:-}
  if [ -n "$next" ] && [ $overlap = 1 ]; then
    next_log=$(mktemp)
    setsid nice -n 10 bash -c "set -euo pipefail; $(declare -f variant_settings build_variant); jobs=$jobs; build_variant $next" \
      > "$next_log" 2>&1 &
    next_pid=$!
  fi
  echo "=== $v tests"
  test_variant "$v"
  [ -n "$next" ] || continue
  if [ $overlap = 0 ]; then
    echo "=== $next build"
    build_variant "$next"
    continue
  fi
  echo "=== $next build (beside the $v tests)"
  status=0
  wait "$next_pid" || status=$?
  next_pid=
  cat "$next_log"
  rm -f "$next_log"
  [ $status = 0 ] || exit $status
done
