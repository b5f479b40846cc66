#!/usr/bin/env bash
# Fuzzes the line reader for a while on a scratch copy of the seed corpus;
# fails if the fuzzer finds a crash or a mismatch.
#   tests/fuzz/run.sh FUZZER [SECONDS]
set -euo pipefail

if (($# < 1 || $# > 2)); then
  echo "usage: $0 FUZZER [SECONDS]" >&2
  exit 2
fi
fuzzer=$(realpath "$1")
seconds=${2:-60}
seeds=$(realpath "$(dirname "$0")/corpus")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$seeds" "$work/corpus"
mkdir "$work/artifacts"

# A crash leaves its input in the artifacts directory; keep a copy where it
# outlives this run.
status=0
(cd "$work" && "$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/" corpus) ||
  status=$?
if ((status != 0)) || compgen -G "$work/artifacts/*" >/dev/null; then
  kept=$(mktemp -d "${TMPDIR:-/tmp}/line_reader_fuzz.XXXXXX")
  cp -r "$work/artifacts/." "$kept/"
  echo "line_reader_fuzz failed (status $status); inputs kept in $kept" >&2
  exit 1
fi
echo "line_reader_fuzz: clean after ${seconds}s"
