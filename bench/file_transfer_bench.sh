#!/usr/bin/env bash
# File-transfer throughput on loopback in one run, with one file: viewer to host and host to
# viewer (the host's real peer and file code against a webrtcbin viewer), beside a
# Chromium-to-Chromium data-channel transfer of the same file. Prints MB/s (10^6 bytes a second)
# and each direction's ratio to the Chromium pair (the goal is at least 1).
#
#   bench/file_transfer_bench.sh [MB]      MB defaults to 50; BUILD_DIR defaults to build
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-50}
build=${BUILD_DIR:-build}
ninja -C "$build" file_transfer_bench >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c "$((mb * 1000000))" /dev/urandom > "$work/file.bin"

chromium=$(python3 bench/file_transfer_chromium.py "$work/file.bin" 600) || {
  echo "Chromium pair failed: $chromium" >&2
  exit 1
}
ref=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["mbps"])' "$chromium")
python3 -c '
import json, sys
r = json.loads(sys.argv[1])
print("%-16s %8.1f MB/s  (%.2f s, sha256 %s)" % ("Chromium pair", r["mbps"], r["seconds"],
      "equal" if r["sha256_equal"] else "DIFFERENT"))' "$chromium"
"$build/bench/file_transfer_bench" --content "$work/file.bin" --reference-mbps "$ref"
