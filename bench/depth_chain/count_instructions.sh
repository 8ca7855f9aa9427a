#!/bin/sh
# The depth chain's instructions per sub-frame in the steady state, counted by
# callgrind (the same for the same binary and input, whatever the load): the
# bench feeds N and then 2N depth frames after its warm-up, and the difference
# over N depth frames' sub-frames leaves out start-up, warm-up and the end.
# PoCL runs the kernels on the host, so they are counted with the rest of the
# process (every thread).
#
# Valgrind shows PoCL a processor of its own (no AVX-512: on x86-64 an AVX2
# one), so the build's program files may be for another device. The script
# makes the program files for the device valgrind shows into a folder of its
# own, with a key of its own, and warms a kernel cache of its own under
# valgrind. A counted run that adds to that cache compiled something: then
# the script gives no count.
#
#   count_instructions.sh BENCH [N] [PROFILE...]
# BENCH is the build's depth_chain_bench; the build's qzr_clprog and this
# tree's kernel source make the program files. POCL_MAX_PTHREAD_COUNT is
# passed on, 1 when unset: valgrind runs one thread at a time, and idle PoCL
# workers poll for work for as long as its scheduling lets them, which moves
# the count by up to a million instructions per sub-frame from run to run.
set -eu
me=count_instructions.sh
die() {
    echo "$me: $*" >&2
    exit 1
}
[ $# -ge 1 ] || die "usage: $me BENCH [N] [PROFILE...]"
bench=$1
n=${2:-2}
[ $# -ge 2 ] && shift 2 || shift $#
[ $# -gt 0 ] || set -- "1F short range" "2F mid range" "3F mid range" "3F long range"
case $n in '' | *[!0-9]* | 0*) die "N must be a positive whole number, not \"$n\"" ;; esac
command -v valgrind >/dev/null 2>&1 || die "valgrind is not installed (Debian: apt-get install valgrind)"
[ -f "$bench" ] && [ -x "$bench" ] || die "$bench: no bench there (build the target depth_chain_bench)"
clprog=$(dirname "$bench")/../../depth/ipp-opencl/qzr_clprog
[ -x "$clprog" ] || die "$clprog: the build's program file tool is missing (build the target depth_chain_bench)"
source=$(dirname "$0")/../../depth/ipp-opencl/kernels/isp.cl
[ -r "$source" ] || die "$source: the kernel source is missing"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
trap 'exit 1' HUP INT TERM
export POCL_MAX_PTHREAD_COUNT="${POCL_MAX_PTHREAD_COUNT:-1}"
export POCL_CACHE_DIR="$out/cache" POCL_KERNEL_CACHE=1 OVIDEX_PROGRAM_KEY_FILE="$out/cl/program.key"

# Runs under valgrind (tool and arguments first); on failure prints what and its output.
run() {
    what=$1
    shift
    valgrind -q "$@" >"$out/log" 2>&1 || { cat "$out/log" >&2; die "$what failed under valgrind"; }
}
# The compiled kernels and programs (every run leaves an empty temporary file at the top).
cached() { find "$POCL_CACHE_DIR" -mindepth 2 -type f | LC_ALL=C sort; }
total() {
    cached >"$out/before"
    run "the counted run of $2 ($1 depth frames)" --tool=callgrind --callgrind-out-file="$out/cg" \
        "$bench" --count-frames "$1" --profile "$2" --program-dir "$out"
    cached | cmp -s - "$out/before" ||
        die "$2: PoCL compiled kernels during a counted run (its cache grew), so no count"
    sed -n 's/^summary: *//p; s/^totals: *//p' "$out/cg" | head -n 1
}

echo "threads=$POCL_MAX_PTHREAD_COUNT N=$n"
run "making the program files for valgrind's device" --tool=none \
    "$clprog" --source "$source" --out "$out" --key "$OVIDEX_PROGRAM_KEY_FILE"
for profile do
    run "the warm-up of $profile" --tool=none "$bench" --count-frames 1 --profile "$profile" --program-dir "$out"
    # One profile per count: the bench's line for it gives its sub-frames per depth frame.
    sub=$(sed -n 's/^.*: 1 depth frames of \([0-9]*\) sub-frames$/\1/p' "$out/log")
    case $sub in '' | *[!0-9]*) die "\"$profile\" is not the name of one profile" ;; esac
    a=$(total "$n" "$profile")
    b=$(total $((2 * n)) "$profile")
    case $a$b in '' | *[!0-9]*) die "$profile: callgrind gave no total" ;; esac
    [ "$b" -gt "$a" ] || die "$profile: $((2 * n)) depth frames took no more instructions ($b) than $n ($a)"
    echo "$profile: $(((b - a) / (n * sub))) instructions per sub-frame"
done
