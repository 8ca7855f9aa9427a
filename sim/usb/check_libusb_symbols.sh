#!/usr/bin/env bash
# check_libusb_symbols.sh <binary> <stand-in>
# Fails unless the stand-in defines every libusb function the binary imports.
set -euo pipefail
bin=$1 standin=$2
needed=$(nm -D --undefined-only "$bin" | awk '{print $NF}' | grep -E '^libusb_' | sort -u || true)
have=$(nm -D --defined-only "$standin" | awk '{print $NF}' | sort -u)
missing=$(comm -23 <(echo "$needed") <(echo "$have") | grep -v '^$' || true)
if [ -n "$missing" ]; then
  echo "the libusb stand-in lacks what $(basename "$bin") calls:"
  echo "$missing"
  exit 1
fi
echo "$(basename "$bin"): $(echo "$needed" | grep -c . ) libusb functions, all in the stand-in"
