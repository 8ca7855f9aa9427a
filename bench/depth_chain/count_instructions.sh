#!/bin/sh
# The depth chain's instructions per sub-frame in the steady state, counted by
# callgrind (the same for the same binary and input, whatever the load): the
# bench feeds N and then 2N depth frames after its warm-up, and the difference
# over N depth frames' sub-frames leaves out start-up, warm-up and the end.
# PoCL runs the kernels on the host, so they are counted with the rest of the
# process (every thread). The kernel cache is warmed by a plain run first.
#
#   count_instructions.sh BENCH [N] [PROFILE...]
# POCL_MAX_PTHREAD_COUNT is passed on (unset: the device's default).
set -eu
bench=$1
n=${2:-2}
[ $# -ge 2 ] && shift 2 || shift $#
[ $# -gt 0 ] || set -- "1F short range" "2F mid range" "3F mid range" "3F long range"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
total() {
    valgrind --tool=callgrind --callgrind-out-file="$out/cg" "$bench" --count-frames "$1" --profile "$2" \
        >/dev/null 2>"$out/log" || { cat "$out/log" >&2; exit 1; }
    sed -n 's/^summary: *//p; s/^totals: *//p' "$out/cg" | head -n 1
}
echo "threads=${POCL_MAX_PTHREAD_COUNT:-unset} N=$n"
for profile do
    "$bench" --count-frames 1 --profile "$profile" >/dev/null 2>&1
    a=$(total "$n" "$profile")
    b=$(total $((2 * n)) "$profile")
    sub=$(case $profile in 1F*) echo 3 ;; 2F*) echo 6 ;; *) echo 9 ;; esac)
    echo "$profile: $(( (b - a) / (n * sub) )) instructions per sub-frame"
done
