#!/usr/bin/env bash
# check_exports.sh <shared-library> <expected-list>
# Fails unless the library's defined dynamic symbols are exactly the listed names.
set -euo pipefail
lib=$1 list=$2
# AddressSanitizer adds an "__odr_asan.<name>" symbol beside each exported variable.
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' \
  | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$|^__odr_asan\.' | sort -u)
expected=$(grep -v -E '^\s*(#|$)' "$list" | sed 's/[[:space:]]*$//' | sort -u)
if [ "$actual" != "$expected" ]; then
  echo "exports of $(basename "$lib") differ from $(basename "$list"):"
  diff <(echo "$expected") <(echo "$actual") | sed -e 's/^</missing:/' -e 's/^>/extra:  /' | grep -E '^(missing|extra)'
  exit 1
fi
echo "$(basename "$lib"): $(echo "$actual" | wc -l) exports as listed"
